// The launch-wide busy lock and the install-run flag, read by every subsystem that must not
// move or delete game files while a launch or install works on them; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/app_state.hpp"

namespace corvesta {

struct LaunchActivity {
    // `launch_busy_lock`: one launch or preparation at a time.
    std::timed_mutex busy;
    // An install progress run is active (between progress_begin and its end).
    std::atomic<bool> progress_active{false};
};

// Whether a launch holds the busy lock right now.
inline bool launch_busy_held(AppState& st) {
    auto& a = st.get<LaunchActivity>();
    if (!a.busy.try_lock()) return true;
    a.busy.unlock();
    return false;
}

inline bool install_run_active(AppState& st) {
    return st.get<LaunchActivity>().progress_active.load();
}

}  // namespace corvesta
