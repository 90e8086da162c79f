#include "core/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta {

Result<fs::path> default_data_dir() {
    if (!xdg::home_dir()) return fail(std::string(kNoHomeText));
    auto d = xdg::data_home();
    if (!d) return fail(std::string(kNoHomeText));
    return *d / "Corvesta";
}

Result<fs::path> data_dir_override_file() {
    auto d = xdg::app_data_dir(kAppIdentifier);
    if (!d) return fail("app_data_dir: не удалось определить домашнюю папку пользователя");
    return *d / "data_dir_override.txt";
}

void remember_override_file(AppState& st, fs::path file) {
    auto& s = st.get<DataDirState>();
    std::lock_guard lk(s.m);
    if (!s.remembered_override_file) s.remembered_override_file = std::move(file);
}

namespace {

// The trimmed override text, when the file can be read as UTF-8 and is not blank.
std::optional<std::string> read_override_text(const fs::path& file) {
    auto text = files::read_state_file(file);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    auto t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> data_dir_override(AppState& st) {
    std::optional<fs::path> file;
    {
        auto& s = st.get<DataDirState>();
        std::lock_guard lk(s.m);
        file = s.remembered_override_file;
    }
    if (!file) return std::nullopt;
    auto t = read_override_text(*file);
    if (!t) return std::nullopt;
    if (is_dir(*t)) return fs::path(*t);
    eprintln(fmt::format(
        "[storage] data_dir_override указывает на несуществующую папку {} — используем default", *t));
    return std::nullopt;
}

Result<fs::path> resolve_data_dir() {
    if (auto file = data_dir_override_file()) {
        if (auto t = read_override_text(*file)) {
            if (is_dir(*t)) return fs::path(*t);
            eprintln(fmt::format(
                "[config] data_dir_override указывает на несуществующую папку {} — fallback на default", *t));
        }
    }
    return default_data_dir();
}

Result<fs::path> current_data_dir(AppState& st) {
    if (auto o = data_dir_override(st)) return *o;
    return default_data_dir();
}

Result<fs::path> data_subdir(AppState& st, const fs::path& rel, bool create) {
    return paths::real_dir_beneath(CV_TRY(current_data_dir(st)), rel, create, paths::Links::Own);
}

std::optional<LegacyDirs> legacy_instances_dir() {
    if (!xdg::home_dir()) return std::nullopt;
    auto cache = xdg::cache_home(), data = xdg::data_home(), config = xdg::config_home();
    if (!cache || !data || !config) return std::nullopt;
    LegacyDirs d;
    d.cache = *cache / "corvesta";
    d.data = *data / "corvesta";
    d.instances = d.data / "instances";
    d.data_parent = d.data.has_parent_path() ? d.data.parent_path() : d.data;
    d.config = *config / "corvesta";
    return d;
}

fs::path staging_path(const fs::path& dst) {
    fs::path t = dst;
    t.replace_extension("migrating");
    return t;
}

namespace {

void say(const std::string& line) {
    eprintln(line);
}

std::unexpected<std::string> os_fail(const fs::path& at, int err) {
    return fail(fmt::format("{}: {}", path_text(at), os_error_text(err)));
}

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Copies the contents and permission bits of the file `name` in `dir_fd` into a new file `to`.
Status copy_regular_file(int dir_fd, const char* name, const fs::path& from, const fs::path& to,
                         mode_t mode) {
    auto opened_in = files::HeldFile::open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened_in) return os_fail(from, opened_in.error());
    auto opened_out = files::HeldFile::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened_out) return os_fail(to, opened_out.error());
    files::HeldFile in = std::move(*opened_in), out = std::move(*opened_out);
    bool in_kernel = true;
    std::string buf;
    for (;;) {
        ssize_t n = -1;
        if (in_kernel) {
            n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                in_kernel = false;  // the offsets moved only by what was copied; go on by hand
                continue;
            }
        } else {
            buf.resize(size_t{1} << 16);
            n = ::read(in.fd(), buf.data(), buf.size());
            if (n > 0)
                if (auto w = files::write_all(out.fd(), std::string_view(buf.data(), static_cast<size_t>(n)));
                    !w)
                    return fail(fmt::format("{}: {}", path_text(to), w.error()));
        }
        if (n == 0) break;
        if (n < 0 && errno != EINTR) return os_fail(from, errno);
    }
    if (::fchmod(out.fd(), mode & 0777) != 0) return os_fail(to, errno);
    if (auto c = out.close(); !c) return fail(fmt::format("{}: {}", path_text(to), c.error()));
    return {};
}

