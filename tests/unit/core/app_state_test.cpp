#include <gtest/gtest.h>

#include "commands/game/state_records.hpp"
#include "commands/session/state_records.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace {

// Every record is made with its state and reached as the same object; another state has its own.
TEST(AppState, EachStateHoldsItsOwnRecords) {
    AppState a;
    AppState b;
    EXPECT_EQ(&a.get<RunningGame>(), &a.get<RunningGame>());
    EXPECT_EQ(&a.get<session::TokenRegistry>(), &a.get<session::TokenRegistry>());
    EXPECT_NE(&a.get<RunningGame>(), &b.get<RunningGame>());
    EXPECT_NE(&a.get<game::CoverState>(), &b.get<game::CoverState>());

    a.get<RunningGame>().pid.store(4242);
    a.get<NetworkSeams>().connect_to.push_back("h.test:443:127.0.0.1:1");
    a.get<session::TokenRegistry>().record_token_alias("old", "new");
    EXPECT_EQ(b.get<RunningGame>().pid.load(), 0);
    EXPECT_TRUE(b.get<NetworkSeams>().connect_to.empty());
    EXPECT_EQ(b.get<session::TokenRegistry>().resolve_current_token("old"), "old");
    EXPECT_EQ(a.get<session::TokenRegistry>().resolve_current_token("old"), "new");
}

}  // namespace
}  // namespace corvesta
