// What the uninstaller knows about the disk: targets, measuring, the uninstall log and the
// install-root check; any thread, nothing here is locked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "commands/uninstall/state_records.hpp"
#include "commands/uninstall/uninstaller.hpp"
#include "core/app_config.hpp"
#include "core/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/xdg.hpp"

namespace corvesta::uninstall {

// An empty TMPDIR counts as unset. The product folder, the uninstall log and the protected folders
// all start from this answer.
fs::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return fs::path(t);
    return fs::path("/tmp");
}

namespace {

fs::path temp_product_dir() {
    return temp_dir() / "Corvesta";
}

// Judges the entry itself, since lstat does not follow a final link; a missing or unreadable entry
// gives false.
bool own_real_entry(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

// Anyone can plant links in the shared temporary folder, so nothing there is reached through
// a link or through someone else's folder.
bool reachable(const fs::path& p) {
    // Paths outside the product's temporary folder pass unchecked. Inside it, the product folder
    // is tested first, because a check of p alone would already have gone through a link standing
    // in that folder's place.
    const fs::path prod = temp_product_dir();
    if (!paths::lies_within(p, prod)) return true;
    if (!own_real_entry(prod)) return false;
    return p == prod || own_real_entry(p);
}

// Follows links, so a dangling link counts as missing, as does anything reachable() turns down.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return reachable(p) && ::stat(p.c_str(), &st) == 0;
}

// Entry type from the listing, else from a status query that does not follow links; -1 when
// that fails.
int entry_type(const fs::path& dir, const dirent* e) {
    // Some filesystems leave the type out of the listing, hence the slower query for DT_UNKNOWN.
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st {};
    if (::lstat((dir / e->d_name).c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

template <class F>
void each_entry(const fs::path& dir, F&& fn) {
    files::FolderList list(dir);
    while (const dirent* e = list.next()) fn(e);
}

// A link given as the path itself is measured by what it leads to, whereas dir_size skips links
// found inside a folder. Failure counts as 0 bytes.
uint64_t path_size(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return dir_size(p);
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// Only composes paths and does not test that they exist; callers filter with existing_paths or
// scan_item_from_paths. A base folder that cannot be determined just leaves out its entries, while
// the temporary ones are listed in every case.
UninstallTargets collect_uninstall_targets(AppState& st) {
    UninstallTargets t;
    std::optional<fs::path> data;
    if (auto d = current_data_dir(st)) data = *d;
    std::optional<fs::path> def;
    if (auto d = default_data_dir()) def = *d;
    auto legacy = legacy_instances_dir();
    const fs::path tmp = temp_product_dir();
    auto app_config = xdg::app_config_dir(kAppIdentifier);
    auto app_data = xdg::app_data_dir(kAppIdentifier);

    if (data) {
        t.cache_paths.push_back(*data / "cache");
        t.cache_paths.push_back(*data / "runtime");
        t.instance_paths.push_back(*data / "instances");
        t.instance_paths.push_back(*data / "updates");
        t.log_paths.push_back(*data / "logs");
        t.tidy_folders.push_back(*data);
    }
    if (app_data) {
        t.cache_paths.push_back(*app_data / "runtime");
        t.instance_paths.push_back(*app_data / "updates");
        t.log_paths.push_back(*app_data / "logs");
    }
    if (legacy) {
        t.cache_paths.push_back(legacy->cache);
        t.instance_paths.push_back(legacy->instances);
        t.tidy_folders.push_back(legacy->data);
        t.tidy_folders.push_back(legacy->data_parent);
        t.tidy_folders.push_back(legacy->config);
        // The parent of "/" is "/" again and a bare relative name has an empty parent; neither may
        // be added as a further folder.
        if (legacy->config.has_parent_path() && legacy->config.parent_path() != legacy->config)
            t.tidy_folders.push_back(legacy->config.parent_path());
    }
    t.cache_paths.push_back(tmp / "cache");
    t.instance_paths.push_back(tmp / "instances");
    t.tidy_folders.push_back(tmp);
    if (app_config) {
        t.auth_files.push_back(*app_config / "client_token");
        t.auth_files.push_back(*app_config / "device_id");
    }
    // Uses the default folder, not the current one, because session_save writes session.bin there
    // even when the data folder is overridden.
    if (def) {
        t.auth_files.push_back(*def / "config" / "corvesta_device_key.pem");
        t.auth_files.push_back(*def / "config" / "session.bin");
        t.tidy_folders.push_back(*def / "config");
    }
    if (legacy) t.auth_files.push_back(legacy->config / "corvesta_device_key.pem");
    if (app_data) {
        t.tidy_folders.push_back(*app_data);
        t.app_data_dir = *app_data;
    }
    return t;
}

std::vector<fs::path> existing_paths(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    for (const auto& p : paths)
        if (path_exists(p)) out.push_back(p);
    return out;
}

// Missing paths are still listed but add no size: a 100-byte file and an absent folder give two
// paths, sizeBytes 100 and exists true.
ojson scan_item_from_paths(std::string_view key, const std::vector<fs::path>& paths) {
    ojson list = ojson::array();
    uint64_t size = 0;
    bool any = false;
    for (const auto& p : paths) {
        list.push_back(path_text(p));
        if (path_exists(p)) {
            any = true;
            size += path_size(p);
        }
    }
    return {{"key", key}, {"sizeBytes", size}, {"paths", list}, {"exists", any}};
}

// Sums file lengths, not disk blocks, recursively: a 3-byte file beside a subfolder with a 5-byte
// file gives 8. Links are neither counted nor entered, so the walk stays inside the tree; a file
// that vanishes midway adds nothing.
uint64_t dir_size(const fs::path& dir) {
    uint64_t total = 0;
    each_entry(dir, [&](const dirent* e) {
        const int type = entry_type(dir, e);
        if (type == DT_REG) {
            struct stat st {};
            if (::lstat((dir / e->d_name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
        } else if (type == DT_DIR) {
            total += dir_size(dir / e->d_name);
        }
    });
    return total;
}

// Counts direct subfolders only, leaving out names that begin with "assets", so "assets" and
// "assets-old" are both skipped.
uint32_t builds_count(const std::vector<fs::path>& instance_paths) {
    uint32_t n = 0;
    for (const auto& p : instance_paths) {
        if (!reachable(p)) continue;
        each_entry(p, [&](const dirent* e) {
            if (entry_type(p, e) != DT_DIR) return;
            if (lossy_utf8(e->d_name).starts_with("assets")) return;
            ++n;
        });
    }
    return n;
}

fs::path uninstall_log_path() {
    return temp_dir() / "corvesta-uninstall.log";
}

void write_uninstall_log(std::string_view level, std::string_view text) {
    const fs::path path = uninstall_log_path();
    // O_NOFOLLOW refuses a link in the log's place, and O_NONBLOCK makes opening a pipe without a
    // reader fail instead of hanging the uninstaller.
    auto fd = files::HeldFile::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                    0600);
    if (!fd) return;
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the very one written to, whatever
    // happens to the path meanwhile.
    if (::fstat(fd->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = fmt::format("[{}] [{}] {}\n", stamp, level, text);
    (void)files::write_all(fd->fd(), line);  // the log is a help, never a reason to stop
}

namespace {

// The launcher's executable, its `current` entry or a version folder.
bool holds_launcher_install(const fs::path& root) {
    bool found = false;
    each_entry(root, [&](const dirent* e) {
        std::string_view n = e->d_name;
        // The type is that of the entry, so a link named "Corvesta" or "app-1" does not count;
        // "current" is the one name accepted as a link.
        const int type = entry_type(root, e);
        if ((n == "Corvesta" && type == DT_REG) || (n == "current" && (type == DT_DIR || type == DT_LNK)) ||
            (n.starts_with("app-") && type == DT_DIR))
            found = true;
    });
    return found;
}

// The folders whose loss would take the user's own data along.
std::vector<fs::path> protected_folders() {
    std::vector<fs::path> out = {"/"};
    for (auto p : {xdg::home_dir(), xdg::data_home(), xdg::config_home(), xdg::cache_home()})
        if (p) out.push_back(*p);
    // Both are needed: the resolved data folder can differ from the default one.
    if (auto d = resolve_data_dir()) out.push_back(*d);
    if (auto d = default_data_dir()) out.push_back(*d);
    out.push_back(temp_dir());
    return out;
}

// Cheap checks on the folder itself come first, then the comparison with protected folders, and
// last the search for launcher files. Any failure to examine the root rejects it.
bool plausible_root(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    std::error_code ec;
    // Resolves ".." and links in parent folders, so another spelling of a protected folder cannot
    // slip past the comparison.
    const fs::path canon = fs::canonical(root, ec);
    if (ec) return false;
    for (const auto& p : protected_folders()) {
        // Works for a protected folder that does not exist yet; if it fails, the comparison falls
        // back to the path's normalized text.
        fs::path c = fs::weakly_canonical(p, ec);
        if (ec) c = p.lexically_normal();
        // The root may neither be such a folder nor contain one.
        if (paths::lies_within(c, canon)) return false;
    }
    return holds_launcher_install(root);
}

}  // namespace

// Moves an implausible root to rejected_install_root, so later code finds install_root empty. A
// rejection already present on entry is logged too.
StartupOptions vet_install_root(StartupOptions opts) {
    if (opts.install_root && !plausible_root(*opts.install_root)) {
        opts.rejected_install_root = std::move(opts.install_root);
        // A moved-from optional still holds a value, so without the reset install_root would look
        // set.
        opts.install_root.reset();
    }
    if (opts.rejected_install_root)
        write_uninstall_log("WARN", fmt::format("подозрительный InstallLocation отклонён: {}",
                                                lossy_utf8(*opts.rejected_install_root)));
    return opts;
}

// Returns 0 or an errno value. Removes one entry and no tree: a folder that still has content
// fails with rmdir's error.
int remove_path(const fs::path& p) {
    if (::unlink(p.c_str()) == 0) return 0;
    // Saved at once, because the calls below may overwrite errno.
    const int first = errno;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ::rmdir(p.c_str()) == 0 ? 0 : errno;
    if (first == EACCES) {
        // Only the owner's write bit, only on our own real entries: nothing is opened up to
        // others and no link is followed. On this system removal depends on the folder.
        if (own_real_entry(p) && ::lstat(p.c_str(), &st) == 0)
            (void)::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
        // For example, a parent folder with mode 0555 becomes 0755, which lets the retry remove
        // the entry.
        const fs::path parent = p.parent_path();
        if (own_real_entry(parent) && ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            (void)::chmod(parent.c_str(), (st.st_mode & 07777) | S_IWUSR);
        // A single retry; its error, not the first one, is reported.
        return ::unlink(p.c_str()) == 0 ? 0 : errno;
    }
    return first;
}

// Linux says "busy" for a file another process holds in a way that stops its removal.
bool is_file_locked_error(int err) {
    return err == EBUSY || err == ETXTBSY;
}

// The comparison goes by path elements and not by the disk: "/a//b" equals "/a/b", but "/a/b/" is
// kept as another entry.
void defer_delete_until_exit(AppState& st, const fs::path& dir) {
    auto& s = st.get<UninstallState>();
    std::lock_guard lk(s.m);
    for (const auto& p : s.deferred_deletions)
        if (p.compare(dir) == 0) return;
    s.deferred_deletions.push_back(dir);
}

// Copies the list so that slow removals run without the mutex; folders deferred after the copy are
// not part of this run. Results are ignored, so one failed removal does not stop the next, and the
// list is not emptied.
void run_exit_cleanup(AppState& st) {
    auto& s = st.get<UninstallState>();
    std::vector<fs::path> copy;
    {
        std::lock_guard lk(s.m);
        copy = s.deferred_deletions;
    }
    for (const auto& p : copy) (void)paths::remove_tree(p);
}

}  // namespace corvesta::uninstall
