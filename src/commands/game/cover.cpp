/*
 * Covers the screen with the launcher window while the game starts, and puts the window back
 * afterwards. Covering saves the window's geometry and flags in `CoverState` before changing
 * anything; releasing takes them out and applies them. `serial` keeps whole covers and releases
 * from interleaving, while `m` guards just the saved fields. A filled `saved_on_top` is what marks
 * the cover as active.
 */
#include "commands/game/cover.hpp"

#include <fmt/format.h>

#include "commands/desktop/window.hpp"
#include "commands/game/run_state.hpp"
#include "commands/game/state_records.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"

namespace corvesta::game {

namespace {

constexpr int32_t kPrimaryOffset = 40;

// Why the game does not want a cover now; none when it does.
std::optional<const char*> cover_refusal(AppState& state) {
    auto m = game_monitor(state);
    // A missing or stopping monitor, or one for another pid, counts as no running game. Both pids
    // are widened so that the comparison does not depend on their integer types.
    if (!m || m->stop.load() || int64_t(m->pid) != int64_t(state.get<RunningGame>().pid.load()))
        return "not-running";
    if (m->ready.load()) return "ready";
    if (m->fullscreen) return "fullscreen";
    return std::nullopt;
}

json cover_answer(bool covered, std::optional<const char*> reason) {
    json j = json::object();
    j["covered"] = covered;
    j["reason"] = reason ? json(*reason) : json(nullptr);
    return j;
}

// Caller holds CoverState::serial.
Status release_cover_serialised(const CommandContext& app) {
    auto& cs = app.state.get<CoverState>();
    std::optional<bool> on_top;
    WindowPoint position;
    WindowSize size;
    bool maximized = false;
    {
        std::lock_guard lk(cs.m);
        on_top = cs.saved_on_top;
        position = cs.saved_position;
        size = cs.saved_size;
        maximized = cs.saved_maximized;
        // The mark is cleared before any window work, so a second release does nothing and
        // succeeds. This holds even if a step below fails: the saved values are used once and not
        // retried.
        cs.saved_on_top.reset();
    }
    if (!on_top) return {};
    Desktop& d = app.desktop;
    if (!d.has_main_window()) return fail(std::string(desktop::kNoWindowText));
    // Every step is tried; the first failure is the one reported.
    std::optional<std::string> first;
    auto note = [&](Status st) {
        if (!st && !first) first = st.error();
    };
    // Full screen is left before size and position are set, because the saved values belong to the
    // window outside it. Maximising comes last, so that the later steps do not disturb it.
    note(d.window_set_always_on_top(*on_top));
    note(d.window_set_fullscreen(false));
    note(d.window_set_inner_size(size));
    note(d.window_set_outer_position(position));
    if (maximized) note(d.window_maximize());
    if (first) return fail(fmt::format("окно вернулось не полностью: {}", *first));
    return {};
}

// Covering, with CoverState::serial held.
Result<json> cover_serialised(CommandContext& ctx) {
    auto& cs = ctx.state.get<CoverState>();
    // An active cover is not saved again; that would replace the original geometry with that of
    // the full-screen window.
    if (cover_active(ctx.state)) return cover_answer(true, std::nullopt);
    if (auto reason = cover_refusal(ctx.state)) return cover_answer(false, reason);
    Desktop& d = ctx.desktop;
    if (!d.has_main_window()) return fail(std::string(desktop::kNoWindowText));

    // A window failure is logged and answered as "not covered" with reason "window", not as a
    // command error. The release undoes the steps done so far, and does nothing if the state was
    // not saved yet.
    auto failed = [&](const std::string& why) -> Result<json> {
        log_both(fmt::format("[l31] экран не накрылся: {}", why));
        (void)release_cover_serialised(ctx);
        return cover_answer(false, "window");
    };

    auto position = d.window_outer_position();
    if (!position) return failed(position.error());
    auto size = d.window_inner_size();
    if (!size) return failed(size.error());
    bool maximized = d.window_is_maximized().value_or(false);
    bool on_top = d.window_is_always_on_top().value_or(false);
    {
        // Saved before the first change to the window, so that each later failure can be rolled
        // back.
        std::lock_guard lk(cs.m);
        cs.saved_position = *position;
        cs.saved_size = *size;
        cs.saved_maximized = maximized;
        cs.saved_on_top = on_top;
    }

    (void)d.window_unminimize();
    if (auto st = d.window_show(); !st) return failed(st.error());
    if (maximized)
        if (auto st = d.window_unmaximize(); !st) return failed(st.error());

    // Full screen happens on the monitor the window is on: bring it to the primary one first.
    auto primary = d.primary_monitor_position();
    auto current = d.current_monitor_position();
    // A failed query skips the move. A current monitor that is reported as none counts as
    // different from the primary one.
    if (primary && current && *primary && (!*current || **current != **primary)) {
        // The offset puts the window's corner inside the primary monitor: a monitor at (1920, 0)
        // gives (1960, 40).
        WindowPoint to{(*primary)->x + kPrimaryOffset, (*primary)->y + kPrimaryOffset};
        if (auto st = d.window_set_outer_position(to); !st) return failed(st.error());
    }

    if (auto st = d.window_set_fullscreen(true); !st) return failed(st.error());
    if (auto st = d.window_set_always_on_top(true); !st) return failed(st.error());
    (void)d.window_focus();

    // The game can exit while the window is being changed, so the check is repeated and the cover
    // undone. "ready" or "fullscreen" at this point leave the cover in place.
    if (auto reason = cover_refusal(ctx.state); reason && std::string_view(*reason) == "not-running") {
        if (auto st = release_cover_serialised(ctx); !st)
            log_both(
                fmt::format("[l31] игра вышла, пока экран накрывался; окно не вернулось: {}", st.error()));
        return cover_answer(false, "not-running");
    }
    return cover_answer(true, std::nullopt);
}

}  // namespace

bool cover_active(AppState& state) {
    auto& cs = state.get<CoverState>();
    // Takes `m` and not `serial`, because `cover_serialised` calls this with `serial` already
    // held.
    std::lock_guard lk(cs.m);
    return cs.saved_on_top.has_value();
}

Status release_cover(const CommandContext& app) {
    auto& cs = app.state.get<CoverState>();
    // Code that already holds `serial` must call `release_cover_serialised` directly, or it would
    // wait on itself.
    std::lock_guard serial(cs.serial);
    return release_cover_serialised(app);
}

Result<json> l31_cover(const Args& a, CommandContext& ctx) {
    bool on = CV_TRY(a.boolean("on"));
    if (on) {
        std::lock_guard serial(ctx.state.get<CoverState>().serial);
        return cover_serialised(ctx);
    }
    // The result is kept and checked later, so the window leaves the screen even when its
    // restoring failed. If both fail, the dismissal's error is the one returned.
    Status released = release_cover(ctx);
    CV_TRY_VOID(desktop::dismiss_main_window(ctx));
    CV_TRY_VOID(released);
    return cover_answer(false, std::nullopt);
}

Result<json> l31_release(const Args&, CommandContext& ctx) {
    // A failed release ends the command here, before the window is shown. With no active cover it
    // succeeds, so the command also just brings the window forward.
    CV_TRY_VOID(release_cover(ctx));
    Desktop& d = ctx.desktop;
    if (!d.has_main_window()) return fail(std::string(desktop::kNoWindowText));
    (void)d.window_unminimize();
    if (auto st = d.window_show(); !st) return fail(fmt::format("не удалось показать окно: {}", st.error()));
    (void)d.window_focus();
    return nullptr;
}

Result<json> game_window_visible(const Args&, CommandContext&) {
    return false;
}

}  // namespace corvesta::game

CV_COMMAND_FAMILY(cover) {
    using namespace corvesta::game;
    t.add("l31_cover", CommandMode::Task, l31_cover);
    t.add("l31_release", CommandMode::Task, l31_release);
    t.add("game_window_visible", CommandMode::Sync, game_window_visible);
}
