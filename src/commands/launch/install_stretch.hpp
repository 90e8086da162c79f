// The start of a launch (refusals, busy lock, progress run) and its install stretch: build
// record, manifest, the file check the game asked for, download, placement, pruning and the new
// applied record. Task runtime (the launch's task); the blocking parts run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/catalog/instances.hpp"
#include "commands/install/build_runtime.hpp"
#include "commands/install/checked_build.hpp"
#include "commands/install/manifest.hpp"
#include "commands/install/placement.hpp"
#include "commands/install/progress.hpp"
#include "commands/menu_engine/channel.hpp"
#include "commands/menu_engine/package.hpp"
#include "core/command_context.hpp"
#include "core/launch_error.hpp"
#include "core/launch_state.hpp"
#include "core/launcher_log.hpp"
#include "platform/runtime.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

// The player a launch runs for.
struct LaunchPlayer {
    std::string access_token;
    std::string username;
    std::string uuid;
    std::optional<std::string> user_type;
    std::optional<std::string> xuid;
};

enum class JreChoiceKind { Bundled, SystemAuto, SystemPath };

// Where the game's Java comes from; `path` is used by SystemPath only.
struct JreChoice {
    JreChoiceKind kind = JreChoiceKind::Bundled;
    std::string path;
};

// The values of one launch_v2 call.
struct LaunchRequest {
    catalog::BuildSlug slug;
    std::optional<std::string> version_label;
    std::string bearer;
    LaunchPlayer player;
    std::optional<JreChoice> jre_choice;  // none counts as Bundled
    std::optional<uint32_t> ram_mb;
    std::optional<bool> fullscreen;
    std::optional<std::string> auto_join_server;
};

// The progress plan of a launch: the stage rows the stretches set.
namespace stage {
inline constexpr float kManifestFrom = 0, kManifestTo = 8;
inline constexpr float kModsFrom = 8, kModsTo = 62;
inline constexpr float kVerifyFrom = 62, kVerifyMid = 74, kVerifyTo = 76;
inline constexpr float kJreFrom = 76, kJreNatives = 85.92f, kJreAfterNatives = 89.12f, kJreTo = 92;
inline constexpr float kLaunchFrom = 92, kLaunchTo = 99;
}  // namespace stage

// "jre" 76–85.92, before the Java choice.
void progress_stage_jre_choice(AppState& st);
// "jre" 85.92–89.12, before the natives.
void progress_stage_jre_natives(AppState& st);
// "jre" 89.12–92, after the natives.
void progress_stage_jre_after_natives(AppState& st);
// "launch" 92–99, after "Запускаем игру".
void progress_stage_launch(AppState& st);

// One launch's hold on the shared state, from the busy lock to the end of `launch_build`.
// Dropping it (the answer, any error, a cancel) ends the progress run, clears `launch_active`
// and releases the busy lock, in that order.
class LaunchRun {
  public:
    LaunchRun(const LaunchRun&) = delete;
    LaunchRun& operator=(const LaunchRun&) = delete;
    ~LaunchRun();

    uint64_t generation() const { return generation_; }
    install::ProgressRun& progress() { return progress_; }

  private:
    friend LaunchExpected<std::unique_ptr<LaunchRun>> begin_launch(CommandContext& ctx,
                                                                   const LaunchRequest& req);
    LaunchRun(AppState& st, std::unique_lock<std::timed_mutex> busy, uint64_t generation);

    AppState& state_;
    std::unique_lock<std::timed_mutex> busy_;
    uint64_t generation_ = 0;
    install::ProgressRun progress_;
};

// "Сначала обновите лаунчер…" while an update is required.
LaunchStatus check_update_gate(AppState& st);
// The busy lock, waited for at most 15 s; then the busy refusal.
LaunchExpected<std::unique_lock<std::timed_mutex>> wait_busy_lock(AppState& st);

// The start: the update gate, the environment scrub, a generation, at most 15 s of waiting for
// the busy lock, the cancel test, the progress run, the start line and the "manifest" stage.
LaunchExpected<std::unique_ptr<LaunchRun>> begin_launch(CommandContext& ctx, const LaunchRequest& req);

// What the install stretch hands to the later stretches.
struct InstallOutcome {
    explicit InstallOutcome(install::CheckedBuild checked) : build(std::move(checked)) {}

    // The build record, its manifest and the platform key whose Java runtime the game uses.
    install::CheckedBuild build;
    fs::path game_dir;
    // The files this run placed or adopted (relative path → sha256Hex).
    std::map<std::string, std::string> applied;
    bool menu_engine_unavailable = false;
    // An optional menu-engine file was not fetched, or its placement failed.
    bool menu_engine_undelivered = false;
    // What pruning could not remove or read.
    std::vector<std::string> kept_stale_paths;
    uint32_t removed = 0;
};

// What the menu-engine delivery reads of the build record.
menu_engine::UihostBuild uihost_build_of(const install::BuildRuntime& runtime, std::string_view slug);

// The menu-engine delivery's wiring for a launch: "[b1]" log lines, failure reports, the
// launch's cancel.
menu_engine::UihostDeps launch_uihost_deps(CommandContext& ctx);

// Places the build into its game folder. A placement that found a blob changed since it was
// cached (a placed file the player edited in place shares it) has removed that blob: it is
// fetched again and the build placed once more, so this launch goes on instead of the next one.
// `previous`: the folder's record as the caller read it, if it did.
LaunchExpected<install::SyncOutcome> place_build(CommandContext& ctx, const CancelScope& cancel,
                                                 const install::CheckedBuild& build,
                                                 const install::GameFolder& folder,
                                                 const install::AppliedManifest* previous = nullptr);

// The install stages; `run` is the launch's hold from `begin_launch`.
LaunchExpected<InstallOutcome> run_install_stretch(CommandContext& ctx, const LaunchRequest& req,
                                                   LaunchRun& run);

}  // namespace corvesta::launch
