/*
 * Supplies the Java a game runs on, either a suitable one from the system or the runtime bundled
 * with the build. The system search walks the environment's candidates in order, probes them and
 * returns the first whose major, and for old versions architecture, meets the requirement. The
 * bundled path reuses a ready folder named by the archive's digest; otherwise it unpacks the
 * cached archive into a temporary sibling and renames that into place. The archive is deleted only
 * after the rename, so a failed unpack can be repeated. Unpacking works through directory
 * descriptors and never writes through a link.
 */
#include "commands/launch/java_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/java_version.hpp"
#include "commands/launch/java_properties.hpp"
#include "core/launcher_log.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

// An unset variable and one that is not UTF-8 both give none; a variable set to nothing gives an
// empty string, which the caller has to test for.
std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

// True for whatever a link leads to, folders included; a dangling link counts as missing.
bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// "amd64"/"x86_64" → "x64", "aarch64"/"arm64" → "arm64", "i386".."i686"/"x86" → "x86".
std::optional<std::string> java_arch_of(std::string_view os_arch) {
    // The results use the spelling of the platform key's last part, because java_meets_requirement
    // compares the two as text.
    std::string a = text::ascii_lower(text::trim(os_arch));
    if (a == "x86" || a == "i386" || a == "i486" || a == "i586" || a == "i686") return "x86";
    if (a == "amd64" || a == "x86_64") return "x64";
    if (a == "arm64" || a == "aarch64") return "arm64";
    // An unknown architecture does not spoil the probe, but such a Java can't meet a requirement
    // of 8 or lower.
    return std::nullopt;
}

}  // namespace

std::optional<JavaProbe> parse_java_probe(std::string_view text) {
    std::optional<uint16_t> major;
    std::optional<std::string> arch;
    // The first version or release line that reads as a major counts.
    for_each_java_property(text, [&](std::string_view name, std::string_view value) {
        if (name == kJavaVersionProperty || name == kJavaReleaseProperty) {
            if (!major) major = install::split_at_dots(value);
        } else if (name == kOsArchProperty) {
            // Unlike the major, the last architecture line wins.
            arch = java_arch_of(value);
        }
    });
    if (!major) return std::nullopt;
    return JavaProbe{arch, *major};
}

std::optional<JavaProbe> probe_java_properties(const fs::path& java, const std::function<bool()>& stop,
                                               std::chrono::milliseconds limit) {
    auto got = process::run_captured(java, {"-XshowSettings:properties", "-version"}, limit, stop);
    if (!got) return std::nullopt;
    // The error stream goes first, so its version line takes precedence over one on standard
    // output.
    return parse_java_probe(lossy_utf8(got->err) + lossy_utf8(got->out));
}

// Turns the build record's number into the form the checks use, where 0 means no requirement: -1
// and 0 give 0, 21 stays 21, and 70000 is capped at 65535 instead of wrapping to 4464.
uint16_t required_java_major(int32_t java_major) {
    if (java_major < 1) return 0;
    return java_major > 65535 ? 65535 : static_cast<uint16_t>(java_major);
}

// Up to 8 the major must match exactly and so must the architecture; above that, an equal or newer
// major is enough and the architecture is not compared. For 8 on a key ending in "-x64", an amd64
// Java 8 passes, while Java 11 and a 32-bit Java 8 fail. For 17, Java 21 passes.
bool java_meets_requirement(uint16_t required, std::string_view platform_key, const JavaProbe& probe) {
    if (required == 0) return true;
    if (required <= 8) {
        // The architecture is what follows the last dash; a key without a dash is compared whole.
        auto dash = platform_key.rfind('-');
        std::string_view key_arch =
            dash == std::string_view::npos ? platform_key : platform_key.substr(dash + 1);
        return probe.major == required && probe.arch && *probe.arch == key_arch;
    }
    return probe.major >= required;
}

// Mirrors the rule of java_meets_requirement for messages: 8 gives "ровно 8", 17 gives "17+". The
// two must change together.
std::string java_requirement_text(uint16_t required) {
    if (required >= 1 && required <= 8) return fmt::format("ровно {}", required);
    return fmt::format("{}+", required);
}

