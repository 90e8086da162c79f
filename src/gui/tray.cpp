/*
 * Puts a status icon with a small menu on the desktop through an indicator library found at run
 * time. `Tray::create` first checks what can be missing (icon, library, tray host), then writes
 * the icon file, builds the menu and makes the indicator visible as its last step. Menu clicks
 * arrive in `on_item`, which picks the handler by widget name. The signal handlers hold the Tray's
 * address, so the object must stay alive as long as its menu can be clicked.
 */
#include "gui/tray.hpp"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <filesystem>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "gui/c_edge.hpp"
#include "platform/files.hpp"
#include "platform/xdg.hpp"

namespace corvesta::gui {

namespace {

constexpr const char* kIndicatorId = "corvesta";
constexpr const char* kIconName = "corvesta-launcher-tray";
// The library's headers are not included, so its enum values are given as the plain ints that
// `indicator_new` and `set_status` take.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Asks over a short-lived private connection and blocks for the answer. An unreachable bus or a
// failed query counts as no watcher.
bool watcher_on_bus() {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!bus) {
        dbus_error_free(&err);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    bool has = dbus_bus_name_has_owner(bus, "org.kde.StatusNotifierWatcher", &err);
    if (dbus_error_is_set(&err)) dbus_error_free(&err);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return has;
}

// An XEmbed tray host owns an X selection named after its screen, so an owner of 0 means there is
// no host. On a display that is not X11, such as Wayland, the answer is false.
bool xembed_tray_on_display() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    // libX11 is already loaded by GDK; its symbols are looked up rather than linked.
    using InternAtom = unsigned long (*)(Display*, const char*, int);
    using GetOwner = unsigned long (*)(Display*, unsigned long);
    auto intern = reinterpret_cast<InternAtom>(dlsym(RTLD_DEFAULT, "XInternAtom"));
    auto owner = reinterpret_cast<GetOwner>(dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
    if (!intern || !owner) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
    std::string sel = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
    return owner(x, intern(x, sel.c_str(), 0)) != 0;
#else
    return false;
#endif
}

// Whether some tray host can show an icon: a StatusNotifier watcher on the session bus or an
// XEmbed system tray on the X display.
bool tray_host_available() {
    // The X display is asked just when the bus has no watcher.
    return watcher_on_bus() || xembed_tray_on_display();
}

}  // namespace

// The library's entry points, filled by `load`. Nothing here may be called until `load` has
// succeeded, and `set_secondary_activate_target` may be null even then.
struct Tray::Api {
    void* lib = nullptr;
    void* (*indicator_new)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
    void (*set_icon_theme_path)(void*, const char*) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;
    void (*set_secondary_activate_target)(void*, GtkWidget*) = nullptr;

    Result<void> load() {
        // Both libraries export the same `app_indicator_` names, so the first that opens serves.
        // If neither does, `dlerror` describes the last attempt.
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (lib) break;
        }
        if (!lib) return std::unexpected(fmt::format("библиотека AppIndicator не найдена: {}", dlerror()));
        auto sym = [&](const char* n) { return dlsym(lib, n); };
        indicator_new = reinterpret_cast<decltype(indicator_new)>(sym("app_indicator_new"));
        set_status = reinterpret_cast<decltype(set_status)>(sym("app_indicator_set_status"));
        set_menu = reinterpret_cast<decltype(set_menu)>(sym("app_indicator_set_menu"));
        set_icon_full = reinterpret_cast<decltype(set_icon_full)>(sym("app_indicator_set_icon_full"));
        set_icon_theme_path =
            reinterpret_cast<decltype(set_icon_theme_path)>(sym("app_indicator_set_icon_theme_path"));
        set_title = reinterpret_cast<decltype(set_title)>(sym("app_indicator_set_title"));
        set_secondary_activate_target = reinterpret_cast<decltype(set_secondary_activate_target)>(
            sym("app_indicator_set_secondary_activate_target"));
        // The secondary activate target is left out of this test: without it the tray works and
        // loses just the middle click.
        if (!indicator_new || !set_status || !set_menu || !set_icon_full || !set_icon_theme_path ||
            !set_title)
            return std::unexpected(std::string("в библиотеке AppIndicator нет нужных функций"));
        return {};
    }
};

