// The launch control commands (cancel_launch, kill_minecraft, running_pid, ram_budget) and the
// registration of the Java commands; the control commands are synchronous and run on the thread
// that serves commands.
#pragma once

#include <cstdint>

#include "core/app_state.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::launch {

// `kill_minecraft` on the shared state: ends the running game with SIGKILL and answers its
// process id, or 0 when no game runs.
int32_t kill_running_game(AppState& st);

Result<json> kill_minecraft(const Args& a, CommandContext& ctx);
Result<json> running_pid(const Args& a, CommandContext& ctx);
// {"totalMb", "maxHeapMb"} of a machine with `total_bytes` of memory.
ojson ram_budget_of(uint64_t total_bytes);
Result<ojson> ram_budget(const Args& a, CommandContext& ctx);

}  // namespace corvesta::launch
