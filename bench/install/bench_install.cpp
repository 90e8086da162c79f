// The install stages after the download, on a prepared blob cache, for the install benchmark:
//   bench-install place GAME_DIR BLOB_DIR MANIFEST_JSON    placement, pruning and the new record
//   bench-install verify GAME_DIR BLOB_DIR MANIFEST_JSON   the file check the game can ask for
// MANIFEST_JSON is the build's manifest, read with the launcher's own reader.
//   bench-install start                                    starts and exits (the program's own start,
//                                                          which the benchmark takes off its figures)
#include <cstdio>
#include <string>
#include <string_view>

#include "commands/game/actions.hpp"
#include "commands/install/manifest.hpp"
#include "commands/install/placement.hpp"
#include "commands/install/prune.hpp"
#include "core/app_state.hpp"
#include "platform/files.hpp"

using namespace corvesta;
using namespace corvesta::install;

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "start") return 0;
    std::string mode = argc == 5 ? argv[1] : "";
    if (mode != "place" && mode != "verify") {
        std::fprintf(stderr, "usage: bench-install place|verify GAME_DIR BLOB_DIR MANIFEST_JSON\n");
        return 2;
    }
    fs::path game = argv[2], blobs = argv[3];
    auto text = files::read_file(argv[4]);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().c_str());
        return 1;
    }
    auto manifest = parse_manifest_json(*text);
    if (!manifest) {
        std::fprintf(stderr, "%s\n", manifest.error().c_str());
        return 1;
    }
    const std::vector<FileEntry>& entries = manifest->files;
    if (mode == "verify") {
        auto sum = game::verify_game_files(game, blobs, entries);
        return sum.hashed > 0 && sum.removed == 0 && sum.failed == 0 ? 0 : 1;
    }
    AppState st;
    fs::path record = game.parent_path() / std::string(kAppliedManifestName);
    auto old = read_applied_manifest_at(record);
    if (!old) {
        std::fprintf(stderr, "%s\n", old.error().display().c_str());
        return 1;
    }
    auto sync = sync_into_game_dir(st, game, record, blobs, entries, "linux-x64", "bench");
    if (!sync) {
        std::fprintf(stderr, "%s\n", sync.error().display().c_str());
        return 1;
    }
    auto pruned = prune_game_dir(game, entries, "linux-x64", old->files);
    if (auto w = write_applied_manifest_at(st, record, sync->applied); !w) {
        std::fprintf(stderr, "%s\n", w.error().display().c_str());
        return 1;
    }
    return pruned.kept_stale_paths.empty() ? 0 : 1;
}
