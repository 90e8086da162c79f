#include <gtest/gtest.h>

#include "core/launch_state.hpp"

using namespace corvesta;
using namespace corvesta;

TEST(LaunchState, GenerationsAndScopes) {
    LaunchCancelState s;
    // A cancel before any launch does not touch the launch that starts after it.
    request_cancel(s);
    uint64_t g = take_generation(s);
    s.current_generation = g;
    s.launch_active = true;
    EXPECT_FALSE(is_launch_cancelled(s));
    EXPECT_FALSE(CancelScope::launch(s).cancelled());
    // A cancel during it does.
    request_cancel(s);
    EXPECT_TRUE(is_launch_cancelled(s));
    EXPECT_TRUE(is_launch_cancelled_active(s));
    s.launch_active = false;
    EXPECT_FALSE(is_launch_cancelled_active(s));
    EXPECT_FALSE(CancelScope::launch_when_active(s).cancelled());
    EXPECT_TRUE(CancelScope::launch(s).cancelled());

    // A run with a generation of its own is untouched by the earlier cancel, reached by a later
    // one, and never moves the launch's generation.
    CancelScope own = CancelScope::own(s);
    EXPECT_FALSE(own.cancelled());
    EXPECT_EQ(s.current_generation.load(), g);
    request_cancel(s);
    EXPECT_TRUE(own.cancelled());
    CancelScope own_active = CancelScope::own(s, true);
    request_cancel(s);
    EXPECT_FALSE(own_active.cancelled());  // no launch or preparation active
    s.launch_active = true;
    EXPECT_TRUE(own_active.cancelled());
    EXPECT_FALSE(CancelScope::none().cancelled());
}
