/*
 * Wraps one undecorated GTK window around a webview, turning GTK signals into callbacks and method
 * calls into GTK requests. window_ is the shared mark of life: the destroy signal clears it, and
 * methods that touch the window check it first. A close goes through on_delete, which asks
 * on_close_request; once let through, on_destroy clears the pointers and calls on_destroyed. Sizes
 * and minimising take effect later, so requested_size_ and iconify_requested_ remember what was
 * asked. resize and centre work in GTK's logical pixels, while position, size, move_to and
 * resize_to convert from or to physical ones.
 */
#include "gui/main_window.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "gui/c_edge.hpp"
#include "gui/main_loop.hpp"
#include "gui/webview.hpp"

namespace corvesta::gui {

namespace {

// How long a minimise request may take to show up in the window's state.
constexpr std::chrono::milliseconds kIconifySettle{800};

// The webview paints nothing until its web process has drawn the page: until then the window
// shows through. It is the theme's deepest colour, never GTK's light default.
void paint_window_dark(GtkWindow* window) {
    GtkCssProvider* css = gtk_css_provider_new();
    // Two hex digits per channel keep the colour at six digits: a channel of 10 becomes 0a. The
    // background image is cleared because a theme's image would be drawn over the colour.
    std::string rule =
        fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; background-image: none; }}",
                    kBackgroundRgb[0], kBackgroundRgb[1], kBackgroundRgb[2]);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // Attached to this window's own style context, so the rule does not reach child widgets. The
    // context takes its own reference, which is why ours can be dropped right after.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The X window's own background too, which the display server fills in when the window is
// mapped, before GTK has drawn anything.
void on_realize(GtkWidget* widget, gpointer) {
    // The GdkWindow exists only from realisation on, so this work hangs on the signal and cannot
    // be done in the constructor.
    GdkWindow* gw = gtk_widget_get_window(widget);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (gw) gdk_window_set_background_rgba(gw, &kBackgroundRgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

MainWindow::MainWindow(WebKitWebView* view, GdkPixbuf* icon) : view_(view) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, std::string(kProductName).c_str());
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    set_min_size(kWindowMinWidth, kWindowMinHeight);
    // The interface draws its own window bar and drag region.
    gtk_window_set_decorated(window_, FALSE);
    if (icon) gtk_window_set_icon(window_, icon);
    paint_window_dark(window_);
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // These four handlers carry this as their data, which lets the destructor disconnect them in
    // one call. The realize handler needs no object and is not part of that.
    g_signal_connect(window_, "delete-event", G_CALLBACK((c_edge<on_delete>)), this);
    g_signal_connect(window_, "destroy", G_CALLBACK((c_edge<on_destroy>)), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK((c_edge<on_focus_in>)), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK((c_edge<on_configure>)), this);
}