namespace {

// The indicator takes icons by name from a folder; the default icon is written there as PNG.
Result<std::string> write_icon(const assets::IconImage& icon) {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / std::string(kAppIdentifier);
    if (auto made = files::make_dirs(dir); !made)
        return std::unexpected(
            fmt::format("папка для иконки недоступна: {}", std::system_category().message(made.error())));
    std::string path = (dir / (std::string(kIconName) + ".png")).string();
    // The pixbuf borrows the pixels without copying, so `icon` must outlive it. Rows are packed at
    // four bytes a pixel: a width of 32 makes a stride of 128 bytes, and `rgba` must hold `height`
    // such rows.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                             icon.height, icon.width * 4, nullptr, nullptr);
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        std::string t = err ? err->message : "неизвестная ошибка";
        if (err) g_error_free(err);
        return std::unexpected(fmt::format("иконка не записана: {}", t));
    }
    return path;
}

}  // namespace

void Tray::on_item(GtkMenuItem* item, void* self) {
    auto* tray = static_cast<Tray*>(self);
    // The widget names set in `create` serve as ids, so the visible labels can change freely. An
    // empty handler makes the click do nothing.
    std::string id = gtk_widget_get_name(GTK_WIDGET(item));
    if (id == "open" && tray->handlers_.open)
        tray->handlers_.open();
    else if (id == "quit" && tray->handlers_.quit)
        tray->handlers_.quit();
}

Result<std::unique_ptr<Tray>> Tray::create(const assets::IconImage& icon, Handlers handlers) {
    if (icon.width <= 0 || icon.rgba.empty())
        return std::unexpected(std::string("иконка приложения не найдена"));
    // Any early return from here on destroys the half-built Tray, whose destructor copes with a
    // null indicator and menu.
    std::unique_ptr<Tray> t(new Tray());
    t->api_ = std::make_unique<Api>();
    CV_TRY_VOID(t->api_->load());
    if (!tray_host_available())
        return std::unexpected(
            std::string("область уведомлений недоступна (нет StatusNotifierWatcher и системного трея)"));
    // Written after the library and host checks, so a desktop that cannot show the icon gets no
    // file.
    t->icon_path_ = CV_TRY(write_icon(icon));
    t->icon_name_ = kIconName;
    t->handlers_ = std::move(handlers);

    t->menu_ = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes it ours, to be dropped in the
    // destructor.
    g_object_ref_sink(t->menu_);
    GtkWidget* open = gtk_menu_item_new_with_label("Открыть Corvesta");
    GtkWidget* quit = gtk_menu_item_new_with_label("Выход");
    gtk_widget_set_name(open, "open");
    gtk_widget_set_name(quit, "quit");
    // The address stays valid when the unique_ptr is returned, as the Tray itself does not move.
    g_signal_connect(open, "activate", G_CALLBACK((c_edge<&Tray::on_item>)), t.get());
    g_signal_connect(quit, "activate", G_CALLBACK((c_edge<&Tray::on_item>)), t.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu_), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu_), quit);
    gtk_widget_show_all(t->menu_);

    Api& a = *t->api_;
    t->indicator_ = a.indicator_new(kIndicatorId, kIconName, kCategoryApplicationStatus);
    if (!t->indicator_) return std::unexpected(std::string("индикатор не создан"));
    // The indicator looks the icon up by name in this folder, so the file's stem and `kIconName`
    // must stay equal.
    std::string dir = std::filesystem::path(t->icon_path_).parent_path().string();
    a.set_icon_theme_path(t->indicator_, dir.c_str());
    a.set_menu(t->indicator_, GTK_MENU(t->menu_));
    // A left click always opens the indicator's menu; the middle click opens the window directly.
    if (a.set_secondary_activate_target) a.set_secondary_activate_target(t->indicator_, open);
    // Has to follow the creation of `indicator_`; before that `set_tooltip` would store the text
    // and pass nothing on.
    t->set_tooltip(std::string(kProductName));
    // A new indicator starts out passive, that is hidden. Activating it last makes it appear with
    // icon, menu and title already in place.
    a.set_status(t->indicator_, kStatusActive);
    return t;
}

void Tray::set_tooltip(const std::string& text) {
    // Stored before the check, so `tooltip()` answers the latest text even without an indicator.
    tooltip_ = text;
    if (!indicator_) return;
    api_->set_title(indicator_, text.c_str());
    // The description can be set just together with an icon, so the same icon name is passed
    // again.
    api_->set_icon_full(indicator_, icon_name_.c_str(), text.c_str());
}

Tray::~Tray() {
    // The indicator goes first, while the menu it refers to is still held here.
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    // The library stays loaded: GTK may still hold its types.
}

}  // namespace corvesta::gui
