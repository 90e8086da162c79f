// The launcher's one window "main" with its webview; GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvesta::gui {

class MainWindow {
  public:
    // Creates the window of the built-in configuration (title, 1280 x 800, minimum 1024 x 700,
    // no decorations, the default icon) around the webview; not yet shown.
    MainWindow(WebKitWebView* view, GdkPixbuf* icon);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;

    GtkWindow* gtk() const { return window_; }
    WebKitWebView* webview() const { return view_; }
    const std::string& label() const { return label_; }
    bool alive() const { return window_ != nullptr; }

    // The user (or the interface's close button) asked to close; answer true to refuse.
    std::function<bool()> on_close_request;
    // The window is gone; the application ends.
    std::function<void()> on_destroyed;

    void show();
    void hide();
    void iconify();
    void deiconify();
    void present();
    void set_title(const std::string& title);
    void resize(int width, int height);
    void set_min_size(int width, int height);
    void set_resizable(bool resizable);
    void centre();
    void set_urgency(bool on);
    void request_close();  // like the user's close: goes through on_close_request
    void start_dragging();
    void toggle_maximize();
    void maximize();
    void unmaximize();
    void set_fullscreen(bool on);
    void set_keep_above(bool on);
    // Geometry in physical pixels: the frame's position and the content's size.
    void position(int& x, int& y) const;
    void size(int& width, int& height) const;
    void move_to(int x, int y);
    void resize_to(int width, int height);
    // Origins of the primary monitor and of the window's monitor; false when there is none.
    bool primary_monitor_origin(int& x, int& y) const;
    bool current_monitor_origin(int& x, int& y) const;

    bool is_visible() const;
    bool is_iconified() const;
    bool is_focused() const;
    bool is_maximized() const;
    bool is_keep_above() const;
    // How much longer a minimise asked for by iconify() may take to show in the window's state.
    std::chrono::milliseconds iconify_settle_left() const;
    // After iconify(): calls done(minimised) once the window system reports the window
    // minimised, or with false when the settle time runs out. Never waits inside the loop, so a
    // busy display cannot hold the loop; close requests meanwhile are dropped.
    void when_iconify_settles(std::function<void(bool)> done);
    // Ends the window as an accepted close would.
    void destroy();

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEvent* event, gpointer self);
    struct SettleWatch;
    static gboolean on_settle_tick(gpointer watch);

    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string label_ = "main";
    std::chrono::steady_clock::time_point iconify_requested_{};
    bool in_close_ = false;
    bool keep_above_ = false;
    bool settling_ = false;
    std::optional<std::pair<int, int>> requested_size_;
};

}  // namespace corvesta::gui