MainWindow::~MainWindow() {
    if (window_) {
        // Disconnect first: destroying the widget emits destroy, and on_destroy would then call
        // out from an object that is already ending. Deleting a MainWindow therefore does not
        // report on_destroyed, unlike destroy().
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

// TRUE keeps the window; FALSE lets GTK go on to destroy it, which leads to on_destroy. With no
// on_close_request set, the close is accepted.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // A second request while the first is still deciding (minimising) is dropped.
    if (w->in_close_ || w->settling_) return TRUE;
    // in_close_ covers only the callback's own run. If the callback starts when_iconify_settles,
    // settling_ takes over and keeps dropping requests after this function has returned.
    w->in_close_ = true;
    bool refuse = w->on_close_request ? w->on_close_request() : false;
    w->in_close_ = false;
    return refuse ? TRUE : FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // Cleared before the callback, so alive() already answers false to whatever on_destroyed runs.
    // The webview goes down with its container, so its pointer is dropped too.
    w->window_ = nullptr;
    w->view_ = nullptr;
    if (w->on_destroyed) w->on_destroyed();
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // Gaining the focus withdraws a pending request for attention.
    if (w->window_) gtk_window_set_urgency_hint(w->window_, FALSE);
    return FALSE;
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // Once the asked-for size has arrived, the window's own size is the truth again.
    if (w->requested_size_ && event->configure.width == w->requested_size_->first &&
        event->configure.height == w->requested_size_->second)
        w->requested_size_.reset();
    // FALSE passes the event on: GTK's own handler must still see it to lay out the content at the
    // new size.
    return FALSE;
}

void MainWindow::show() {
    if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
}
void MainWindow::hide() {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}
void MainWindow::iconify() {
    if (!window_) return;
    // Starts the 800 ms that iconify_settle_left() counts down; a repeated call starts them
    // afresh.
    iconify_requested_ = std::chrono::steady_clock::now();
    gtk_window_iconify(window_);
}
void MainWindow::deiconify() {
    if (window_) gtk_window_deiconify(window_);
}
void MainWindow::present() {
    if (window_) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}
void MainWindow::set_title(const std::string& title) {
    if (window_) gtk_window_set_title(window_, title.c_str());
}
void MainWindow::resize(int width, int height) {
    if (!window_) return;
    // The default size as well: a window made non-resizable afterwards keeps this size.
    gtk_window_set_default_size(window_, width, height);
    gtk_window_resize(window_, width, height);
    // The window system applies the new size later; centring before then must use this one.
    requested_size_ = {width, height};
}
void MainWindow::set_min_size(int width, int height) {
    if (!window_) return;
    // Only the minimum-size flag is passed below, so the zeroed remaining fields are ignored and
    // not taken as limits.
    GdkGeometry g{};
    g.min_width = width;
    g.min_height = height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
}
void MainWindow::set_resizable(bool resizable) {
    if (window_) gtk_window_set_resizable(window_, resizable ? TRUE : FALSE);
}

void MainWindow::centre() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // Before realisation there is no GdkWindow to find a monitor by, so the primary one is used. A
    // display may name no primary, hence the fallback to its first monitor; with none at all the
    // window is left where it is.
    GdkMonitor* mon =
        gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(mon, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // A pending size wins over GTK's current one. In a work area of 1920 x 1080 at 0,0, a window
    // just resized to 720 x 768 goes to 600,156; its old 1280 x 800 would have given 320,140.
    if (requested_size_) std::tie(w, h) = *requested_size_;
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

void MainWindow::set_urgency(bool on) {
    if (window_) gtk_window_set_urgency_hint(window_, on ? TRUE : FALSE);
}

void MainWindow::request_close() {
    // GTK delivers the delete-event later from the main loop, so on_close_request has not been
    // asked yet when this returns.
    if (window_) gtk_window_close(window_);
}

void MainWindow::start_dragging() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager takes over the move from here. It is told button 1 and the pointer's
    // place on the screen, so this belongs to a press of the primary button that is still held.
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void MainWindow::toggle_maximize() {
    if (!window_) return;
    if (is_maximized())
        gtk_window_unmaximize(window_);
    else
        gtk_window_maximize(window_);
}

void MainWindow::maximize() {
    if (window_) gtk_window_maximize(window_);
}
void MainWindow::unmaximize() {
    if (window_) gtk_window_unmaximize(window_);
}
void MainWindow::set_fullscreen(bool on) {
    if (!window_) return;
    if (on)
        gtk_window_fullscreen(window_);
    else
        gtk_window_unfullscreen(window_);
}
void MainWindow::set_keep_above(bool on) {
    if (!window_) return;
    keep_above_ = on;
    gtk_window_set_keep_above(window_, on ? TRUE : FALSE);
}

namespace {

// Physical pixels are logical ones times this factor. The floor of 1 also keeps move_to and
// resize_to from dividing by zero.
int scale_of(GtkWindow* w) {
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return s > 0 ? s : 1;
}

// x and y are written only when there is a monitor, so check the result before using them. The
// monitor's own scale applies: a logical origin of 1920,0 at scale 2 gives 3840,0.
bool monitor_origin(GdkMonitor* mon, int& x, int& y) {
    if (!mon) return false;
    GdkRectangle g;
    gdk_monitor_get_geometry(mon, &g);
    int s = gdk_monitor_get_scale_factor(mon);
    if (s <= 0) s = 1;
    x = g.x * s;
    y = g.y * s;
    return true;
}

}  // namespace

void MainWindow::position(int& x, int& y) const {
    x = y = 0;
    if (!window_) return;
    gtk_window_get_position(window_, &x, &y);
    int s = scale_of(window_);
    x *= s;
    y *= s;
}
void MainWindow::size(int& width, int& height) const {
    width = height = 0;
    if (!window_) return;
    gtk_window_get_size(window_, &width, &height);
    int s = scale_of(window_);
    width *= s;
    height *= s;
}
void MainWindow::move_to(int x, int y) {
    if (!window_) return;
    int s = scale_of(window_);
    // Integer division drops the remainder: at scale 2 a target x of 301 is asked for as 150,
    // which corresponds to 300 physical pixels.
    gtk_window_move(window_, x / s, y / s);
}
void MainWindow::resize_to(int width, int height) {
    if (!window_) return;
    int s = scale_of(window_);
    // GTK needs at least 1 in each direction; at scale 2 a width of 1 would otherwise become 0.
    gtk_window_resize(window_, std::max(1, width / s), std::max(1, height / s));
}

bool MainWindow::primary_monitor_origin(int& x, int& y) const {
    if (!window_) return false;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    return monitor_origin(gdk_display_get_primary_monitor(display), x, y);
}
bool MainWindow::current_monitor_origin(int& x, int& y) const {
    if (!window_) return false;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // An unrealised window is on no monitor yet. Unlike centre(), this puts no other monitor in
    // its place.
    if (!gw) return false;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    return monitor_origin(gdk_display_get_monitor_at_window(display, gw), x, y);
}

bool MainWindow::is_keep_above() const {
    if (!window_) return false;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // The window manager's word when there is one, else what was last asked for.
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE)) return true;
    return keep_above_;
}

