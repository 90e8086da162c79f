// The game subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/game/actions.hpp"
#include "commands/game/cover.hpp"
#include "commands/game/run_state.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace game {

using Records = RecordSet<GameMonitorSlot,     // `game_monitor_slot`
                          GameActionState,     // registered game, queued action
                          GameActionListener,  // the action listener
                          CoverState,          // `cover_state`
                          RunEventFailures>;   // failed emissions of game runs

}  // namespace game

template <class T>
requires game::Records::holds<T>
struct RecordHome<T> {
    using Set = game::Records;
};

}  // namespace corvesta