// Copies the open folder `dir` into the new folder `dst`: regular files, folders and symbolic
// links (as links, never followed). `skipped` is set when anything else (sockets, devices, pipes)
// was left behind.
Status copy_dir_fd(files::HeldFile dir, const fs::path& src, const fs::path& dst, bool* skipped) {
    files::FolderList list(std::move(dir));
    if (!list.valid()) return os_fail(src, errno);
    if (::mkdir(dst.c_str(), 0777) != 0) return os_fail(dst, errno);
    for (;;) {
        dirent* e = list.next();
        if (!e) {
            if (errno != 0) return os_fail(src, errno);
            break;
        }
        fs::path from = src / e->d_name, to = dst / e->d_name;
        struct stat st {};
        if (::fstatat(list.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(from, errno);
        if (S_ISREG(st.st_mode)) {
            if (auto c = copy_regular_file(list.fd(), e->d_name, from, to, st.st_mode); !c) return c;
        } else if (S_ISDIR(st.st_mode)) {
            auto sub = files::HeldFile::open_at(list.fd(), e->d_name,
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (!sub) return os_fail(from, sub.error());
            if (auto c = copy_dir_fd(std::move(*sub), from, to, skipped); !c) return c;
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(list.fd(), e->d_name, target.data(), target.size());
            if (n < 0) return os_fail(from, errno);
            target.resize(static_cast<size_t>(n));
            if (::symlink(target.c_str(), to.c_str()) != 0) return os_fail(to, errno);
        } else if (skipped) {
            *skipped = true;
        }
    }
    return {};
}

// The folder itself may be a link the player made; what is inside is taken as it is.
Status copy_dir_recursive(const fs::path& src, const fs::path& dst, bool* skipped) {
    auto dir = files::HeldFile::open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return os_fail(src, dir.error());
    return copy_dir_fd(std::move(*dir), src, dst, skipped);
}

// `p` with everything in it, never following a link; the failure names the entry it failed on.
Status remove_tree_or_fail(const fs::path& p) {
    auto removed = paths::remove_tree(p);
    if (!removed) return os_fail(removed.error().at, removed.error().error);
    return {};
}

// Whether anything below `p` (not following links) is neither a file, a folder nor a link: the
// copy leaves such things behind, so their folder must stay.
bool holds_uncopyable(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec))) return false;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        auto s = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(s) && !fs::is_directory(s) && !fs::is_symlink(s)) return true;
    }
    return false;
}

// Writes everything of the file system that holds `dir` to disk; the system's error when the
// data may not be there.
Status flush_file_system(const fs::path& dir) {
    auto fd = files::HeldFile::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return os_fail(dir, fd.error());
    if (::syncfs(fd->fd()) != 0) return os_fail(dir, errno);
    return {};
}

// A carried source goes once its copy is in use; a source that holds what could not be copied
// stays whole.
void remove_source(const fs::path& src, bool uncopyable) {
    if (uncopyable) {
        say(fmt::format("[storage] старый каталог {} оставлен: в нём есть файлы, которые нельзя скопировать",
                        path_text(src)));
        return;
    }
    if (auto r = remove_tree_or_fail(src); !r)
        say(fmt::format("[storage] старый каталог {} не удалён: {}", path_text(src), r.error()));
}

// How a folder went: renamed into place, or copied whole into its staging folder.
struct Carried {
    bool renamed = false;
    bool skipped = false;  // the copy left something behind
};

// Renames src to dst, else copies it into dst's staging folder and writes the copy to disk;
// src stays untouched unless renamed. Reports on standard error only.
std::optional<Carried> carry_folder(const fs::path& src, const fs::path& dst) {
    (void)files::make_dirs(dst.parent_path());  // a missing folder shows in the rename
    auto moved = files::rename_entry(src, dst);
    if (moved) {
        say(fmt::format("[storage] перенесено {} -> {}", path_text(src), path_text(dst)));
        return Carried{.renamed = true};
    }
    say(fmt::format("[storage] rename {} -> {} не удался ({}) — копируем", path_text(src), path_text(dst),
                    os_error_text(moved.error())));
    fs::path staging = staging_path(dst);
    (void)paths::remove_tree(staging);
    Carried c;
    Status copied = copy_dir_recursive(src, staging, &c.skipped);
    if (copied) copied = flush_file_system(staging);
    if (!copied) {
        say(fmt::format("[storage] копирование не удалось: {} — старые данные оставлены на месте",
                        copied.error()));
        (void)paths::remove_tree(staging);
        return std::nullopt;
    }
    return c;
}

