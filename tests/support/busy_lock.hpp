// Whether anything holds the launch busy lock right now, for tests that check it was let go.
#pragma once

#include "core/app_state.hpp"
#include "core/launch_state.hpp"

namespace corvesta::test {

inline bool busy_lock_held(AppState& st) {
    auto& lock = launch_busy_lock(st);
    if (!lock.try_lock()) return true;
    lock.unlock();
    return false;
}

}  // namespace corvesta::test
