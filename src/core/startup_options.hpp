// Command-line options and start-up flags, written once at start; any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace corvesta {

// An AppState record, set by the program (or the command shell) before any command.
struct StartupOptions {
    std::optional<std::string> install_root;
    bool uninstall_mode = false;
    bool relocated = false;
    // A rejected "--install-root" folder, kept so the uninstall log can record it.
    std::optional<std::string> rejected_install_root;
};

// Reads the command line (program path included) by the exact-match rules.
StartupOptions parse_startup_options(const std::vector<std::string>& argv);

// Set by the set-up step as its first action; tested by the window watchdog.
std::atomic<bool>& setup_started();

}  // namespace corvesta