// Puts a finished staging copy under its final name.
bool place_staging(const fs::path& src, const fs::path& dst) {
    if (auto placed = files::rename_entry(staging_path(dst), dst); !placed) {
        say(fmt::format("[storage] финальный rename staging не удался: {}", os_error_text(placed.error())));
        return false;
    }
    files::fsync_dir(dst.parent_path());
    say(fmt::format("[storage] скопировано {} -> {}", path_text(src), path_text(dst)));
    return true;
}

}  // namespace

bool migrate_data_dir(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (!fs::is_directory(src, ec)) return false;
    if (exists_here(dst)) return false;
    auto c = carry_folder(src, dst);
    if (!c) return false;
    if (c->renamed) return true;
    if (!place_staging(src, dst)) {
        (void)paths::remove_tree(staging_path(dst));
        return false;
    }
    remove_source(src, c->skipped);
    return true;
}

// The journal of a move: what a start after an interruption needs to finish it or undo it. The
// override file is the point of no return: while it names the old folder the move is undone,
// once it names the new one the move is finished.
//
// On disk: "cv-move-1", the old folder, the new folder and the carried names, each ended by a
// NUL byte (paths are any bytes but NUL).
namespace {

constexpr std::string_view kJournalTag = "cv-move-1";

struct MoveJournal {
    fs::path from, to;
    std::vector<std::string> folders;
};

struct MoveFiles {
    fs::path journal, lock;
};

Result<MoveFiles> move_files() {
    fs::path dir = CV_TRY(data_dir_override_file()).parent_path();
    return MoveFiles{dir / "data_dir_move.journal", dir / "data_dir_move.lock"};
}

Status write_journal(const fs::path& file, const MoveJournal& j) {
    std::string bytes;
    auto field = [&bytes](std::string_view f) {
        bytes.append(f);
        bytes.push_back('\0');
    };
    field(kJournalTag);
    field(j.from.native());
    field(j.to.native());
    for (const auto& f : j.folders) field(f);
    files::WriteOptions opts{.fsync = true, .make_folders = true};
    if (auto w = files::write_atomic(file, bytes, opts); !w)
        return fail(fmt::format("не удалось записать журнал переноса {}: {}", path_text(file), w.error()));
    return {};
}

std::optional<MoveJournal> read_journal(const fs::path& file) {
    auto bytes = files::read_state_file(file);
    // A journal that cannot be read is put aside like any state file; the folders stay as they are.
    auto aside = [&file](const std::string& why) {
        (void)files::move_aside_bad(file);
        say(fmt::format("[storage] журнал переноса {} {} — отложен в .bad, папки не трогаем", path_text(file),
                        why));
    };
    if (!bytes) {
        if (bytes.error().os_error != ENOENT) aside("не прочитан: " + bytes.error().text);
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        if (nul == std::string_view::npos) break;
        fields.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    bool known = rest.empty() && fields.size() >= 3 && fields[0] == kJournalTag && !fields[1].empty() &&
                 !fields[2].empty();
    for (size_t i = 3; known && i < fields.size(); ++i)
        known = fields[i] == "updates" || fields[i] == "logs" || fields[i] == "runtime" ||
                fields[i] == "cache" || fields[i] == "instances";
    if (!known) {
        aside("повреждён");
        return std::nullopt;
    }
    return MoveJournal{fields[1], fields[2], {fields.begin() + 3, fields.end()}};
}

void drop_journal(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        say(fmt::format("[storage] журнал переноса {} не удалён: {}", path_text(file), os_error_text(errno)));
        return;
    }
    files::fsync_dir(file.parent_path());
}

// Before the override names the new folder: the copies go, the renamed folders come back.
void roll_back(const MoveJournal& j) {
    for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) {
        fs::path from = j.from / *it, to = j.to / *it;
        if (auto r = remove_tree_or_fail(staging_path(to)); !r)
            say(fmt::format("[storage] неоконченная копия не удалена: {}", r.error()));
        if (!exists_here(to)) continue;
        // Only a rename puts the folder under its own name before the override is written.
        if (exists_here(from)) {
            say(fmt::format("[config] {} и {} есть оба — оставляем оба каталога как есть", path_text(from),
                            path_text(to)));
        } else if (auto back = files::rename_entry(to, from); !back) {
            say(fmt::format("[storage] {} не вернулся в {}: {}", path_text(to), path_text(from),
                            os_error_text(back.error())));
        } else {
            say(fmt::format("[storage] возвращено {} -> {}", path_text(to), path_text(from)));
        }
    }
    files::fsync_dir(j.from);
    files::fsync_dir(j.to);
}