bool MainWindow::is_visible() const {
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool MainWindow::is_iconified() const {
    if (!window_) return false;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

bool MainWindow::is_focused() const {
    return window_ && gtk_window_is_active(window_);
}
bool MainWindow::is_maximized() const {
    return window_ && gtk_window_is_maximized(window_);
}

std::chrono::milliseconds MainWindow::iconify_settle_left() const {
    // 300 ms after the request 500 ms are left; after 1000 ms the difference is -200 ms, which
    // becomes 0, the value callers read as time up.
    auto left = kIconifySettle - (std::chrono::steady_clock::now() - iconify_requested_);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

// What one settle timer carries. The timer source owns it and frees it through the destroy
// function given in when_iconify_settles.
struct MainWindow::SettleWatch {
    MainWindow* window;
    std::function<void(bool)> done;
};

gboolean MainWindow::on_settle_tick(gpointer data) {
    auto* watch = static_cast<SettleWatch*>(data);
    MainWindow* w = watch->window;
    bool iconified = w->is_iconified();
    // Polling goes on only while the window is alive, not yet minimised and within its settle
    // time. If the window is destroyed meanwhile, the next tick ends the timer without calling
    // done.
    if (!iconified && w->alive() && w->iconify_settle_left().count() > 0) return G_SOURCE_CONTINUE;
    // Cleared before done runs, so a close request made from there on is no longer dropped.
    w->settling_ = false;
    if (w->alive()) watch->done(iconified);
    return G_SOURCE_REMOVE;
}

void MainWindow::when_iconify_settles(std::function<void(bool)> done) {
    // Set at once, so close requests are dropped before the first tick as well. At one look every
    // 20 ms, the 800 ms allow about 40 looks.
    settling_ = true;
    // The state is cached from the window system's events, so looking at it is cheap.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 20, c_edge<&MainWindow::on_settle_tick, G_SOURCE_REMOVE>,
                       new SettleWatch{this, std::move(done)},
                       [](gpointer data) { delete static_cast<SettleWatch*>(data); });
}

void MainWindow::destroy() {
    // Skips on_delete, so nothing can refuse. The destroy signal still reaches on_destroy, so
    // on_destroyed is called from within this call.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

}  // namespace corvesta::gui
