/*
 * Turns the JSON arguments of the launch command into a LaunchRequest and checks both the accepted
 * shapes and the exact error texts. Both cases go through the read helper, which supplies the
 * command name that the messages quote. Problems come back as plain strings in the result, so the
 * tests compare whole messages; a changed word in one of them shows up here.
 */
#include <gtest/gtest.h>

#include "commands/launch/request_args.hpp"

using namespace corvesta;
using namespace corvesta::launch;

namespace {

// A complete player in object form, shared by the cases that are about some other argument.
const json kPlayer = {{"username", "Steve"}, {"uuid", "u-1"}, {"accessToken", "tok"}};

Result<LaunchRequest> read(const json& args) {
    return read_launch_request(Args(args, "launch_v2"));
}

}  // namespace

TEST(LaunchRequestArgs, Minimal) {
    // An explicit null for jreChoice means the same as leaving it out, and the unknown key "extra"
    // is ignored.
    auto r =
        read({{"slug", "alpha"}, {"bearer", "b"}, {"player", kPlayer}, {"jreChoice", nullptr}, {"extra", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->slug.text(), "alpha");
    EXPECT_EQ(r->player.username, "Steve");
    EXPECT_EQ(r->player.access_token, "tok");
    EXPECT_FALSE(r->jre_choice);
    EXPECT_FALSE(r->ram_mb);
    EXPECT_FALSE(r->fullscreen);
    EXPECT_FALSE(r->auto_join_server);

    // The player may also come as an array, read by position: "S" is the name, "t" the token, the
    // null leaves xuid empty and "legacy" is the user type. The unknown key "x" within jreChoice
    // is ignored as well.
    auto full = read({{"slug", "alpha"},
                      {"versionLabel", "2"},
                      {"bearer", "b"},
                      {"player", json::array({"S", "u", "t", nullptr, "legacy"})},
                      {"jreChoice", {{"kind", "system_path"}, {"path", "/j"}, {"x", 1}}},
                      {"ramMb", 4294967295u},
                      {"fullscreen", true},
                      {"autoJoinServer", "mc:1"}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->player.user_type, "legacy");
    EXPECT_FALSE(full->player.xuid);
    EXPECT_EQ(full->jre_choice->kind, JreChoiceKind::SystemPath);
    EXPECT_EQ(full->jre_choice->path, "/j");
    // This is the largest value a uint32_t holds; the table of errors covers the other end, where
    // -1 is refused.
    EXPECT_EQ(full->ram_mb, 4294967295u);
    EXPECT_EQ(full->fullscreen, true);
}

TEST(LaunchRequestArgs, Errors) {
    const std::string pre = "invalid args `";
    // The first row lacks both slug and bearer and reports slug, so required keys are looked up in
    // that order. The last row has an invalid slug "a/b" but reports the missing bearer, since the
    // slug's own rule is applied later.
    struct Case {
        json args;
        // The full text is expected, with the offending value quoted: numbers in backticks and
        // strings in double quotes. Values are not converted, so the string "4096" is no valid
        // ramMb. Blanks around a slug are trimmed before its rule applies: " .. " is reported as
        // ".." and "  " counts as not given.
        std::string want;
    } cases[] = {
        {{{"player", kPlayer}}, "command launch_v2 missing required key slug"},
        {{{"slug", "a"}}, "command launch_v2 missing required key bearer"},
        {{{"slug", 5}, {"bearer", "b"}, {"player", kPlayer}},
         pre + "slug` for command `launch_v2`: invalid type: integer `5`, expected a string"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", json::object({{"accessToken", "t"}})}},
         pre + "player` for command `launch_v2`: missing field `username`"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", "Steve"}},
         pre +
             "player` for command `launch_v2`: invalid type: string \"Steve\", expected struct LaunchPlayer"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", json::array({"a", "b"})}},
         pre + "player` for command `launch_v2`: invalid length 2, expected struct LaunchPlayer with 5 "
               "elements"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", kPlayer}, {"jreChoice", {{"kind", "system_path"}}}},
         pre + "jreChoice` for command `launch_v2`: missing field `path`"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", kPlayer}, {"jreChoice", {{"path", "/x"}}}},
         pre + "jreChoice` for command `launch_v2`: missing field `kind`"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", kPlayer}, {"jreChoice", {{"kind", "zulu"}}}},
         pre + "jreChoice` for command `launch_v2`: unknown variant `zulu`, expected one of `bundled`, "
               "`system_auto`, `system_path`"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", kPlayer}, {"ramMb", -1}},
         pre + "ramMb` for command `launch_v2`: invalid value: integer `-1`, expected u32"},
        {{{"slug", "a"}, {"bearer", "b"}, {"player", kPlayer}, {"ramMb", "4096"}},
         pre + "ramMb` for command `launch_v2`: invalid type: string \"4096\", expected u32"},
        // The request carries a checked slug; the slug's rule comes after the arguments' shapes.
        {{{"slug", " .. "}, {"bearer", "b"}, {"player", kPlayer}}, "Недопустимое имя сборки: .."},
        {{{"slug", "  "}, {"bearer", "b"}, {"player", kPlayer}}, "Сборка не указана"},
        {{{"slug", "a/b"}, {"player", kPlayer}}, "command launch_v2 missing required key bearer"},
    };
    for (const auto& c : cases) {
        auto r = read(c.args);
        // Stops at a row that was accepted by mistake, because reading the error of a successful
        // result is not valid. The dumped arguments tell which row it was.
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error(), c.want) << c.args.dump();
    }
}
