// The update commands as the dispatcher runs them.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/shared_state.hpp"
#include "support/quiet_desktop.hpp"
#include "support/recording_sink.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

TEST(UpdateCommands, SetUpdateRequiredStoresTheFlag) {
    AppState state;
    RecordingSink sink;
    test::QuietDesktop desktop;
    CommandContext ctx{state, sink, desktop};
    const CommandEntry* entry = command_table().find("set_update_required");
    // Stops the test here if the name is not registered, since the next lines dereference entry.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mode, CommandMode::Sync);
    json on = {{"required", true}};
    ASSERT_TRUE(entry->fn(Args(on, entry->name), ctx));
    EXPECT_TRUE(state.get<UpdateRequired>().required.load());
    // A string is not accepted as a boolean. The flag is true at this point, so a handler that
    // stored false for a bad argument would be caught by the check that follows.
    json wrong = {{"required", "yes"}};
    EXPECT_FALSE(entry->fn(Args(wrong, entry->name), ctx));
    EXPECT_TRUE(state.get<UpdateRequired>().required.load());  // left unchanged
    // The same state object is used throughout, so this shows that a later valid call can clear
    // the flag again.
    json off = {{"required", false}};
    ASSERT_TRUE(entry->fn(Args(off, entry->name), ctx));
    EXPECT_FALSE(state.get<UpdateRequired>().required.load());
    EXPECT_EQ(command_table().find("staged_launcher_update")->mode, CommandMode::Sync);
    // The unit-test binary is no installed copy: nothing staged, never a rejection.
    auto staged = command_table()
                      .find("staged_launcher_update")
                      ->fn(Args(json::object(), "staged_launcher_update"), ctx);
    // Must hold before the result is dereferenced. Success with a JSON null is how the command
    // reports that nothing is staged.
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->is_null());
}
