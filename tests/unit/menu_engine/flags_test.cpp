/*
 * Checks how the B1 flag and the menu engine's outcome become JVM arguments. One table fixes which
 * mod paths count as the core client. The other test is one running story: decide_b1 turns a build
 * into properties, a message and a record, then apply_b1_and_menu_engine adds to the JVM list and
 * edits that same decision. The steps share b and d, so their order matters.
 */
#include <gtest/gtest.h>

#include "commands/menu_engine/flags.hpp"
#include "support/sample_build.hpp"

using namespace corvesta;
using corvesta::test::build_with;

TEST(LaunchArgs, CoreClientModRules) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
    } cases[] = {
        {"mods/CvCoreClient-2.jar", "CvCoreClient-2.jar"},
        {"mods\\cvcoreclient-1.0.JAR", "cvcoreclient-1.0.JAR"},
        {"mods/sub/cvcoreclient.jar", std::nullopt},
        {"libs/cvcoreclient-1.jar", std::nullopt},
        {"mods/cvcoreclien.jar", std::nullopt},
        {"mods/a.jar", std::nullopt},
    };
    // The match ignores case and takes either slash, but the name comes back in its original case.
    // A jar in a subfolder of mods gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(menu_engine::is_core_client_mod_path(c.path), c.name) << c.path;
}

TEST(LaunchArgsB1, Decisions) {
    auto b = build_with(json::object());
    b.b1 = install::B1Flags{"on", {"edits", "store.*"}};
    b.launcher_features = {"b1_flag"};
    auto d = menu_engine::decide_b1(b, {"mods/cvcoreclient-2.jar", "mods/CVCoreClient-1.jar"}, "linux-x64",
                                    std::string("cef"), 7);
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.properties, (std::vector<std::string>{"-Dcvcore.b1=on", "-Dcvcore.b1.off=edits,store.*",
                                                      "-Dcvcore.b1.build=1.4.2"}));
    EXPECT_EQ(d.message, "Б1: включён (выключено: edits, store.*)");
    ASSERT_TRUE(d.record);
    // The second path listed is the one recorded, so the choice is not simply the first match in
    // the input.
    EXPECT_EQ(d.record->client, "CVCoreClient-1.jar");
    EXPECT_EQ(d.record->line, "1.20.1-forge");
    EXPECT_EQ(d.record->platform_arch, "x64");
    EXPECT_EQ(d.record->events.front().code, "flag_passed");

    // The menu engine fails: only the edits switch stays, the unavailable code ends the list.
    std::vector<std::string> jvm{"-Xmx1m", "-Dcvcore.uihost.dir=/x"};
    menu_engine::UihostOutcome failed;
    failed.code = "no_space";
    menu_engine::apply_b1_and_menu_engine(jvm, d, failed, b);
    // After the failure uihost.dir is gone, and of the two off entries only edits is passed on;
    // store.* is dropped.
    EXPECT_EQ(jvm, (std::vector<std::string>{"-Xmx1m", "-Dcvcore.b1.off=edits",
                                             "-Dcvcore.uihost.unavailable=no_space"}));
    EXPECT_EQ(d.record->events.front().kind, "skipped");
    EXPECT_EQ(d.record->events.front().code, "no_space");

    b.version_label = "has space";
    b.launcher_features.clear();
    auto off = menu_engine::decide_b1(b, {}, "linux-x64", std::nullopt, 0);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.properties, (std::vector<std::string>{"-Dcvcore.b1.off=edits"}));
    EXPECT_EQ(off.message,
              "Б1: профиль его включил, но флаг лаунчера b1_flag выключен — запуск без Б1; наложение правок "
              "игрока выключено");
    EXPECT_EQ(off.record->events.front().code, "launcher_feature_off");

    // With the mode itself off there is no record at all, unlike the switched-off launcher feature
    // above, which still records its event.
    b.b1->mode = "off";
    auto none = menu_engine::decide_b1(b, {}, "linux-x64", std::nullopt, 0);
    EXPECT_FALSE(none.record);
    EXPECT_EQ(none.message, "Б1: выключен; наложение правок игрока выключено");

    menu_engine::UihostOutcome silent;
    silent.cef = "host";
    // With true, an outcome that has no code gets download_failed and loses its cef; with false
    // the code stays empty.
    auto adjusted = menu_engine::adjust_uihost_outcome(silent, true);
    EXPECT_EQ(adjusted.code, "download_failed");
    EXPECT_FALSE(adjusted.cef);
    EXPECT_FALSE(menu_engine::adjust_uihost_outcome(silent, false).code);
}