// Lists where a Java might be, in order of preference, without checking that the files exist and
// without removing repeats; find_system_java does the checking.
std::vector<fs::path> system_java_candidates() {
    std::vector<fs::path> out;
    for (const char* var : {"JAVA_HOME", "JDK_HOME"}) {
        auto v = env_utf8(var);
        if (v && !v->empty()) out.push_back(fs::path(*v) / "bin" / "java");
    }
    if (const char* path = std::getenv("PATH")) {
        std::string_view p(path);
        size_t pos = 0;
        while (pos <= p.size()) {
            size_t colon = p.find(':', pos);
            std::string_view entry = p.substr(pos, colon == std::string_view::npos ? p.npos : colon - pos);
            pos = colon == std::string_view::npos ? p.size() + 1 : colon + 1;
            // An empty PATH entry stands for the current folder and would yield a relative "java".
            if (entry.empty()) continue;
            out.push_back(fs::path(std::string(entry)) / "java");
        }
    }
    return out;
}

// Probes run one after another and the first match ends the search, so an earlier candidate beats
// a newer Java further on. A stop gives none, just like an unsuccessful search; a caller that must
// tell them apart has to test `stop` itself.
std::optional<fs::path> find_system_java(uint16_t required, std::string_view platform_key,
                                         const std::function<bool()>& stop) {
    for (const auto& candidate : system_java_candidates()) {
        if (stop && stop()) return std::nullopt;
        if (!exists_following(candidate)) continue;
        auto probe = probe_java_properties(candidate, stop);
        // Even with no requirement (0) the candidate must answer as Java before it is chosen.
        if (!probe) continue;
        if (java_meets_requirement(required, platform_key, *probe)) return candidate;
    }
    return std::nullopt;
}

// ---- unpacking ----

namespace {

// Runtime archives are tar: a leading '/' is dropped, empty and "." parts are skipped. A ".."
// part, and a NUL byte (the system would end the name there, so "..\0" would climb), put an
// entry outside the destination.
constexpr paths::Rules kJreEntryRules{.dots = paths::Rules::Dots::Skip,
                                      .skip_empty_parts = true,
                                      .strip_root = true,
                                      .backslash = true,
                                      .drive = true,
                                      .control = true};

// The folder of `parts` (all but the last) below root, never through a link; missing folders are
// made when asked. None when a link (or a file) stands on the way: whatever lies below it is not
// written. The error is the system's error number.
std::expected<std::optional<paths::Beneath>, int> open_parent(int root, const fs::path& dest,
                                                              const paths::Parts& parts, bool create) {
    auto at = paths::open_parent_beneath(root, dest, parts, {.create = create, .mode = 0755});
    if (at) return std::optional<paths::Beneath>(std::move(*at));
    const paths::WalkError& e = at.error();
    // These cases mean something other than a real folder stands on the way. They become an empty
    // result, which callers treat as "skip this entry", while other errors, such as a full disk,
    // fail the unpacking.
    if (e.link || e.error == ELOOP || e.error == ENOTDIR) return std::optional<paths::Beneath>{};
    return std::unexpected(e.error);
}

std::string extract_fail(const fs::path& dest, const std::string& name, std::string_view why) {
    return fmt::format("tar extract: failed to create `{}`: {}", path_text(dest / name), why);
}

std::string extract_fail(const fs::path& dest, const std::string& name, int err) {
    return extract_fail(dest, name, os_error_text(err));
}

// Sets access and modification time to the archive's value. It is best effort: the result is
// ignored, and an entry without a time keeps the current one. With AT_SYMLINK_NOFOLLOW the link
// itself is stamped, not its target.
void set_times(int dirfd, const std::string& name, const archive::TarEntry& e, int flags) {
    if (!e.mtime) return;
    timespec ts[2];
    ts[0].tv_sec = *e.mtime;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    ::utimensat(dirfd, name.c_str(), ts, flags);
}

}  // namespace

