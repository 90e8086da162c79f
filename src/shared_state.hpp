// Small process-wide records that several subsystems read; any thread.
// Reached through AppState::get<T>().
#pragma once

#include <atomic>
#include <cstdint>

namespace corvesta {

// The running game's process id, 0 when none (`running_game_pid`).
struct RunningGame {
    std::atomic<int32_t> pid{0};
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
