// The update subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/update/install.hpp"
#include "commands/update/stage.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace update {

using Records = RecordSet<UpdateMutex,      // `update_mutex`
                          UpdateBootWait>;  // hand-over wait for the boot marker

// This state's update records.
Records& records(AppState& st);

}  // namespace update

template <class T>
requires update::Records::holds<T>
struct RecordHome<T> {
    static update::Records& of(AppState& st) { return update::records(st); }
};

}  // namespace corvesta
