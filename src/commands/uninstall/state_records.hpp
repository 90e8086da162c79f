// The uninstall subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/uninstall/uninstaller.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace uninstall {

using Records = RecordSet<UninstallState>;  // cancel flag, deferred deletions

}  // namespace uninstall

template <class T>
requires uninstall::Records::holds<T>
struct RecordHome<T> {
    using Set = uninstall::Records;
};

}  // namespace corvesta
