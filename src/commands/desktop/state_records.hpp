// The desktop subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/desktop/discord.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace desktop {

using Records = RecordSet<DiscordState>;  // the Discord connection

// This state's desktop records.
Records& records(AppState& st);

}  // namespace desktop

template <class T>
requires desktop::Records::holds<T>
struct RecordHome<T> {
    static desktop::Records& of(AppState& st) { return desktop::records(st); }
};

}  // namespace corvesta
