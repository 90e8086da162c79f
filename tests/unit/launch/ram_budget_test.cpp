/*
 * Checks the heap ceiling for several memory sizes, from none at all to 16 GB.
 */
#include <gtest/gtest.h>

#include "commands/launch/ram_budget.hpp"

using namespace corvesta;
using namespace corvesta::launch;

TEST(RamBudget, HeapCeilingByMachineMemory) {
    struct Case {
        uint32_t total, max;
    } cases[] = {{16384, 12288}, {8192, 6144}, {4096, 2048}, {2048, 1024}, {1024, 1024}, {0, 0}};
    for (const auto& c : cases) {
        // Widening comes before the shift from megabytes to bytes, as 4096 << 20 would wrap to 0
        // in 32 bits.
        json j = ram_budget_of(uint64_t(c.total) << 20);
        EXPECT_EQ(j["totalMb"], c.total);
        EXPECT_EQ(j["maxHeapMb"], c.max);
    }
}
