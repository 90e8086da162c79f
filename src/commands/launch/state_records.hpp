// The launch subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/launch/early_window.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace launch {

using Records = RecordSet<EarlyWindowLock>;  // `early_window_lock`

// This state's launch records.
Records& records(AppState& st);

}  // namespace launch

template <class T>
requires launch::Records::holds<T>
struct RecordHome<T> {
    static launch::Records& of(AppState& st) { return launch::records(st); }
};

}  // namespace corvesta
