// The uninstaller: what the launcher put on the computer, its measuring and removal, the
// uninstall log and the leaving feedback; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/startup_options.hpp"
#include "platform/json.hpp"

namespace corvesta::uninstall {

namespace fs = std::filesystem;

// The folders and files the uninstaller knows, by group; rebuilt from the disk for every scan
// and every run.
struct UninstallTargets {
    std::vector<fs::path> cache_paths;
    std::vector<fs::path> instance_paths;
    std::vector<fs::path> log_paths;
    std::vector<fs::path> auth_files;
    std::vector<fs::path> tidy_folders;  // removed only when empty
    std::optional<fs::path> app_data_dir;
};

// Process-wide run state: the cancel flag and the folders to remove when the window closes.
struct UninstallState {
    std::atomic<bool> cancel_requested{false};
    std::mutex m;
    std::vector<fs::path> deferred_deletions;
};

// $TMPDIR when set, else "/tmp".
fs::path temp_dir();
// The uninstall log in the temporary folder, as the interface names it to the player.
fs::path uninstall_log_path();

UninstallTargets collect_uninstall_targets(AppState& st);

// Paths that exist (links followed). A path under the shared temporary folder counts only when
// neither it nor the product folder there is a link or someone else's.
std::vector<fs::path> existing_paths(const std::vector<fs::path>& paths);
// {key, sizeBytes, paths, exists} over the given paths.
ojson scan_item_from_paths(std::string_view key, const std::vector<fs::path>& paths);
// Apparent size of the regular files in a tree; links are never followed.
uint64_t dir_size(const fs::path& dir);
// Build folders under the instance paths (folders whose names do not begin with "assets").
uint32_t builds_count(const std::vector<fs::path>& instance_paths);

// Appends one "[time] [level] text" line to corvesta-uninstall.log in the temporary folder;
// never fails. The file is only written when it is this user's regular file.
void write_uninstall_log(std::string_view level, std::string_view text);

// Second look at an accepted "--install-root": it must be this user's real folder holding the
// launcher's own install, and neither hold nor be the home folder, a base folder or the data
// directory. A refused folder moves to `rejected_install_root`; a rejected one is logged.
StartupOptions vet_install_root(StartupOptions opts);

// Removes a file (or an empty folder); answers 0 or the errno of the first failure.
int remove_path(const fs::path& p);
// Whether a removal failed because another process holds the file (the run stops there).
bool is_file_locked_error(int err);

void defer_delete_until_exit(AppState& st, const fs::path& dir);
// Removes every deferred folder; called once when the uninstaller's event loop has ended.
void run_exit_cleanup(AppState& st);

}  // namespace corvesta::uninstall
