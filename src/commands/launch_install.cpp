/*
 * Opens a launch and closes it again: begin_launch refuses while an update is required, waits for
 * the busy lock, marks the launch active and hands back a LaunchRun that owns the lock and the
 * progress. Destroying that LaunchRun ends the launch, so the caller must hold it for as long as
 * the launch runs. The stage helpers move the shared progress on between fixed bounds.
 */
#include "commands/launch_install.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/launch_state.hpp"
#include "shared_state.hpp"

namespace corvesta::launch {

std::string jre_choice_debug(const JreChoice& c) {
    switch (c.kind) {
        case JreChoiceKind::Bundled:
            return "Bundled";
        case JreChoiceKind::SystemAuto:
            return "SystemAuto";
        case JreChoiceKind::SystemPath:
            break;
    }
    std::string quoted = json(c.path).dump();
    return fmt::format("SystemPath {{ path: {} }}", quoted);
}

// The three jre stages share their bounds, each starting where the one before ends, so calling
// them in order leaves no gap.
void progress_stage_jre_choice(AppState& st) {
    install::progress_stage(st, "jre", stage::kJreFrom, stage::kJreNatives);
}
void progress_stage_jre_natives(AppState& st) {
    install::progress_stage(st, "jre", stage::kJreNatives, stage::kJreAfterNatives);
}
void progress_stage_jre_after_natives(AppState& st) {
    install::progress_stage(st, "jre", stage::kJreAfterNatives, stage::kJreTo);
}
void progress_stage_launch(AppState& st) {
    install::progress_stage(st, "launch", stage::kLaunchFrom, stage::kLaunchTo);
}

LaunchRun::LaunchRun(AppState& st, std::unique_lock<std::timed_mutex> busy, uint64_t generation)
    : state_(st), busy_(std::move(busy)), generation_(generation) {}

// The active flag is cleared while the lock is still held: after the unlock a waiting launch may
// already have set it for itself, and clearing it then would hide that launch.
LaunchRun::~LaunchRun() {
    progress_.end();
    state_.get<LaunchCancelState>().launch_active.exchange(false);
    if (busy_.owns_lock()) busy_.unlock();
}

namespace {

inline constexpr auto kBusyWait = std::chrono::seconds(15);

}  // namespace

LaunchExpected<std::unique_ptr<LaunchRun>> begin_launch(CommandContext& ctx, const LaunchRequest& req) {
    if (ctx.state.get<UpdateRequired>().required.load())
        return launch_fail(
            LaunchError::message("Сначала обновите лаунчер — запуск новых сборок закрыт до обновления"));
    // The variables that must not reach the game were removed from this process at start-up;
    // the spawn leaves them out of the game's environment again (changing the own environment
    // while other threads run is not safe).
    auto& cancel = ctx.state.get<LaunchCancelState>();
    // Drawn before the wait, but stored as current_generation only under the lock, so a request
    // still waiting does not replace the number of the running launch there.
    uint64_t generation = take_generation(cancel);
    auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    std::unique_lock busy(launch_busy_lock(ctx.state), std::defer_lock);
    // The extra try_lock catches a lock that was released just as the deadline passed.
    if (!busy.try_lock_until(deadline) && !busy.try_lock())
        return launch_fail(LaunchError::message(
            "Уже идёт другая установка или запуск — прервите её или дождитесь завершения"));
    cancel.launch_active.exchange(true);
    cancel.current_generation.exchange(generation);
    std::unique_ptr<LaunchRun> run(new LaunchRun(ctx.state, std::move(busy), generation));
    // A cancel may have come during the wait. The run exists by now, so returning here also clears
    // the flag and frees the lock.
    if (is_launch_cancelled(cancel)) return launch_fail(LaunchError::cancelled());
    run->progress_ = install::progress_begin(ctx.state, ctx.events);
    if (req.version_label && !req.version_label->empty())
        launch_log(ctx.events, "info", fmt::format("Старт: {} (версия {})", req.slug, *req.version_label));
    else
        launch_log(ctx.events, "info", fmt::format("Старт: {}", req.slug));
    install::progress_stage(ctx.state, "manifest", stage::kManifestFrom, stage::kManifestTo);
    return run;
}

LaunchExpected<InstallOutcome> run_install_stretch(CommandContext&, const LaunchRequest&, LaunchRun&) {
    return launch_fail(LaunchError::message("установка ещё не готова"));
}

}  // namespace corvesta::launch
