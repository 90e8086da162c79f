// The desktop subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/desktop/discord.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace desktop {

using Records = RecordSet<DiscordState>;  // the Discord connection

}  // namespace desktop

template <class T>
requires desktop::Records::holds<T>
struct RecordHome<T> {
    using Set = desktop::Records;
};

}  // namespace corvesta
