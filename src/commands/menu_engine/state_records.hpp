// The menu-engine subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/menu_engine/channel.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace menu_engine {

using Records = RecordSet<UihostReleaseKey,        // release key of the deliveries
                          UihostPrepareRegistry>;  // `UihostPrepareRegistry`

// This state's menu-engine records.
Records& records(AppState& st);

}  // namespace menu_engine

template <class T>
requires menu_engine::Records::holds<T>
struct RecordHome<T> {
    static menu_engine::Records& of(AppState& st) { return menu_engine::records(st); }
};

}  // namespace corvesta
