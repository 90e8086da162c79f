/*
 * Takes the launcher window off the screen and brings it back. Going away has two routes, hiding
 * to the tray or minimising, chosen by the tray icon and the shared `MinimizeToTray` flag. Coming
 * back undoes either one, since it unminimises and then shows.
 */
#include "commands/desktop/window.hpp"

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "core/shared_state.hpp"

namespace corvesta::desktop {

Status dismiss_main_window(CommandContext& ctx) {
    Desktop& d = ctx.desktop;
    if (!d.has_main_window()) return fail(std::string(kNoWindowText));
    if (d.has_tray() && ctx.state.get<MinimizeToTray>().enabled.load()) {
        if (auto st = d.window_hide(); !st)
            return fail(fmt::format("не удалось скрыть окно: {}", st.error()));
        return {};
    }
    if (auto st = d.window_minimize(); !st)
        return fail(fmt::format("не удалось свернуть окно: {}", st.error()));
    // A successful call is not taken as proof. The state is read back, and a state that cannot be
    // read counts as not minimised, so the caller gets an error.
    auto minimized = d.window_is_minimized();
    if (minimized && *minimized) return {};
    return fail("окно не свернулось — включите «Сворачивать в трей», чтобы лаунчер уходил с экрана");
}

namespace {

Result<json> dismiss_launcher_window(const Args&, CommandContext& ctx) {
    CV_TRY_VOID(dismiss_main_window(ctx));
    return nullptr;
}

Result<json> restore_launcher_window(const Args& a, CommandContext& ctx) {
    bool crashed = CV_TRY(a.boolean("crashed"));
    Desktop& d = ctx.desktop;
    if (!d.has_main_window()) return fail(std::string(kNoWindowText));
    // A question that cannot be answered counts so that the window gets restored.
    bool visible = d.window_is_visible().value_or(false);
    if (visible) {
        bool minimized = d.window_is_minimized().value_or(true);
        // A window already on screen is left alone unless the game crashed.
        if (!minimized && !crashed) return nullptr;
    }
    // Focus is read before the window is touched, because the steps below may change it and the
    // attention request depends on the earlier state.
    bool had_focus = d.window_is_focused().value_or(false);
    (void)d.window_unminimize();
    if (auto st = d.window_show(); !st) return fail(fmt::format("не удалось показать окно: {}", st.error()));
    if (crashed) {
        (void)d.window_focus();
        if (!had_focus) (void)d.window_request_attention(true);
    }
    return nullptr;
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(window) {
    using namespace corvesta::desktop;
    t.add("dismiss_launcher_window", CommandMode::Sync, desktop::dismiss_launcher_window);
    t.add("restore_launcher_window", CommandMode::Sync, desktop::restore_launcher_window);
}
