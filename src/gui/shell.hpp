// Everything the running desktop application holds: state, the command context, the window,
// the tray and the single-instance service. Created and destroyed on the GTK main thread; the
// event sink and the desktop may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/command_context.hpp"
#include "gui/main_window.hpp"

namespace corvesta::gui {

class Tray;
class SingleInstance;
struct Shell;

// Events go to every webview of the application, on the main thread.
class WebviewEvents : public EventSink {
  public:
    explicit WebviewEvents(Shell& shell) : shell_(shell) {}
    void emit(std::string_view event, const ojson& payload) override;

  private:
    Shell& shell_;
};

// What the core asks of the desktop, carried out on the main loop.
class GtkDesktop : public Desktop {
  public:
    explicit GtkDesktop(Shell& shell) : shell_(shell) {}
    void show_main_window() override;
    void hide_main_window() override;
    void minimize_main_window() override;
    void notify(std::string_view title, std::string_view body) override;
    void set_tray_tooltip(std::string_view text) override;
    bool has_tray() const override;
    Status open_path(const std::string& path) override;
    Status open_url(const std::string& url) override;
    bool has_main_window() override;
    Status window_show() override;
    Status window_hide() override;
    Status window_minimize() override;
    Status window_unminimize() override;
    Status window_focus() override;
    Status window_request_attention(bool on) override;
    Result<bool> window_is_visible() override;
    Result<bool> window_is_minimized() override;
    Result<bool> window_is_focused() override;
    Result<WindowPoint> window_outer_position() override;
    Result<WindowSize> window_inner_size() override;
    Result<bool> window_is_maximized() override;
    Result<bool> window_is_always_on_top() override;
    Result<std::optional<WindowPoint>> primary_monitor_position() override;
    Result<std::optional<WindowPoint>> current_monitor_position() override;
    Status window_maximize() override;
    Status window_unmaximize() override;
    Status window_set_always_on_top(bool on) override;
    Status window_set_fullscreen(bool on) override;
    Status window_set_inner_size(WindowSize size) override;
    Status window_set_outer_position(WindowPoint at) override;
    void offer_single_instance() override;
    Status reclaim_single_instance() override;

  private:
    template <class F>
    Status on_window(F&& op);
    Result<bool> ask_window(bool (MainWindow::*question)() const);
    // Runs fn(window) on the main loop and answers its value.
    template <class T, class F>
    Result<T> with_window(F&& fn);
    Shell& shell_;
};

struct Shell {
    Shell();
    ~Shell();

    AppState state;
    WebviewEvents events{*this};
    GtkDesktop desktop{*this};
    CommandContext ctx{state, events, desktop};
    bool uninstall_mode = false;

    std::unique_ptr<MainWindow> window;  // main thread only
    std::unique_ptr<Tray> tray;          // main thread only; set once by the set-up step
    std::atomic<bool> tray_present{false};
    std::unique_ptr<SingleInstance> single_instance;

    // Shows, un-minimises and focuses the window, then emits "launcher://window-shown".
    void show_main_window();
    // The close-request rule; answers true when the close is refused.
    bool refuse_close();
    // Asks the event loop to end with code 0.
    void quit();
};

}  // namespace corvesta::gui
