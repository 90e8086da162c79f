// The running game's process: its id (running_pid) and its forced end (kill_minecraft);
// synchronous, on the thread that serves commands.
#pragma once

#include <cstdint>

#include "core/app_state.hpp"

namespace corvesta::game {

// `kill_minecraft` on the shared state: ends the running game with SIGKILL and answers its
// process id, or 0 when no game runs.
int32_t kill_running_game(AppState& st);

}  // namespace corvesta::game
