// The install stages after the download, on a prepared blob cache, for the install benchmark:
//   bench-install place GAME_DIR BLOB_DIR MANIFEST_JSON     placement, pruning and the new record,
//                                                           as a new process does them, timed
//   bench-install checked GAME_DIR BLOB_DIR MANIFEST_JSON   a placement into a scratch folder first
//                                                           (every blob checked by this process),
//                                                           then the timed placement into GAME_DIR
//   bench-install again GAME_DIR BLOB_DIR MANIFEST_JSON     a placement, then the timed no-change
//                                                           placement over the same folder
//   bench-install verify GAME_DIR BLOB_DIR MANIFEST_JSON    the file check the game can ask for
//   bench-install stage GAME_DIR BLOB_DIR MANIFEST_JSON     the launch's download stage on a warm
//                                                           cache, timed (the data folder is where
//                                                           the environment puts it; GAME_DIR and
//                                                           BLOB_DIR are not used)
//   bench-install fetched GAME_DIR - MANIFEST_JSON          the launch's download stage (blobs
//                                                           fetched from the manifest's addresses
//                                                           into the data folder's cache), then
//                                                           the timed placement into GAME_DIR, as
//                                                           a cold launch places what it fetched
// MANIFEST_JSON is the build's manifest, read with the launcher's own reader. The timed modes
// print "placement_ms <milliseconds>" for the timed part alone.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands/game/file_verify.hpp"
#include "commands/install/blob_cache.hpp"
#include "commands/install/download.hpp"
#include "commands/install/manifest.hpp"
#include "commands/install/placement.hpp"
#include "commands/install/prune.hpp"
#include "core/app_state.hpp"
#include "core/command_context.hpp"
#include "core/event_sink.hpp"
#include "core/startup.hpp"
#include "platform/files.hpp"
#include "support/quiet_desktop.hpp"

using namespace corvesta;
using namespace corvesta::install;

namespace {

// Placement, pruning and the record, as the launch's verify stage runs them: the record read once,
// for both.
bool install_into(AppState& st, const fs::path& game, const fs::path& blobs, const CheckedBuild& build) {
    fs::path record = game.parent_path() / std::string(kAppliedManifestName);
    auto old = read_applied_manifest_at(record);
    if (!old) {
        std::fprintf(stderr, "%s\n", old.error().display().c_str());
        return false;
    }
    auto folder = GameFolder::at(game, "bench");
    auto sync = sync_into_game_dir(st, folder, blobs, build, &*old);
    if (!sync) {
        std::fprintf(stderr, "%s\n", sync.error().display().c_str());
        return false;
    }
    auto pruned = prune_game_dir(folder, build, old->files);
    return pruned.kept_stale_paths.empty();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

class NoEvents : public EventSink {
  public:
    void emit(std::string_view, const ojson&) override {}
};

// The download stage as a launch runs it once the manifest is read: sweep, plan, and on a warm
// cache nothing fetched (timed); with `game` given, what it fetched is then placed there (timed
// alone).
int stage(const CheckedBuild& build, const fs::path* game) {
    AppState st;
    NoEvents events;
    test::QuietDesktop desktop;
    CommandContext ctx{st, events, desktop};
    auto cancel = CancelScope::own(st.get<LaunchCancelState>());
    auto t0 = std::chrono::steady_clock::now();
    auto r = download_build_files(ctx, cancel, build);
    double ms = ms_since(t0);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    if (game) {
        auto blobs = blob_cache_dir(st);
        if (!blobs) {
            std::fprintf(stderr, "%s\n", blobs.error().c_str());
            return 1;
        }
        t0 = std::chrono::steady_clock::now();
        bool ok = install_into(st, *game, *blobs, build);
        std::printf("placement_ms %.3f\n", ms_since(t0));
        return ok ? 0 : 1;
    }
    std::printf("placement_ms %.3f\n", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the launcher starts, before any thread.
    raise_open_files_limit();
    reserve_descriptor_table();
    std::string mode = argc == 5 ? argv[1] : "";
    if (mode != "place" && mode != "checked" && mode != "again" && mode != "verify" && mode != "stage" &&
        mode != "fetched") {
        std::fprintf(stderr,
                     "usage: bench-install place|checked|again|verify|stage|fetched GAME_DIR BLOB_DIR "
                     "MANIFEST_JSON\n");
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
    // Checked once, as a launch checks it before the download; no timed part repeats it.
    BuildRuntime runtime;
    runtime.java_major = 17;
    auto build = CheckedBuild::check(std::move(runtime), std::move(*manifest));
    if (!build) {
        std::fprintf(stderr, "%s\n", build.error().display().c_str());
        return 1;
    }
    if (mode == "verify") {
        auto sum = game::verify_game_files(game, blobs, build->files());
        return sum.hashed > 0 && sum.removed == 0 && sum.failed == 0 ? 0 : 1;
    }
    if (mode == "stage") return stage(*build, nullptr);
    if (mode == "fetched") return stage(*build, &game);
    AppState st;
    if (mode == "place") {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = install_into(st, game, blobs, *build);
        std::printf("placement_ms %.3f\n", ms_since(t0));
        return ok ? 0 : 1;
    }
    fs::path first = mode == "again" ? game : game.parent_path().parent_path() / "scratch" / ".minecraft";
    if (!install_into(st, first, blobs, *build)) return 1;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = install_into(st, game, blobs, *build);
    double ms = ms_since(t0);
    std::printf("placement_ms %.3f\n", ms);
    if (mode == "checked") {
        std::error_code ec;
        fs::remove_all(first.parent_path(), ec);
    }
    return ok ? 0 : 1;
}
