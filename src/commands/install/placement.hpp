// Placing a build's cached blobs into the server's game folder: hard links where allowed,
// player-owned files kept, configuration values merged by key, the applied record updated.
// Blocking; runs inside the launch task, which holds the busy lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/applied_manifest.hpp"
#include "commands/install/checked_build.hpp"
#include "commands/install/game_folder.hpp"
#include "commands/install/manifest.hpp"
#include "core/app_state.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

struct SyncOutcome {
    fs::path game_dir;
    AppliedFiles applied;  // the values this run recorded
    bool menu_engine_unavailable = false;
};

// `sync_build_into_instance`: every entry meant for the build's platform, in manifest order.
// `previous`, where given, is the folder's record as the caller has just read it (it holds the
// launch lock, so nothing rewrites it meanwhile); otherwise the record is read here.
LaunchExpected<SyncOutcome> sync_build_into_instance(AppState& st, const GameFolder& folder,
                                                     const CheckedBuild& build,
                                                     const AppliedManifest* previous = nullptr);

// The same from a given blob cache (the benchmark and tests use it).
LaunchExpected<SyncOutcome> sync_into_game_dir(AppState& st, const GameFolder& folder,
                                               const fs::path& blob_dir, const CheckedBuild& build,
                                               const AppliedManifest* previous = nullptr);

// Hard link when allowed and possible, else a copy through "<name>.cvnew.<pid>.<n>" renamed over
// the destination. The temporary file never outlives a failure.
LaunchStatus place_file(AppState& st, const fs::path& source, const fs::path& destination, bool allow_link);

// The destination with its extension replaced by "<tag>.<pid>.<n>".
fs::path temp_name_beside(AppState& st, const fs::path& destination, std::string_view tag);

// The refusal for old files under the managed folders that could not be removed; none else.
std::optional<LaunchError> stale_files_message(const std::vector<std::string>& paths);

}  // namespace corvesta::install
