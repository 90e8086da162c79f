// What the core asks of the desktop (window, tray, notifications, opener); any thread.
// The GUI implements it on the main loop; the command shell prints the requests.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvesta {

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
    // Generic request for desktop actions that have no method of their own yet.
    virtual void request(std::string_view what, std::string_view detail) { (void)what, (void)detail; }
};

}  // namespace corvesta