// Once the override names the new folder: the copies take their names, the sources go. Answers
// whether every carried folder is in place in the new folder.
bool roll_forward(const MoveJournal& j, const std::vector<bool>* skipped) {
    bool complete = true;
    for (size_t i = 0; i < j.folders.size(); ++i) {
        fs::path from = j.from / j.folders[i], to = j.to / j.folders[i];
        if (!exists_here(to) && exists_here(staging_path(to)) && !place_staging(from, to)) {
            complete = false;
            continue;
        }
        if (!exists_here(to)) continue;  // gone from both sides before this start: nothing to do
        if (exists_here(from)) remove_source(from, skipped ? (*skipped)[i] : holds_uncopyable(from));
    }
    files::fsync_dir(j.from);
    return complete;
}

// Settles the journal found under the held lock. Answers whether it is gone.
bool settle_journal(const fs::path& file) {
    if (!exists_here(file)) return true;
    auto j = read_journal(file);
    if (!j) return !exists_here(file);
    auto current = resolve_data_dir();
    if (current && paths::same_place(*current, j->to)) {
        say(fmt::format("[storage] завершаем прерванный перенос {} -> {}", path_text(j->from),
                        path_text(j->to)));
        if (!roll_forward(*j, nullptr)) return false;
    } else if (current && paths::same_place(*current, j->from)) {
        say(fmt::format("[storage] отменяем прерванный перенос {} -> {}", path_text(j->from),
                        path_text(j->to)));
        roll_back(*j);
    } else {
        say(
            fmt::format("[storage] прерванный перенос {} -> {}: ни одна из папок не используется — папки не "
                        "трогаем",
                        path_text(j->from), path_text(j->to)));
    }
    drop_journal(file);
    return true;
}

}  // namespace

void finish_interrupted_move() {
    auto mf = move_files();
    if (!mf || !exists_here(mf->journal)) return;
    auto lock = files::FileLock::try_acquire(mf->lock);
    if (!lock) {
        say(fmt::format("[storage] прерванный перенос не завершён: {}", lock.error()));
        return;
    }
    if (!*lock) return;  // another process is moving the data right now
    settle_journal(mf->journal);
}

Status move_data_to(const fs::path& old_dir, const fs::path& new_dir, const std::function<Status()>& commit) {
    static constexpr std::string_view kFolders[] = {"updates", "logs", "runtime", "cache", "instances"};
    std::error_code ec;
    if (auto made = files::make_dirs(new_dir); !made)
        return fail(
            fmt::format("не удалось создать {}: {}", path_text(new_dir), os_error_text(made.error())));
    MoveFiles mf = CV_TRY(move_files());
    (void)files::make_dirs(mf.lock.parent_path());  // a missing folder shows in the lock
    auto lock = files::FileLock::try_acquire(mf.lock);
    if (!lock)
        return fail(fmt::format("не удалось взять блокировку {}: {}", path_text(mf.lock), lock.error()));
    if (!*lock) return fail(std::string(kDataDirMovingText));
    if (!settle_journal(mf.journal))
        return fail(fmt::format("прошлый перенос папки данных не завершён — см. {}", path_text(mf.journal)));

    MoveJournal j{old_dir, new_dir, {}};
    for (auto name : kFolders) {
        fs::path from = old_dir / name, to = new_dir / name;
        if (!fs::is_directory(from, ec)) continue;
        if (exists_here(to)) {
            say(fmt::format("[config] {} уже есть в новой папке — оставляем оба каталога как есть",
                            path_text(to)));
            continue;
        }
        j.folders.emplace_back(name);
    }
    if (!j.folders.empty()) CV_TRY_VOID(write_journal(mf.journal, j));
    std::vector<bool> skipped;
    for (const auto& name : j.folders) {
        auto c = carry_folder(old_dir / name, new_dir / name);
        if (!c) {
            roll_back(j);
            drop_journal(mf.journal);
            return fail(fmt::format("не удалось перенести {} — данные остались на прежнем месте",
                                    path_text(old_dir / name)));
        }
        skipped.push_back(c->skipped);
    }
    files::fsync_dir(new_dir);
    files::fsync_dir(old_dir);
    if (auto c = commit(); !c) {
        roll_back(j);
        drop_journal(mf.journal);
        return c;
    }
    // Past this point the new folder is in use: an interruption is finished by the next start.
    if (roll_forward(j, &skipped)) drop_journal(mf.journal);
    return {};
}

}  // namespace corvesta
