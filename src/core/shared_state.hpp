// Small process-wide records that several subsystems read; any thread.
// Listed in AppState's core records and reached through AppState::get<T>().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta {

// The running game's process id, 0 when none (`running_game_pid`).
struct RunningGame {
    std::atomic<int32_t> pid{0};
    // `killed_game_pid`: the pid the launcher itself killed, 0 when none.
    std::atomic<int32_t> killed_pid{0};
    // The exit watcher reaps the child only while holding this, after clearing `pid`; so a kill
    // sent under it while `pid` is set reaches our own (possibly exited, never reused) child.
    std::mutex reap_lock;
};

// Runs fn(pid) while the running game cannot be reaped, so a signal sent from fn reaches our own
// child and never a process that took over its id. Answers false when no game runs.
template <class F>
bool with_running_game(RunningGame& g, F&& fn) {
    std::lock_guard lk(g.reap_lock);
    int32_t pid = g.pid.load();
    if (pid == 0) return false;
    fn(pid);
    return true;
}

// Set by the interface when the launcher must be updated before the next launch.
struct UpdateRequired {
    std::atomic<bool> required{false};
};

// Where machine facts (/etc, /proc, /sys, /var) are read: "/" for the launcher. The command shell's
// "--machine-root" and unit tests put a fake machine below another folder, before any command.
struct MachineFacts {
    std::filesystem::path root = "/";
    std::filesystem::path at(std::string_view abs) const {
        while (abs.starts_with('/')) abs.remove_prefix(1);
        return root / abs;
    }
};

// The test seams of every HTTP client the launcher makes (the client factory copies them into
// its options): the command shell's "--trust-anchors" PEM, which replaces the built-in anchors,
// and its "--connect-to" rules ("HOST:PORT:ADDR:PORT"), its "--low-speed-window MS", which
// shortens the window of the downloads' lowest speed, its "--retry-pause MS", the first pause
// before a download or build request is tried again (the later ones grow from it as usual), and
// its "--probe-limit MS", which shortens the network probe's connect and whole limits. Set before
// any command; empty for the launcher.
struct NetworkSeams {
    std::optional<std::string> trust_anchors_pem;
    std::vector<std::string> connect_to;
    std::optional<std::chrono::milliseconds> low_speed_window;
    std::optional<std::chrono::milliseconds> retry_pause;
    std::optional<std::chrono::milliseconds> probe_limit;
};

// The data directory's record of the override file, filled once by the set-up step.
struct DataDirState {
    std::mutex m;
    std::optional<std::filesystem::path> remembered_override_file;
    std::mutex move_lock;  // one data move at a time
    // A move against the writes outside the launch busy lock (core/data_dir_guard.hpp).
    std::mutex use_m;
    bool moving = false;  // guarded by use_m
    size_t uses = 0;      // guarded by use_m
};

// Closing the main window hides it to the tray instead of ending the program.
struct MinimizeToTray {
    std::atomic<bool> enabled{false};
};

}  // namespace corvesta
