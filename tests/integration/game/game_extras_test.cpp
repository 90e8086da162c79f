// The crash screen's and the load view's commands through command-shell: crash-log analysis, the
// crash-reports folder, the title-screen art as bytes, the cover, the load history and the file
// check without a game.
#include <gtest/gtest.h>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

// The shell looks for its builds under this same layout. The tests only ever fill `alpha`, so
// `beta` stands for a build with no files.
fs::path game_dir(const TempHome& home) {
    return home.data_dir() / "instances" / "alpha" / ".minecraft";
}

TEST(GameExtras, CrashLogAnalysisAndTheReportsFolder) {
    TempHome home;
    // The lines feed different fields of the answer: `ModID: create` gives the culprit, and the
    // exception is expected without its `java.lang.` package.
    write_text(game_dir(home) / "logs" / "latest.log",
               "[12:00:01] [main/INFO] [cpw.mods.modlauncher.Launcher/MODLAUNCHER]: ModLauncher running\n"
               "[12:00:09] [main/ERROR]: Failed to create mod instance. ModID: create, class x\n"
               "java.lang.NullPointerException: boom\n");
    ShellProcess sh(home.env(), {"--acl", "main"});
    EXPECT_EQ(sh.call("crash_parse_log", {{"slug", "alpha"}, {"reportText", nullptr}})["ok"],
              json({{"culpritMod", "create"},
                    {"culpritModId", "create"},
                    {"errorKind", "NullPointerException"},
                    {"f3c", false},
                    {"stageHint", "Поиск модов"},
                    {"loader", "forge"}}));
    // The whole reply is compared here, id included. Ids count the shell's calls from 1, so a call
    // added above these two would shift 2 and 3. A slug that climbs out of the folder gets the
    // same null as a build without a log, not an error.
    EXPECT_EQ(sh.call("crash_parse_log", {{"slug", "../alpha"}}), json({{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(sh.call("crash_parse_log", {{"slug", "beta"}}), json({{"id", 3}, {"ok", nullptr}}));

    // The command does not create a missing folder: it answers an error until the test makes one.
    EXPECT_EQ(sh.call("open_crash_reports_dir", {{"slug", "alpha"}})["err"],
              "Игра ещё не писала отчётов о падении для этой сборки");
    fs::create_directories(game_dir(home) / "crash-reports");
    EXPECT_EQ(sh.call("open_crash_reports_dir", {{"slug", "alpha"}})["ok"], nullptr);
    bool opened = false;
    // Opening a folder shows up as a printed desktop line, searched for among whatever else the
    // shell printed.
    for (const auto& l : sh.other_lines())
        if (l == json({{"desktop", "open_path"}, {"path", (game_dir(home) / "crash-reports").string()}}))
            opened = true;
    EXPECT_TRUE(opened);
    EXPECT_EQ(sh.finish(), 0);
}

TEST(GameExtras, MenuArtAnswersBytesAndTheCoverNeedsAGame) {
    TempHome home;
    // Ten bytes, a PNG signature and a short tail, not a complete image: the command must hand
    // back the file as stored.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "xy";
    write_text(game_dir(home) / "config" / "fancymenu" / "assets" / "bg.png", png);
    // The `[source:local]` path is resolved against the game folder, so it leads to the `bg.png`
    // written above.
    write_text(game_dir(home) / "config" / "fancymenu" / "customization" / "title.txt",
               "layout-meta {\n  identifier = title_screen\n  is_enabled = true\n}\n"
               "menu_background {\n  background_type = image\n"
               "  image_path = [source:local]/config/fancymenu/assets/bg.png\n}\n");
    ShellProcess sh(home.env(), {"--acl", "main"});
    json bytes = json::array();
    // Going through unsigned char matters: the first byte must be 137, where a signed char would
    // give -119.
    for (unsigned char c : png) bytes.push_back(int(c));
    EXPECT_EQ(sh.call("l31_menu_art", {{"slug", "alpha"}})["ok"], bytes);
    // A build without art answers an empty array, while an empty slug is an error.
    EXPECT_EQ(sh.call("l31_menu_art", {{"slug", "beta"}})["ok"], json::array());
    EXPECT_EQ(sh.call("l31_menu_art", {{"slug", ""}})["err"], "Сборка не указана");

    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"],
              json({{"covered", false}, {"reason", "not-running"}}));
    // Taking the cover down needs no game, so no reason is given, unlike the refusal to put it up.
    EXPECT_EQ(sh.call("l31_cover", {{"on", false}})["ok"], json({{"covered", false}, {"reason", nullptr}}));
    EXPECT_EQ(sh.call("l31_cover")["err"], "command l31_cover missing required key on");
    EXPECT_EQ(sh.call("l31_release")["ok"], nullptr);
    EXPECT_EQ(sh.call("game_window_visible")["ok"], false);
    EXPECT_EQ(sh.finish(), 0);
}

TEST(GameRunCommands, HistoryAndFileVerifyBeforeAnyGame) {
    TempHome home;
    ShellProcess shell(home.env());
    EXPECT_EQ(shell.call("game_load_history")["ok"], json::array());
    // The request is accepted though `alpha` was never installed in this home; only the form of
    // the name is refused below.
    EXPECT_EQ(shell.call("request_file_verify", {{"slug", "alpha"}})["ok"], nullptr);
    EXPECT_EQ(shell.call("request_file_verify", {{"slug", "../x"}})["err"], "недопустимое имя сборки");
    EXPECT_EQ(shell.finish(), 0);
}

}  // namespace
