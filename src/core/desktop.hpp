// What the core asks of the desktop (window, tray, notifications, opener); any thread.
// The GUI implements it on the main loop; the command shell prints the requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvesta {

// Window geometry in physical pixels.
struct WindowPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WindowPoint&) const = default;
};
struct WindowSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};

class Desktop {
  public:
    virtual ~Desktop() = default;
    // Shows, un-minimises and focuses the main window and emits "launcher://window-shown".
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void minimize_main_window() = 0;
    virtual void notify(std::string_view title, std::string_view body) = 0;
    virtual void set_tray_tooltip(std::string_view text) = 0;
    virtual bool has_tray() const = 0;
    // Opens a folder or file with the desktop's opener (xdg-open).
    virtual Status open_path(const std::string& path) = 0;
    // Opens a web, mail or telephone link with the desktop's default handler (the launcher's
    // environment passed on unchanged).
    virtual Status open_url(const std::string& url) = 0;

    // Single operations and questions on the main window, run on the GUI main thread (queued
    // from other threads; questions wait for the answer). Each fails with a reason when the
    // window is gone or the event loop no longer runs.
    virtual bool has_main_window() = 0;
    virtual Status window_show() = 0;
    virtual Status window_hide() = 0;
    virtual Status window_minimize() = 0;
    virtual Status window_unminimize() = 0;
    virtual Status window_focus() = 0;
    // Sets (critical kind) or withdraws the request for the user's attention (urgency hint).
    virtual Status window_request_attention(bool on) = 0;
    virtual Result<bool> window_is_visible() = 0;
    // Reflects a minimise request made just before, as far as the window system reports it.
    virtual Result<bool> window_is_minimized() = 0;
    virtual Result<bool> window_is_focused() = 0;

    // Geometry and states of the main window for the loading cover (same rules as above).
    virtual Result<WindowPoint> window_outer_position() = 0;
    virtual Result<WindowSize> window_inner_size() = 0;
    virtual Result<bool> window_is_maximized() = 0;
    virtual Result<bool> window_is_always_on_top() = 0;
    // The origin of the primary monitor and of the monitor the window is on; none when the
    // display does not name one.
    virtual Result<std::optional<WindowPoint>> primary_monitor_position() = 0;
    virtual Result<std::optional<WindowPoint>> current_monitor_position() = 0;
    virtual Status window_maximize() = 0;
    virtual Status window_unmaximize() = 0;
    virtual Status window_set_always_on_top(bool on) = 0;
    virtual Status window_set_fullscreen(bool on) = 0;
    virtual Status window_set_inner_size(WindowSize size) = 0;
    virtual Status window_set_outer_position(WindowPoint at) = 0;

    // Lets a newly started launcher take the single-instance name over in one step; this process
    // keeps it until then and gets it back when that launcher ends.
    virtual void offer_single_instance() = 0;
    // Withdraws the offer after a hand-over that did not happen.
    virtual Status reclaim_single_instance() = 0;
};

}  // namespace corvesta
