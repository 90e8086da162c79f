// The tray commands: minimize to the tray instead of the taskbar, whether there is a tray icon,
// the update tooltip and notification, the tooltip put back; any thread.
#include <fmt/format.h>

#include "core/command_table.hpp"
#include "core/shared_state.hpp"

namespace corvesta::desktop {

namespace {

Result<json> set_minimize_to_tray(const Args& a, CommandContext& ctx) {
    bool enabled = CV_TRY(a.boolean("enabled"));
    ctx.state.get<MinimizeToTray>().enabled.store(enabled);
    return nullptr;
}

Result<json> notify_update_available(const Args& a, CommandContext& ctx) {
    std::string version = CV_TRY(a.text("version"));
    if (ctx.desktop.has_tray())
        ctx.desktop.set_tray_tooltip(fmt::format("Corvesta Launcher — доступно обновление {}", version));
    ctx.desktop.notify(
        "Corvesta — есть обновление",
        fmt::format("Версия {} скачивается в фоне. Поставим при следующем запуске лаунчера — или "
                    "откройте его и нажмите «Установить». Запуск игры до обновления недоступен.",
                    version));
    return nullptr;
}

// `tray_present`: whether the tray icon was made, so that the settings screen can say what the
// window's close button does here.
Result<json> tray_present(const Args&, CommandContext& ctx) {
    return ctx.desktop.has_tray();
}

Result<json> reset_tray_tooltip(const Args&, CommandContext& ctx) {
    if (ctx.desktop.has_tray()) ctx.desktop.set_tray_tooltip("Corvesta Launcher");
    return nullptr;
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(tray) {
    using namespace corvesta::desktop;
    t.add("set_minimize_to_tray", CommandMode::Sync, desktop::set_minimize_to_tray);
    t.add("notify_update_available", CommandMode::Sync, desktop::notify_update_available);
    t.add("reset_tray_tooltip", CommandMode::Sync, desktop::reset_tray_tooltip);
    t.add("tray_present", CommandMode::Sync, desktop::tray_present);
}
