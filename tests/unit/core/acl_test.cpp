/*
 * Holds the command list, the access rules and the command table to one another, so a command
 * added in only one of them fails here.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/acl.hpp"
#include "core/command_table.hpp"

using namespace corvesta;

TEST(Acl, TableOfAllCommands) {
    std::set<std::string_view> names(acl::kOwnCommands.begin(), acl::kOwnCommands.end());
    EXPECT_EQ(names.size(), 81u);
    int granted = 0;
    for (auto n : names) granted += acl::granted(n);
    // 81 names less 78 granted leaves three that are listed but refused: listing a command does
    // not grant it.
    EXPECT_EQ(granted, 78);
    EXPECT_EQ(acl::allow_permission("get_my_achievements_summary"), "allow-get-my-achievements-summary");
    EXPECT_EQ(acl::deny_permission("launch_v2"), "deny-launch-v2");
    EXPECT_FALSE(acl::check("get_data_dir", {"main", false}));  // a remote page
    // A local page is still refused when its window is not main.
    EXPECT_FALSE(acl::check("get_data_dir", {"other", true}));
    EXPECT_EQ(acl::check("plugin:window|set_title", {"main", true}).error(),
              "Command plugin:window|set_title not allowed by ACL");
    // The command table and the access table name the same commands.
    std::set<std::string_view> registered;
    for (const auto& entry : command_table().all()) registered.insert(entry.name);
    EXPECT_EQ(registered, names);
}
