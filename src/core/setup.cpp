/*
 * Runs the storage and update steps of set-up: it records where the data-directory override is
 * kept, moves data from older folders, points the launcher log at the directory in force and
 * confirms a self-update. Migration and log both prefer the override to the default directory.
 * Failures are not returned to the caller; some are printed to standard error.
 */
#include "core/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta::setup {

void remember_override_location(AppState& st) {
    auto file = data_dir_override_file();
    if (!file) {
        eprintln(
            fmt::format("[storage] app_data_dir недоступен: {} — override не будет прочитан", file.error()));
        return;
    }
    remember_override_file(st, *file);
}

namespace {

// symlink_status keeps a link to a folder from counting as a folder, so links stay. rmdir itself
// refuses a folder that gained an entry after the emptiness test.
void remove_if_empty_dir(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec) ::rmdir(p.c_str());
}

}  // namespace

void migrate_storage(AppState& st) {
    auto override_dir = data_dir_override(st);
    std::optional<fs::path> target = override_dir;
    if (!target)
        if (auto d = default_data_dir()) target = *d;
    if (!target) {
        eprintln(fmt::format("[storage] миграция данных не завершена: {}", kNoHomeText));
        return;
    }
    // With an override in force, updates, logs and runtime are not moved; only the legacy cache
    // and instances below go to it.
    if (!data_dir_override(st)) {
        if (auto app_dir = xdg::app_data_dir(kAppIdentifier)) {
            for (const char* sub : {"updates", "logs", "runtime"})
                migrate_data_dir(*app_dir / sub, *target / sub);
        }
    }
    if (auto legacy = legacy_instances_dir()) {
        migrate_data_dir(legacy->cache, *target / "cache");
        migrate_data_dir(legacy->instances, *target / "instances");
        remove_if_empty_dir(legacy->data);
        remove_if_empty_dir(legacy->data_parent);
        remove_if_empty_dir(legacy->config);
        remove_if_empty_dir(legacy->config.parent_path());
    }
}

void repoint_launcher_log(AppState& st) {
    if (auto o = data_dir_override(st)) {
        init_launcher_log(*o);
        return;
    }
    if (auto d = default_data_dir()) init_launcher_log(*d);
}

namespace {

// Whether a boot-ok marker path may be written: its last component is ".cv-boot-ok" or ends in it.
bool boot_ok_marker_allowed(const fs::path& p) {
    // Only the last component counts: "/a/app.cv-boot-ok" passes, "/a/x.cv-boot-ok/file" does not,
    // nor does a path ending in a slash, whose filename is empty.
    std::string name = p.filename().string();
    return name.ends_with(".cv-boot-ok");
}

}  // namespace

void acknowledge_boot_ok() {
    const char* value = std::getenv("CORVESTA_BOOT_OK");
    if (!value) return;
    // Copied first, because unsetenv may leave the pointer from getenv dangling.
    std::string path = value;
    if (!text::is_valid_utf8(path)) return;  // not UTF-8: left alone
    ::unsetenv("CORVESTA_BOOT_OK");
    if (!boot_ok_marker_allowed(path)) {
        eprintln(
            fmt::format("[update] CORVESTA_BOOT_OK не указывает на маркер запуска — пропущено: {}", path));
        return;
    }
    // Not following a link, not hanging on a pipe, and truncating only a regular file.
    auto fd = files::HeldFile::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (!fd) return;
    struct stat st {};
    // Without the truncation a longer earlier text would keep its tail after "ok".
    if (::fstat(fd->fd(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd->fd(), 0) == 0 &&
        files::write_all(fd->fd(), "ok")) {
        // The waiting installer takes the marker as proof that this start went through.
        (void)files::sync(fd->fd());
    }
}

}  // namespace corvesta::setup
