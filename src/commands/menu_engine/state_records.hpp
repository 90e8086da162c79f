// The menu-engine subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/menu_engine/channel.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace menu_engine {

using Records = RecordSet<UihostReleaseKey,        // release key of the deliveries
                          UihostPrepareRegistry>;  // `UihostPrepareRegistry`

}  // namespace menu_engine

template <class T>
requires menu_engine::Records::holds<T>
struct RecordHome<T> {
    using Set = menu_engine::Records;
};

}  // namespace corvesta
