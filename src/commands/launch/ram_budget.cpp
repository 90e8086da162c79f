/*
 * Turns the machine's physical memory into a total in whole MiB and the heap ceiling derived from
 * it; the arithmetic stands apart from the memory query, so it works on any byte count.
 */
#include "commands/launch/ram_budget.hpp"

#include "commands/launch/command_line.hpp"
#include "core/command_table.hpp"

namespace corvesta::launch {

ojson ram_budget_of(uint64_t total_bytes) {
    // The shift drops a started MiB: 17179869184 bytes give 16384.
    uint32_t total_mb = static_cast<uint32_t>(total_bytes >> 20);
    return ojson{{"totalMb", total_mb}, {"maxHeapMb", max_heap_mb(total_mb)}};
}

namespace {

Result<ojson> ram_budget(const Args&, CommandContext&) {
    return ram_budget_of(total_memory_bytes());
}

}  // namespace

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(ram_budget) {
    using namespace corvesta::launch;
    t.add("ram_budget", CommandMode::Sync, ram_budget);
}
