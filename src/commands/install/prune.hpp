// Removing what the build no longer manages from its folders of the game folder, and the packs of
// a previous build version the player left as they were. Blocking; inside the launch task.
// Nothing here follows a symbolic link: links are removed or left, never walked or read through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/install/applied_manifest.hpp"
#include "commands/install/checked_build.hpp"
#include "commands/install/game_folder.hpp"
#include "commands/install/manifest.hpp"
#include "core/event_sink.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

struct PruneOutcome {
    uint32_t removed = 0;
    // Files that could not be removed or read (relative paths), folders as "<path>/".
    std::vector<std::string> kept_stale_paths;
};

// The whole step: the managed folders, then the previous version's packs. What the build lists
// for its platform is kept.
PruneOutcome prune_game_dir(const GameFolder& folder, const CheckedBuild& build,
                            const AppliedFiles& previous);

// "Свои ресурс-паки: {}" when the player has packs of their own.
void log_player_resource_packs(EventSink& events, const std::vector<FileEntry>& entries,
                               const fs::path& game_dir);

}  // namespace corvesta::install
