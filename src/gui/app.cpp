#include "gui/app.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "commands/uninstall/uninstaller.hpp"
#include "core/app_config.hpp"
#include "core/launcher_log.hpp"
#include "core/startup_options.hpp"
#include "gui/bridge.hpp"
#include "gui/downloads.hpp"
#include "gui/main_loop.hpp"
#include "gui/setup_app.hpp"
#include "gui/shell.hpp"
#include "gui/single_instance.hpp"
#include "gui/tray.hpp"
#include "gui/webview.hpp"

namespace corvesta::gui {

AppContext generated_context() {
    AppContext c;
    c.assets = &assets::embedded_assets();
    c.icon = &assets::default_window_icon();
    c.ready = c.assets->contains("/index.html");
    return c;
}

namespace {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

GdkPixbuf* icon_pixbuf(const assets::IconImage* icon) {
    if (!icon || icon->width <= 0) return nullptr;
    GBytes* bytes = g_bytes_new_static(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                              icon->width * 4);
    g_bytes_unref(bytes);
    return pb;
}

class GtkApp : public App {
  public:
    int run() override {
        if (!second_) {
            gtk_main();
            mark_loop_ended();
            // The uninstaller's last step: folders that were in use while its window was open.
            if (shell_->uninstall_mode) uninstall::run_exit_cleanup(shell_->state);
        }
        // Detached workers may still run: leave without running static destructors under them.
        std::fflush(nullptr);
        std::_Exit(0);
    }

    bool second_ = false;
    std::unique_ptr<Shell> shell_ = std::make_unique<Shell>();
};

// Takes the single-instance name; false when another launcher holds it, which has then been handed
// this start. Without a session bus the launcher runs on alone.
bool take_single_instance(Shell& shell, SingleInstance::Claim claim) {
    Shell* s = &shell;
    auto single = SingleInstance::acquire(
        std::string(kAppIdentifier), own_arguments(), [s] { s->show_main_window(); }, claim);
    if (!single) {
        eprintln(fmt::format("[single-instance] шина сеанса недоступна, второй запуск не будет замечен: {}",
                             single.error()));
        return true;
    }
    if (single->role == SingleInstance::Role::Second) return false;
    shell.single_instance = std::move(single->service);
    return true;
}

}  // namespace

Result<std::unique_ptr<App>> App::create(AppContext ctx, StartupOptions startup) {
    g_set_prgname(std::string(kPackageName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("не удалось открыть дисплей (GTK)");
    bind_main_thread();
    auto app = std::make_unique<GtkApp>();
    Shell& shell = *app->shell_;
    shell.uninstall_mode = startup.uninstall_mode;
    shell.state.get<StartupOptions>() = std::move(startup);

    // The new version of a self-update takes the name over from the waiting old window once its
    // own window stands: until then a start still reaches the window the player sees.
    const bool successor = !shell.uninstall_mode && std::getenv("CORVESTA_BOOT_OK") != nullptr;
    if (!shell.uninstall_mode && !successor && !take_single_instance(shell, SingleInstance::Claim::Start)) {
        app->second_ = true;
        return std::unique_ptr<App>(std::move(app));
    }

    WebKitWebContext* context = create_web_context();
    handle_downloads(context);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    install_bridge(shell, manager);
    WebKitWebView* view = create_webview(context, manager);
    g_object_unref(manager);
    GdkPixbuf* icon = icon_pixbuf(ctx.icon);
    shell.window = std::make_unique<MainWindow>(view, icon);
    if (icon) g_object_unref(icon);
    Shell* s = &shell;
    shell.window->on_close_request = [s] { return s->refuse_close(); };
    shell.window->on_destroyed = [] { gtk_main_quit(); };
    webkit_web_view_load_uri(view, kStartUri);
    shell.window->show();
    if (successor && !take_single_instance(shell, SingleInstance::Claim::TakeOver)) {
        app->second_ = true;
        return std::unique_ptr<App>(std::move(app));
    }
    setup_app(shell);
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace corvesta::gui
