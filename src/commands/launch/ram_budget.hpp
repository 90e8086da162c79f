// ram_budget: the machine's memory and the largest heap a launch may give the game; any thread.
#pragma once

#include <cstdint>

#include "platform/json.hpp"

namespace corvesta::launch {

// {"totalMb", "maxHeapMb"} of a machine with `total_bytes` of memory.
ojson ram_budget_of(uint64_t total_bytes);

}  // namespace corvesta::launch