// Streams the archive once, entry by entry, into `dest`. On an error the entries written so far
// stay there, so the caller has to remove the folder, as prepare_bundled_jre does.
LaunchStatus unpack_jre_archive(const fs::path& archive_path, const fs::path& dest, JreUnpackLimits limits) {
    {
        // Opened once beforehand so that a missing or unreadable archive is reported with the
        // system's error text.
        auto probe = files::HeldFile::open(archive_path, O_RDONLY | O_CLOEXEC);
        if (!probe)
            return launch_fail(
                LaunchError::io(fmt::format("open jre blob: {}", os_error_text(probe.error()))));
    }
    auto reader = archive::TarGzReader::open(archive_path);
    if (!reader) return launch_fail(LaunchError::io(fmt::format("open jre blob: {}", reader.error())));
    // A small archive can expand to gigabytes: the stream is capped too (headers and padding
    // come on top of the file bytes).
    const uint64_t max_bytes = limits.max_bytes, max_entries = limits.max_entries;
    // A tar entry has a 512-byte header and less than 512 bytes of padding, so 2048 per entry
    // leaves room for extra headers such as long names.
    reader->set_stream_limit(max_bytes + max_entries * 2048ull);
    uint64_t unpacked_bytes = 0;
    uint64_t entries = 0;

    if (auto made = files::make_dirs(dest); !made)
        return launch_fail(LaunchError::io(fmt::format("tar extract: {}", os_error_text(made.error()))));
    // Entries are opened relative to this descriptor, so they land in the same folder even if its
    // path is changed meanwhile.
    auto opened_root = files::HeldFile::open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened_root)
        return launch_fail(
            LaunchError::io(fmt::format("tar extract: {}", os_error_text(opened_root.error()))));
    const files::HeldFile root = std::move(*opened_root);

    struct DirMode {
        std::vector<std::string> parts;
        uint32_t mode;
    };
    std::vector<DirMode> dir_modes;
    std::vector<char> buf(1 << 16);

    for (;;) {
        auto next = reader->next();
        if (!next) return launch_fail(LaunchError::io(fmt::format("tar extract: {}", next.error())));
        if (!*next) break;
        const archive::TarEntry& e = **next;
        // Counted before any filtering, so entries that are later skipped use up the limit too.
        if (++entries > max_entries)
            return launch_fail(LaunchError::io(
                fmt::format("tar extract: в архиве JRE больше {} записей — архив отвергнут", max_entries)));
        const char type = e.type;
        // '0' and NUL are the new and old marks of a regular file; '7', a contiguous file, is
        // unpacked as one.
        const bool is_file = type == '0' || type == '\0' || type == '7';
        // Hard links, devices, fifos and the rest have no place in a runtime: refused, not skipped.
        if (!(is_file || type == '5' || type == '2'))
            return launch_fail(LaunchError::io(fmt::format(
                "tar extract: {}: запись типа {} — в JRE допустимы только файлы, каталоги и симлинки",
                lossy_utf8(e.path), archive::tar_type_name(type))));
        if (is_file) {
            // Compared by subtraction because a huge declared size could wrap a sum.
            // `unpacked_bytes` never exceeds `max_bytes`, so the difference can't go below zero:
            // with a limit of 100 and 70 used, a size of 31 is refused and 30 accepted.
            if (e.size > max_bytes - unpacked_bytes)
                return launch_fail(LaunchError::io(fmt::format(
                    "tar extract: распакованная JRE больше {} МБ — архив отвергнут", max_bytes >> 20)));
            unpacked_bytes += e.size;
        }
        auto parts = paths::relative_parts(e.path, kJreEntryRules);
        // Leaves out entries that would land outside, and those like "./" that name the
        // destination itself.
        if (!parts || parts->empty()) continue;

        auto at = open_parent(root.fd(), dest, *parts, true);
        if (!at) return launch_fail(LaunchError::io(extract_fail(dest, e.path, at.error())));
        if (!*at) continue;
        const files::HeldFile& parent = (*at)->dir;
        const std::string& name = (*at)->name;

        if (type == '5') {
            // Made with 0755 whatever the archive says, so that its contents can be written; the
            // recorded mode follows at the end. An existing folder is fine, as an earlier entry
            // may have needed it as a parent.
            if (::mkdirat(parent.fd(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return launch_fail(LaunchError::io(extract_fail(dest, e.path, errno)));
            struct stat st {};
            if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                continue;  // a link or file already stands there: nothing is written below it
            // The mask keeps the plain permission bits and drops setuid, setgid and sticky.
            dir_modes.push_back({*parts, e.mode.value_or(0755) & 0777});
            continue;
        }
        // Existing files are replaced; a folder in the way is an error.
        if (::unlinkat(parent.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
            return launch_fail(LaunchError::io(extract_fail(dest, e.path, errno)));
        if (type == '2') {
            // A link that would lead outside is skipped without an error; whatever had its name
            // has already been removed.
            if (!paths::link_stays_inside(e.path, e.link_target)) continue;
            if (::symlinkat(e.link_target.c_str(), parent.fd(), name.c_str()) != 0)
                return launch_fail(LaunchError::io(extract_fail(dest, e.path, errno)));
            set_times(parent.fd(), name, e, AT_SYMLINK_NOFOLLOW);
            continue;
        }
        // The name was just unlinked, so O_EXCL demands a new file and fails if something has
        // appeared there since. The file stays private at 0600 until its content is complete.
        auto opened = files::HeldFile::open_at(parent.fd(), name.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!opened) return launch_fail(LaunchError::io(extract_fail(dest, e.path, opened.error())));
        const files::HeldFile file = std::move(*opened);
        for (;;) {
            auto n = reader->read(buf.data(), buf.size());
            if (!n) return launch_fail(LaunchError::io(fmt::format("tar extract: {}", n.error())));
            if (*n == 0) break;
            if (auto w = files::write_all(file.fd(), {buf.data(), *n}); !w)
                return launch_fail(LaunchError::io(extract_fail(dest, e.path, w.error())));
        }
        ::fchmod(file.fd(), e.mode.value_or(0644) & 0777);
        // Stamped after the last write, which would otherwise set the modification time to now.
        if (e.mtime) {
            timespec ts[2];
            ts[0].tv_sec = *e.mtime;
            ts[0].tv_nsec = 0;
            ts[1] = ts[0];
            ::futimens(file.fd(), ts);
        }
    }
    // Folder modes last, so a read-only folder does not stop its own entries.
    for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) {
        // Nothing is created here; a folder that has since been replaced by a link or file is left
        // alone.
        auto at = open_parent(root.fd(), dest, it->parts, false);
        if (!at || !*at) continue;
        ::fchmodat((*at)->dir.fd(), (*at)->name.c_str(), it->mode, 0);
    }
    return {};
}

// Returns the path of the bundled Java for this platform, unpacking it first if needed. Repeated
// launches normally end at the ready check, without touching the archive.
LaunchExpected<fs::path> prepare_bundled_jre(AppState& st, const install::BuildRuntime& build,
                                             std::string_view platform_key) {
    auto entry_it = build.jre_bundle.per_os.find(std::string(platform_key));
    if (entry_it == build.jre_bundle.per_os.end())
        return launch_fail(LaunchError::jre_not_in_bundle(std::string(platform_key)));
    const install::JreEntry& entry = entry_it->second;
    auto cache = install::jre_cache_dir(st, true);
    if (!cache) return launch_fail(LaunchError::io(cache.error()));
    // The digest names a folder: only hexadecimal text may do that.
    if ((entry.sha256_hex.empty() || !text::is_hex(entry.sha256_hex)))
        return launch_fail(LaunchError::io(fmt::format("некорректный sha_hex: {}", entry.sha256_hex)));
    // With the digest as its name, a changed runtime gets a new folder instead of overwriting the
    // old one.
    const fs::path runtime_dir = *cache / entry.sha256_hex;
    // A link in place of the runtime would run and replace whatever it points at: only the link
    // goes, and the runtime is unpacked anew as a real folder.
    if (struct stat ls{}; ::lstat(runtime_dir.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
        log_both(fmt::format("[launch] JRE {} — символическая ссылка, распаковываем заново",
                             path_text(runtime_dir)));
        if (::unlink(runtime_dir.c_str()) != 0)
            return launch_fail(
                LaunchError::io(fmt::format("rm {}: {}", path_text(runtime_dir), os_error_text(errno))));
    }

    if (exists_following(runtime_dir)) {
        // The lookup result is used without a test, so bundled_runtime_ready may accept only a
        // folder in which find_runtime_java succeeds.
        if (install::bundled_runtime_ready(runtime_dir, entry.top_dir))
            return *install::find_runtime_java(runtime_dir, entry.top_dir);
        // A damaged runtime would fail every later launch: take it away and unpack it anew.
        log_both(fmt::format("[launch] JRE {} повреждена — распаковываем заново", path_text(runtime_dir)));
        auto removed =
            runtime::spawn_blocking([runtime_dir] { return paths::remove_tree(runtime_dir); }).get();
        if (!removed)
            return launch_fail(LaunchError::io(
                fmt::format("rm {}: {}", path_text(runtime_dir), paths::reason(removed.error()))));
    }

    const fs::path archive_path = CV_TRY(install::blob_path(st, entry.sha256_hex));
    // Checked only now, since a missing archive is normal once the runtime is unpacked: success
    // deletes it.
    if (!exists_following(archive_path))
        return launch_fail(LaunchError::io(fmt::format("JRE blob отсутствует: {}", path_text(archive_path))));

    fs::path temp = runtime_dir;
    // Appends to the name instead of adding a path part, giving "<digest>.unpacking" beside the
    // final folder, so the later rename stays within one parent folder.
    temp += ".unpacking";
    // An interrupted run may have left a half-filled folder; it is cleared first so that old files
    // don't mix with new ones.
    auto made = runtime::spawn_blocking([temp] {
                    (void)paths::remove_tree(temp);
                    return files::make_dirs(temp);
                }).get();
    if (!made)
        return launch_fail(
            LaunchError::io(fmt::format("mkdir {}: {}", path_text(temp), os_error_text(made.error()))));

    LaunchStatus unpacked;
    // Unpacking errors come back as a status; an exception from the pool job surfaces in get() and
    // is reported as a spawn error.
    try {
        unpacked = runtime::spawn_blocking([archive_path, temp] {
                       return unpack_jre_archive(archive_path, temp);
                   }).get();
    } catch (const std::exception& e) {
        return launch_fail(LaunchError::spawn(e.what()));
    }
    if (!unpacked) {
        // The cleanup result is ignored so that the caller sees the unpacking error.
        runtime::spawn_blocking([temp] { (void)paths::remove_tree(temp); }).get();
        return launch_fail(unpacked.error());
    }
    auto renamed = runtime::spawn_blocking([temp, runtime_dir, archive_path] {
                       // Until this rename the final name does not exist, so a half-unpacked
                       // runtime is never found under it.
                       auto moved = files::rename_entry(temp, runtime_dir);
                       if (moved) {
                           std::error_code rm;
                           // Frees the space once the runtime is in place. A failed removal is
                           // ignored, as the leftover archive does not affect the launch.
                           fs::remove(archive_path, rm);
                       }
                       return moved;
                   }).get();
    if (!renamed)
        return launch_fail(LaunchError::io(fmt::format(
            "rename {} -> {}: {}", path_text(temp), path_text(runtime_dir), os_error_text(renamed.error()))));
    // An archive can unpack without errors and still lack a Java under `top_dir`, so the result is
    // looked up again.
    auto java = install::find_runtime_java(runtime_dir, entry.top_dir);
    if (!java)
        return launch_fail(LaunchError::io(fmt::format("java exe не найден в {}", path_text(runtime_dir))));
    return *java;
}

// Error number for a message: 13 gives "13", and "?" stands for an unknown one.
std::string os_error_number_text(std::optional<int32_t> code) {
    if (!code) return "?";
    return std::to_string(*code);
}

}  // namespace corvesta::launch
