// The data directory, its override file and moves of the data; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/app_state.hpp"
#include "platform/result.hpp"

namespace corvesta {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoHomeText =
    "не удалось определить пользовательские директории ОС (нет $HOME/%LOCALAPPDATA%)";

// The user's data-local directory joined with "Corvesta".
Result<fs::path> default_data_dir();
// "data_dir_override.txt" in the application's data directory.
Result<fs::path> data_dir_override_file();
void remember_override_file(AppState& st, fs::path file);
// The override folder through the remembered file; none before the set-up step.
std::optional<fs::path> data_dir_override(AppState& st);
// The override folder found afresh through the override file, else the default; a refused
// override is said on standard error unless `quiet` (a second look in the same start).
Result<fs::path> resolve_data_dir(bool quiet = false);
// What the subsystems use: data_dir_override, else default_data_dir.
Result<fs::path> current_data_dir(AppState& st);

// A folder inside the data directory ("cache/blobs", "logs"): `current_data_dir` joined with
// `rel`, refused when a part of `rel` is a link or not a folder, made when `create` is set.
Result<fs::path> data_subdir(AppState& st, const fs::path& rel, bool create);

struct LegacyDirs {
    fs::path cache, instances, data, data_parent, config;
};
std::optional<LegacyDirs> legacy_instances_dir();

// Moves src to dst (rename, else copy through a staging folder, written to disk before the source
// goes); never fails, only reports on standard error. Answers whether dst now holds the data.
bool migrate_data_dir(const fs::path& src, const fs::path& dst);

// Carries the data folders from old to fresh so that an interruption at any moment leaves one
// complete data folder in use. A journal beside the override file is written first; each folder is
// renamed, or copied into its staging folder and written to disk; then `commit` makes the new
// folder the one in use (writes or removes the override file, durably). Only then do the copies
// take their names and the sources go. A failure before or in `commit` puts everything back and
// answers the error; an interruption is settled by the next start (finish_interrupted_move). A new
// folder inside one the move carries, or the old folder inside one of the new folder's, is refused
// before anything is made or copied.
Status move_data_to(const fs::path& old_dir, const fs::path& new_dir, const std::function<Status()>& commit);

// Finishes the move a killed or crashed run left behind, or undoes it: whichever folder the
// override file names keeps every carried folder whole, and the other side is tidied: only what
// still is the folder the move carried (device and inode), never through a link, never the folder
// in use. A journal that is not the player's own file in a folder only the player may write, or
// whose two folders are one, is set aside as ".bad". Runs at start, before anything opens the data
// folder; leaves alone a move another process is running.
void finish_interrupted_move();

// The "migrating" staging folder of a destination.
fs::path staging_path(const fs::path& dst);

}  // namespace corvesta
