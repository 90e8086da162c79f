// The session subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/session/broker.hpp"
#include "commands/session/handed_secrets.hpp"
#include "commands/session/token_registry.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace session {

using Records = RecordSet<TokenRegistry,         // `TokenRegistry`
                          SessionBrokers,        // the live brokers
                          GameActionHook,        // brokers to game monitoring
                          HandedSecretsRecord>;  // what games were given

}  // namespace session

template <class T>
requires session::Records::holds<T>
struct RecordHome<T> {
    using Set = session::Records;
};

}  // namespace corvesta
