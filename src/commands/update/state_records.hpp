// The update subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/update/install.hpp"
#include "commands/update/stage.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace update {

using Records = RecordSet<UpdateMutex,      // `update_mutex`
                          UpdateBootWait>;  // hand-over wait for the boot marker

}  // namespace update

template <class T>
requires update::Records::holds<T>
struct RecordHome<T> {
    using Set = update::Records;
};

}  // namespace corvesta
