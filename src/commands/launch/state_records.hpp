// The launch subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/launch/early_window.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace launch {

using Records = RecordSet<EarlyWindowLock>;  // `early_window_lock`

}  // namespace launch

template <class T>
requires launch::Records::holds<T>
struct RecordHome<T> {
    using Set = launch::Records;
};

}  // namespace corvesta
