// Small process-wide records that several subsystems read; any thread.
// Reached through AppState::get<T>().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace corvesta {

// The running game's process id, 0 when none (`running_game_pid`).
struct RunningGame {
    std::atomic<int32_t> pid{0};
    // `killed_game_pid`: the game kill_minecraft ended last; the next start resets it to 0.
    std::atomic<int32_t> killed_pid{0};
    // Held while the game is signalled and while it is reaped: whoever reaps the game waits for
    // its exit without reaping (WNOWAIT), then takes this lock, clears `pid` and reaps. So a
    // signal sent under the lock to `pid` always reaches the launcher's own child.
    std::mutex reap_lock;
};

// Set by the interface when the launcher must be updated before the next launch.
struct UpdateRequired {
    std::atomic<bool> required{false};
};

// Closing the main window hides it to the tray instead of ending the program.
struct MinimizeToTray {
    std::atomic<bool> enabled{false};
};

}  // namespace corvesta
