/*
 * Unpacks the native libraries of the platform's jars into one flat folder, or into a copy for a
 * single run when a library there is busy. `platform_native_jobs` picks the jars;
 * `extract_natives` then removes abandoned copies, reads every jar into one name-to-bytes map, and
 * only after that writes the files that differ. A busy file stops the writing, and the whole map
 * goes into a new folder under `runs_dir` with an owner mark. That mark, a process id and its
 * start time, is what a later cleaning compares with /proc to tell a live copy from an abandoned
 * one.
 */
#include "commands/install/natives.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/install/download_worker.hpp"
#include "commands/install/game_paths.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/zip.hpp"

namespace corvesta::install {

namespace {

LaunchExpected<NativesOutcome> io_fail(std::string text) {
    return launch_fail(LaunchError::io(std::move(text)));
}

// A missing file and an unreadable one both answer none; callers can't tell them apart.
std::optional<std::string> read_small(const std::string& path) {
    auto r = files::read_file(path);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Reads "4242 1700000000" as process 4242 and its start second; text after the second token is
// ignored. Any fault answers none, which sends the folder to the age rule in `clean_old_copies`.
std::optional<std::pair<uint32_t, uint64_t>> read_owner_mark(const fs::path& folder) {
    auto text = read_small(folder / std::string(kOwnerMarkName));
    if (!text) return std::nullopt;
    const char* p = text->c_str();
    auto token = [&]() -> std::optional<std::string> {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        const char* b = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (p == b) return std::nullopt;
        return std::string(b, p);
    };
    // The two calls run left to right, so the first token is the process id.
    auto a = token(), b = token();
    if (!a || !b) return std::nullopt;
    auto num = [](const std::string& s, uint64_t max) -> std::optional<uint64_t> {
        // The largest 64-bit value has 20 digits, so a longer token can't be a plain one.
        if (s.empty() || s.size() > 20) return std::nullopt;
        uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            // Tested before multiplying, so `v` can't wrap. With v = 1844674407370955161, a next
            // digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to ...160 and
            // is refused.
            if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > max) return std::nullopt;
        return v;
    };
    auto pid = num(*a, UINT32_MAX);
    auto start = num(*b, UINT64_MAX);
    if (!pid || !start) return std::nullopt;
    return std::pair{static_cast<uint32_t>(*pid), *start};
}

// Removes the copies whose owner has ended. A folder that can't be judged or removed doesn't stop
// the launch: problems are at most logged.
void clean_old_copies(const fs::path& runs_dir) {
    // This process surely runs, so if even its own start can't be read, /proc is of no use here.
    // Going on would make every owner look ended and remove copies still in use.
    if (!process_start_seconds(static_cast<uint32_t>(::getpid()))) {
        log_both("[natives] список процессов недоступен — уборка копий пропущена");
        return;
    }
    struct stat rs {};
    // A missing folder just means no copy was made yet; a link in its place is not followed.
    if (::lstat(runs_dir.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) return;
    std::error_code ec;
    fs::directory_iterator it(runs_dir, ec);
    if (ec) return;
    uint64_t removed = 0;
    auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path p = it->path();
        struct stat sb {};
        // A link is left alone: what it points to is not ours to judge or remove.
        if (::lstat(p.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
        bool remove = false;
        if (auto mark = read_owner_mark(p)) {
            auto alive = process_start_seconds(mark->first);
            if (!alive) {
                remove = true;
            } else if (mark->second != 0) {
                // The process id is taken, but perhaps by a newer process, so the start times must
                // agree. A gap of up to 2 seconds is tolerated: 1000 against 1002 keeps the copy,
                // 1000 against 1003 removes it. The larger minus the smaller keeps the unsigned
                // result from wrapping. A mark of 0 holds no start time, so that copy stays while
                // any process has the id.
                uint64_t a = *alive, b = mark->second;
                remove = (a > b ? a - b : b - a) >= 3;
            }
        } else {
            // Without a readable mark only age counts, since another launcher may have made the
            // folder and not yet written its mark. It goes after a full day; a modification time
            // in the future keeps it.
            auto mtime = std::chrono::system_clock::from_time_t(sb.st_mtim.tv_sec);
            remove = now >= mtime && now - mtime >= std::chrono::seconds(86400);
        }
        if (!remove) continue;
        if (auto gone = paths::remove_tree(p); !gone)
            log_both(fmt::format("[natives] {} не убран: {}", path_text(p), paths::reason(gone.error())));
        else
            ++removed;
    }
    if (removed > 0) log_both(fmt::format("[natives] убрано старых копий: {}", removed));
}

// True for folder entries, Java classes, metadata and signature files, and names under an excluded
// prefix.
bool skipped_name(std::string_view name, const std::vector<std::string>& exclude) {
    if (name.empty() || name.ends_with('/') || name.ends_with('\\')) return true;
    if (name.ends_with(".class") || name.starts_with("META-INF/")) return true;
    for (std::string_view s : {".git", ".RSA", ".SF", ".DSA"})
        if (name.ends_with(s)) return true;
    // Prefixes are compared with the full entry name, folders included, before it is cut to its
    // last part. An empty prefix would match every entry.
    for (const auto& e : exclude)
        if (name.starts_with(e)) return true;
    return false;
}

// Libraries land flat in the natives folder: only the entry's last part names the file, and it
// must be one plain name there (a backslash would be a separator where the jar was made).
constexpr paths::Rules kNativeNameRules{.drive = true, .control = true};

// "linux/x64/libfoo.so" gives "libfoo.so". None means the last part breaks the path rules;
// `collect_jar` then passes over the entry without failing.
std::optional<std::string> file_name_of(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!paths::relative_parts(last, kNativeNameRules)) return std::nullopt;
    return std::string(last);
}

// The jar's bytes, never through a symbolic link.
Result<std::string> read_jar(const fs::path& path) {
    // O_NOFOLLOW refuses a link as the last part of the path. Reading goes through the held
    // descriptor, so replacing the name meanwhile doesn't change which file is read.
    auto fd = files::HeldFile::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) return fail(os_error_text(fd.error()));
    auto bytes = files::read_all(fd->fd());
    if (!bytes) return fail(os_error_text(bytes.error()));
    return std::move(*bytes);
}

// Reads one jar's native files into the map.
LaunchStatus collect_jar(const NativesJob& job, std::map<std::string, std::string>& files, uint64_t& total) {
    std::string jar = path_text(job.jar);
    auto data = read_jar(job.jar);
    if (!data) return launch_fail(LaunchError::io(fmt::format("natives: открыть {}: {}", jar, data.error())));
    auto archive = zip::Archive::open(*data);
    if (!archive)
        return launch_fail(
            LaunchError::io(fmt::format("natives: {} не читается как zip: {}", jar, archive.error())));
    const auto& entries = archive->entries();
    for (size_t index = 0; index < entries.size(); ++index) {
        // Checked before the name filter, so a fault in an entry that would be skipped still fails
        // the whole jar.
        if (auto ok = archive->check(index); !ok)
            return launch_fail(
                LaunchError::io(fmt::format("natives: запись {} в {}: {}", index, jar, ok.error())));
        const std::string& name = entries[index].name;
        if (skipped_name(name, job.exclude)) continue;
        auto file = file_name_of(name);
        if (!file) continue;
        std::string bytes;
        auto read = archive->read(index, [&](std::string_view piece) {
            // Keeps at most one byte over the limit: enough to show the entry is too large without
            // holding the rest. `bytes` never exceeds that size, so the subtraction can't wrap.
            size_t keep = std::min<size_t>(piece.size(), kNativeEntryMax + 1 - bytes.size());
            bytes.append(piece.substr(0, keep));
            return bytes.size() <= kNativeEntryMax;
        });
        // Tested before `read`, so an oversize entry gets its own message whatever the interrupted
        // read answers.
        if (bytes.size() > kNativeEntryMax)
            return launch_fail(LaunchError::io(fmt::format("natives: {} из {} больше {} МБ — jar повреждён",
                                                           *file, jar, kNativeEntryMax >> 20)));
        if (!read)
            return launch_fail(
                LaunchError::io(fmt::format("natives: {} из {}: {}", *file, jar, read.error())));
        // Folders are dropped from names, so two entries can share one; the later replaces the
        // earlier, across jars too. Its size is taken off first: 10 MB replaced by 12 MB counts as
        // 12, not 22.
        auto old = files.find(*file);
        if (old != files.end()) total -= old->second.size();
        total += bytes.size();
        if (total > kNativesTotalMax)
            return launch_fail(LaunchError::io(
                fmt::format("natives: файлы библиотек вместе больше {} МБ (на {}) — сборка повреждена",
                            kNativesTotalMax >> 20, jar)));
        files[*file] = std::move(bytes);
    }
    return {};
}

// Compares the size first, so the file is read only when that matches. A link or other non-regular
// file never counts as the same and gets replaced.
bool same_content(const fs::path& p, std::string_view bytes) {
    struct stat sb {};
    if (::lstat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        static_cast<uint64_t>(sb.st_size) != bytes.size())
        return false;
    auto have = files::read_file(p);
    return have && *have == bytes;
}

}  // namespace

// Adds the start time, in clock ticks since boot, to the boot time. Boot at 1700000000 with 12345
// ticks at 100 per second gives 1700000123. An answer of 0 differs from none: the process exists,
// but its start second can't be worked out.
std::optional<uint64_t> process_start_seconds(uint32_t pid) {
    auto stat = read_small(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    auto proc = read_small("/proc/stat");
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from after the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    // Field 22 (starttime), counted from the state field (3).
    size_t pos = 0;
    // Nineteen steps, each moving `pos` past one space, lead from field 3 to the start of field
    // 22.
    for (int field = 3; field < 22; ++field) {
        pos = rest.find(' ', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    unsigned long long ticks =
        std::strtoull(std::string(rest.substr(pos, rest.find(' ', pos) - pos)).c_str(), nullptr, 10);
    if (!proc) return 0;
    // The leading newline ties the match to the start of a line; the 7 added below is the length
    // of this search text.
    size_t bt = proc->find("\nbtime ");
    long hz = ::sysconf(_SC_CLK_TCK);
    if (bt == std::string::npos || hz <= 0) return 0;
    unsigned long long boot = std::strtoull(proc->c_str() + bt + 7, nullptr, 10);
    return boot + ticks / static_cast<unsigned long long>(hz);
}

// The file name and the order of the two numbers must stay as `read_owner_mark` expects them.
bool write_natives_owner_mark(const fs::path& folder, uint32_t pid) {
    std::string mark = fmt::format("{} {}", pid, process_start_seconds(pid).value_or(0));
    fs::path file = folder / ".cv-owner";
    auto written = files::write_atomic(file, mark, {.mode = 0644});
    if (written) return true;
    log_both(
        fmt::format("[natives] метка владельца в {} не записана: {}", path_text(folder), written.error()));
    return false;
}

NativesCopyGuard& NativesCopyGuard::operator=(NativesCopyGuard&& o) noexcept {
    if (this != &o) {
        // `drop` takes the old copy and removes it at the end of this block, after the new one is
        // held. The self-assignment test above keeps a guard from deleting its own copy.
        NativesCopyGuard drop(std::move(*this));
        copy_ = std::move(o.copy_);
        o.copy_.reset();
    }
    return *this;
}

NativesCopyGuard::~NativesCopyGuard() {
    if (!copy_) return;
    if (auto gone = paths::remove_tree(*copy_); !gone)
        log_both(
            fmt::format("[natives] копия {} не убрана: {}", path_text(*copy_), paths::reason(gone.error())));
}

std::optional<fs::path> NativesCopyGuard::release() {
    auto p = std::move(copy_);
    // A moved-from optional still counts as holding a value, so without this reset the destructor
    // would try to remove a folder.
    copy_.reset();
    return p;
}

std::vector<NativesJob> platform_native_jobs(const std::vector<FileEntry>& entries,
                                             std::string_view platform_key, const fs::path& game_dir,
                                             const NativesExclusions& exclusions) {
    std::vector<NativesJob> jobs;
    for (const auto& e : entries) {
        // An entry without an `os` list is passed over here, although it applies to every
        // platform: only jars naming the platform hold natives to unpack.
        if (e.path.size() <= 3 || !e.path.ends_with(".jar") || !e.os) continue;
        bool ours = false;
        for (const auto& os : *e.os)
            if (os == platform_key) ours = true;
        if (!ours) continue;
        // The path is checked both as text and for links on disk; a refused entry is logged and
        // left out, and the others go on.
        if (!check_relative_path(e.path) || !no_link_inside(game_dir, e.path)) {
            log_both(fmt::format("[natives] {} вне папки игры — пропущен", lossy_utf8(e.path)));
            continue;
        }
        NativesJob job{game_dir / e.path, {}};
        // Exclusions are found by the exact manifest path; without a match nothing extra is
        // excluded.
        if (auto it = exclusions.find(e.path); it != exclusions.end()) job.exclude = it->second;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

namespace {

// A launcher killed between writing a temporary file and renaming it leaves "*.cvnew.<pid>.<n>"
// behind for good; those of ended processes go before the next extraction writes.
void remove_ended_temporaries(const fs::path& natives_dir) {
    auto dir = files::HeldFile::open(natives_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!dir) return;
    files::FolderList list(std::move(*dir));
    while (struct dirent* e = list.next()) {
        struct stat sb {};
        if (!files::temp_of_ended_process(e->d_name, "cvnew")) continue;
        // A link is judged as itself, not by its target, and folders stay. Both calls work
        // relative to the opened folder, so they act on the one that was listed.
        if (::fstatat(list.fd(), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(sb.st_mode)) continue;
        ::unlinkat(list.fd(), e->d_name, 0);
    }
}

}  // namespace

LaunchExpected<NativesOutcome> extract_natives(AppState& st, const fs::path& runs_dir,
                                               const std::vector<NativesJob>& jobs,
                                               const fs::path& natives_dir,
                                               const NativesRename& rename_seam) {
    clean_old_copies(runs_dir);

    std::map<std::string, std::string> files;
    uint64_t total = 0;
    // All jars are read before anything is written, so a damaged one fails the call with the
    // natives folder untouched.
    for (const auto& job : jobs) CV_TRY_VOID(collect_jar(job, files, total));

    if (auto made = paths::real_dir_beneath(natives_dir.parent_path(), natives_dir.filename()); !made)
        return io_fail(made.error());
    remove_ended_temporaries(natives_dir);

    auto do_rename = [&](const fs::path& from, const fs::path& to) -> int {
        if (rename_seam) return rename_seam(from, to);
        auto r = files::rename_entry(from, to);
        return r ? 0 : r.error();
    };
    NativesOutcome out;
    out.dir = natives_dir;
    std::optional<std::pair<std::string, int>> busy;
    for (const auto& [name, bytes] : files) {
        fs::path target = natives_dir / name;
        // Unchanged files are never renamed over, so a library in use causes no busy error unless
        // its content differs.
        if (same_content(target, bytes)) continue;
        // The temporary lies beside its target, so the rename stays within one folder. The process
        // id in its name lets `remove_ended_temporaries` recognise leftovers.
        fs::path tmp = natives_dir / fmt::format("{}.cvnew.{}.{}", name, ::getpid(), next_temp_name(st));
        int err = 0;
        std::string err_text;
        if (auto w = files::write_new_file(tmp, bytes); !w) {
            // The write reports only text, so -1 stands in for an error number; it can't equal
            // ETXTBSY and ends as a plain failure.
            err = -1;
            err_text = w.error();
        } else if (int r = do_rename(tmp, target); r != 0) {
            err = r;
            err_text = os_error_text(r);
        }
        if (err != 0) {
            ::unlink(tmp.c_str());
            // Only a busy file leads to a separate copy; other errors fail the extraction. Files
            // replaced before this point stay replaced and remain counted in `updated`.
            if (err == ETXTBSY) {
                busy = std::pair{name, err};
                break;
            }
            return io_fail(fmt::format("natives: {}", fmt::format("запись {}: {}", name, err_text)));
        }
        ++out.updated;
    }
    if (!busy) return out;

    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Gives names such as "1700000000-4242-7". A clock set before 1970 counts as 0, so the name
    // never starts with a minus sign.
    fs::path copy = runs_dir / fmt::format("{}-{}-{}", std::max<int64_t>(secs.count(), 0), ::getpid(),
                                           next_temp_name(st));
    if (auto made = paths::real_dir_beneath(runs_dir.parent_path(), runs_dir.filename()); !made)
        return io_fail(fmt::format("natives: каталог запуска в {}: {}", path_text(runs_dir), made.error()));
    if (auto made = files::make_dir_at(AT_FDCWD, copy.c_str()); !made)
        return io_fail(fmt::format("natives: каталог запуска в {}: {}", path_text(runs_dir),
                                   os_error_text(made.error())));
    // Written before the libraries, so another launcher's cleaning can see the owner early. A
    // failure doesn't stop the run; the copy then falls under the one-day rule.
    write_natives_owner_mark(copy, static_cast<uint32_t>(::getpid()));
    // Every file is written, not just the changed ones, because the game is given this folder
    // instead of the shared one.
    for (const auto& [name, bytes] : files) {
        if (auto w = files::write_new_file(copy / name, bytes); !w) {
            (void)paths::remove_tree(copy);
            return io_fail(fmt::format("natives: {} (в отдельной копии {})",
                                       fmt::format("запись {}: {}", name, w.error()), path_text(copy)));
        }
    }
    // After success nothing here removes the copy: that falls to a `NativesCopyGuard` holding it
    // or to a later cleaning.
    out.dir = copy;
    out.locked = std::pair{busy->first, std::optional<int32_t>(busy->second)};
    return out;
}

}  // namespace corvesta::install
