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
    virtual void show_main_window() {}
    virtual void hide_main_window() {}
    virtual void minimize_main_window() {}
    virtual void notify(std::string_view title, std::string_view body) { (void)title, (void)body; }
    virtual void set_tray_tooltip(std::string_view text) { (void)text; }
    virtual bool has_tray() const { return false; }
    // Opens a folder or file with the desktop's opener (xdg-open).
    virtual Status open_path(const std::string& path) {
        (void)path;
        return {};
    }
    // Opens a web, mail or telephone link with the desktop's default handler (the launcher's
    // environment passed on unchanged).
    virtual Status open_url(const std::string& url) {
        (void)url;
        return {};
    }

    // Single operations and questions on the main window, run on the GUI main thread (queued
    // from other threads; questions wait for the answer). Each fails with a reason when the
    // window is gone or the event loop no longer runs.
    virtual bool has_main_window() { return true; }
    virtual Status window_show() { return {}; }
    virtual Status window_hide() { return {}; }
    virtual Status window_minimize() { return {}; }
    virtual Status window_unminimize() { return {}; }
    virtual Status window_focus() { return {}; }
    // Sets (critical kind) or withdraws the request for the user's attention (urgency hint).
    virtual Status window_request_attention(bool on) {
        (void)on;
        return {};
    }
    virtual Result<bool> window_is_visible() { return true; }
    // Reflects a minimise request made just before, as far as the window system reports it.
    virtual Result<bool> window_is_minimized() { return false; }
    virtual Result<bool> window_is_focused() { return true; }

    // Geometry and states of the main window for the loading cover (same rules as above).
    virtual Result<WindowPoint> window_outer_position() { return WindowPoint{}; }
    virtual Result<WindowSize> window_inner_size() { return WindowSize{}; }
    virtual Result<bool> window_is_maximized() { return false; }
    virtual Result<bool> window_is_always_on_top() { return false; }
    // The origin of the primary monitor and of the monitor the window is on; none when the
    // display does not name one.
    virtual Result<std::optional<WindowPoint>> primary_monitor_position() { return std::nullopt; }
    virtual Result<std::optional<WindowPoint>> current_monitor_position() { return std::nullopt; }
    virtual Status window_maximize() { return {}; }
    virtual Status window_unmaximize() { return {}; }
    virtual Status window_set_always_on_top(bool on) {
        (void)on;
        return {};
    }
    virtual Status window_set_fullscreen(bool on) {
        (void)on;
        return {};
    }
    virtual Status window_set_inner_size(WindowSize size) {
        (void)size;
        return {};
    }
    virtual Status window_set_outer_position(WindowPoint at) {
        (void)at;
        return {};
    }

    // Gives up the single-instance name so that a newly started launcher can take it.
    virtual void release_single_instance() {}
    // Takes the single-instance name again after a hand-over that did not happen.
    virtual Status reclaim_single_instance() { return {}; }

    // Generic request for desktop actions that have no method of their own yet.
    virtual void request(std::string_view what, std::string_view detail) { (void)what, (void)detail; }
};

}  // namespace corvesta
