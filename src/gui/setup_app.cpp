#include "gui/setup_app.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/game/jvm_error_file.hpp"
#include "commands/launch/argument_file.hpp"
#include "commands/menu_engine/cache.hpp"
#include "commands/update/housekeeping.hpp"
#include "core/app_config.hpp"
#include "core/data_dir.hpp"
#include "core/embedded_assets.hpp"
#include "core/launcher_log.hpp"
#include "core/setup.hpp"
#include "core/startup_options.hpp"
#include "gui/c_edge.hpp"
#include "gui/notifications.hpp"
#include "gui/shell.hpp"
#include "gui/tray.hpp"

namespace corvesta::gui {

namespace {

void shape_uninstall_window(Shell& shell) {
    if (!shell.window || !shell.window->alive()) return;
    MainWindow& w = *shell.window;
    w.set_min_size(720, 768);
    w.resize(720, 768);
    w.set_resizable(false);
    w.set_title(std::string(kProductName) + " — Удаление");
    w.centre();
}

void create_tray(Shell& shell) {
    Shell* s = &shell;
    auto tray = Tray::create(assets::default_window_icon(), {
                                                                .open = [s] { s->show_main_window(); },
                                                                .quit = [s] { s->quit(); },
                                                            });
    if (!tray) {
        eprintln(fmt::format("[tray] не удалось создать иконку в трее: {}", tray.error()));
        return;
    }
    notifications::set_icon_path((*tray)->icon_path());
    shell.tray = std::move(*tray);
    shell.tray_present.store(true);
}

void tray_when_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* shell = static_cast<Shell*>(data);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(c_edge<tray_when_loaded>), data);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer s) -> gboolean {
            c_edge<create_tray>(*static_cast<Shell*>(s));
            return G_SOURCE_REMOVE;
        },
        shell, nullptr);
}

// The tray's library and its host checks (a round trip to the X server) take tens of
// milliseconds of the main loop: they wait until the interface has loaded, so that they do not
// hold its first frames back.
void create_tray_after_load(Shell& shell) {
    WebKitWebView* view = shell.window && shell.window->alive() ? shell.window->webview() : nullptr;
    if (!view) {
        create_tray(shell);
        return;
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(c_edge<tray_when_loaded>), &shell);
}

}  // namespace

void setup_app(Shell& shell) {
    setup_started().exchange(true);
    const bool uninstall = shell.uninstall_mode;
    const bool handed_over = std::getenv("CORVESTA_BOOT_OK") != nullptr;
    if (uninstall) shape_uninstall_window(shell);
    setup::remember_override_location(shell.state);
    if (!uninstall) setup::migrate_storage(shell.state);
    setup::repoint_launcher_log(shell.state);
    if (!uninstall) update::update_housekeeping(kAppVersion);
    if (!uninstall) menu_engine::start_uihost_cache_cleanup(shell.state);
    // A launcher that ended before its game read the argument file left the tokens in it.
    if (!uninstall) launch::remove_ended_argument_files_at_start();
    // A game that outlived its launcher may have crashed meanwhile, into a raw error file.
    if (!uninstall)
        if (auto data = resolve_data_dir(true)) game::place_ended_jvm_error_files_at_start(*data);
    if (!uninstall) create_tray_after_load(shell);
    setup::acknowledge_boot_ok();
    if (handed_over && !uninstall) {
        update::adopt_current_after_hand_over();
        update::adopt_image_after_hand_over();
    }
}

}  // namespace corvesta::gui
