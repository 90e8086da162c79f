// A desktop for tests that do not look at the window: an idle main window that takes every
// request and answers its quiet state.
#pragma once

#include "core/desktop.hpp"

namespace corvesta::test {

// Stands in for the desktop without touching a real window, so code that needs a Desktop can run
// without a display. Requests do nothing and return a default Status, and queries return fixed
// values. No state links the two: after window_hide(), window_is_visible() still answers true, and
// after window_maximize(), window_is_maximized() still answers false. A test that must see the
// effect of a request needs another Desktop.
class QuietDesktop : public Desktop {
  public:
    void show_main_window() override {}
    void hide_main_window() override {}
    void minimize_main_window() override {}
    void notify(std::string_view, std::string_view) override {}
    void set_tray_tooltip(std::string_view) override {}
    // No tray, yet has_main_window() answers true, so callers that choose between them are steered
    // to the window.
    bool has_tray() const override { return false; }
    Status open_path(const std::string&) override { return {}; }
    Status open_url(const std::string&) override { return {}; }
    bool has_main_window() override { return true; }
    Status window_show() override { return {}; }
    Status window_hide() override { return {}; }
    Status window_minimize() override { return {}; }
    Status window_unminimize() override { return {}; }
    Status window_focus() override { return {}; }
    Status window_request_attention(bool) override { return {}; }
    Result<bool> window_is_visible() override { return true; }
    Result<bool> window_is_minimized() override { return false; }
    Result<bool> window_is_focused() override { return true; }
    Result<WindowPoint> window_outer_position() override { return WindowPoint{}; }
    Result<WindowSize> window_inner_size() override { return WindowSize{}; }
    Result<bool> window_is_maximized() override { return false; }
    Result<bool> window_is_always_on_top() override { return false; }
    // An empty optional is an answer without a monitor position, not a failed call, so callers
    // must handle it apart from an error.
    Result<std::optional<WindowPoint>> primary_monitor_position() override { return std::nullopt; }
    Result<std::optional<WindowPoint>> current_monitor_position() override { return std::nullopt; }
    Status window_maximize() override { return {}; }
    Status window_unmaximize() override { return {}; }
    Status window_set_always_on_top(bool) override { return {}; }
    Status window_set_fullscreen(bool) override { return {}; }
    Status window_set_inner_size(WindowSize) override { return {}; }
    Status window_set_outer_position(WindowPoint) override { return {}; }
    void offer_single_instance() override {}
    Status reclaim_single_instance() override { return {}; }
};

}  // namespace corvesta::test
