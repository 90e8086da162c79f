// The session subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/session/broker.hpp"
#include "commands/session/token_registry.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace session {

using Records = RecordSet<TokenRegistry,    // `TokenRegistry`
                          SessionBrokers,   // the live brokers
                          GameActionHook>;  // brokers to game monitoring

// This state's session records.
Records& records(AppState& st);

}  // namespace session

template <class T>
requires session::Records::holds<T>
struct RecordHome<T> {
    static session::Records& of(AppState& st) { return session::records(st); }
};

}  // namespace corvesta
