#include "commands/game/crash_watch.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_text;

// The value after each key is masked, the rest of the line stays: a crash file's command line
// is what a player sends to support.
TEST(MaskSecret, EveryKeyLosesItsValueAndTheLineKeepsTheRest) {
    // A value ends at a blank, a quote, an escaped quote or "&", so the JSON and URL around it
    // stay readable. A key at the end of the line with no value still gets the stars, and
    // clientToken is not a masked key.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
        {"accessToken=1 then Bearer 2", "accessToken=*** then Bearer ***"},
        {"-Dcorvesta.session.token=xyz rest", "-Dcorvesta.session.token=*** rest"},
        {R"({"accessToken":"a.b-c","clientToken":"d"})", R"({"accessToken":"***","clientToken":"d"})"},
        {R"({\"accessToken\": \"a.b\", \"x\": 1})", R"({\"accessToken\": \"***\", \"x\": 1})"},
        {"Main --username Steve --accessToken tok.1 --version 1.20",
         "Main --username Steve --accessToken *** --version 1.20"},
        {"Command Line: -Xms1g -Xmx4g -Dcorvesta.session.token=t0k -cp /a.jar -XX:ErrorFile=/e/%p.log Main",
         "Command Line: -Xms1g -Xmx4g -Dcorvesta.session.token=*** -cp /a.jar -XX:ErrorFile=/e/%p.log Main"},
        {"url?accessToken=abc&x=1", "url?accessToken=***&x=1"},
        {"accessToken", "accessToken***"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in), c.out) << c.in;
    // The text is masked line by line and keeps its own line endings, "\r\n" as well as "\n".
    EXPECT_EQ(mask_tokens("a\nBearer x\r\nb"), "a\nBearer ***\r\nb");
}

// The launch's own secrets go wherever they stand, also without a key before them, also cut off
// at the end of a line that was too long.
TEST(MaskSecret, TheLaunchsOwnSecretsAnywhereInTheLine) {
    // The last two entries are there to be ignored: masking "short" would damage ordinary words,
    // and an empty text matches at every position.
    const LaunchSecrets secrets = {"api-token-0123", "game-token-4567", "0123456789abcdef0123456789abcdef",
                                   "short", ""};
    // At the end of a line a long enough beginning of a secret is masked too: the 20 characters
    // "0123456789abcdef0123" go, the 7 of "game-to" stay. In the middle of a line an incomplete
    // secret is left, as "api-token-012" shows. Two secrets side by side give six stars, three for
    // each.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"[mod] token api-token-0123 and game-token-4567", "[mod] token *** and ***"},
        {"twice api-token-0123api-token-0123.", "twice ******."},
        {"secret=0123456789abcdef0123456789abcdef;", "secret=***;"},
        {"game-token-4567 then accessToken game-token-4567 rest", "*** then accessToken *** rest"},
        {"-Dcorvesta.session.token=api-token-0123 -Xmx4g", "-Dcorvesta.session.token=*** -Xmx4g"},
        {"cut off at 0123456789abcdef0123", "cut off at ***"},
        {"cut off at game-to", "cut off at game-to"},
        // Shorter texts than a token are not taken for one.
        {"a short line", "a short line"},
        {"api-token-012 is not the token", "api-token-012 is not the token"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in, secrets), c.out) << c.in;
    EXPECT_EQ(mask_tokens("a api-token-0123\r\nb\ngame-token-4567", secrets), "a ***\r\nb\n***");
}

// A token printed as a URL or a JSON writer carries it is the same token.
TEST(MaskSecret, TheFormsAGamePrintsATokenIn) {
    const LaunchSecrets secrets = mask_values({"ab+c/d=ef-0123", "plain-token-77"});
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"raw ab+c/d=ef-0123 end", "raw *** end"},
        {"url t=ab%2Bc%2Fd%3Def-0123&n=1", "url t=***&n=1"},
        {"url t=ab%2bc%2fd%3def-0123", "url t=***"},
        {R"(json {"t":"ab+c\/d=ef-0123"})", R"(json {"t":"***"})"},
        {R"(gson {"t":"ab+c/d\u003def-0123"})", R"(gson {"t":"***"})"},
        {"and plain-token-77.", "and ***."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in, secrets), c.out) << c.in;
    // A value without anything to escape has one form.
    EXPECT_EQ(mask_values({"plain-token-77"}), LaunchSecrets{"plain-token-77"});
}

TEST(CutModList, MarkersAndLimits) {
    // The heading is found although it is indented, and everything from it on is replaced by the
    // note. Line ends come out as "\n".
    EXPECT_EQ(cut_mod_list("a\r\nb\n   Mod List:\nx.jar\n"),
              "a\nb\n\t[список модов вырезан — он целиком в файле отчёта]");
    std::string t400, t401;
    // Builds exactly 400 lines, the most that are kept. t400 comes back without its final line
    // break and without a note; the 401st line in t401 is replaced by the note.
    for (int i = 0; i < 400; ++i) t400 += "l" + std::to_string(i) + "\n";
    t401 = t400 + "extra";
    EXPECT_EQ(cut_mod_list(t400), t400.substr(0, t400.size() - 1));
    EXPECT_EQ(cut_mod_list(t401),
              t400.substr(0, t400.size() - 1) + "\n\t[дальше обрезано — полностью в файле отчёта]");
}

// `dir` is built from home.root(), so it has to be declared after `home`.
struct Game {
    test::TempHome home;
    fs::path dir = home.root() / "game";
    Game() { fs::create_directories(dir / "crash-reports"); }
};

TEST(ReportedCrashFile, OnlyTxtInTheGamesCrashReports) {
    Game g;
    write_text(g.dir / "crash-reports" / "a.TXT", "x");
    write_text(g.dir / "crash-reports" / "b.log", "x");
    write_text(g.home.root() / "other" / "c.txt", "x");
    // A relative path is resolved against the game folder, and the extension is compared without
    // regard to case.
    EXPECT_EQ(check_reported_crash_file(g.dir, "crash-reports/a.TXT"), g.dir / "crash-reports/a.TXT");
    EXPECT_EQ(check_reported_crash_file(g.dir, (g.dir / "crash-reports/a.TXT").string()),
              g.dir / "crash-reports/a.TXT");
    EXPECT_FALSE(check_reported_crash_file(g.dir, "crash-reports/b.log"));
    EXPECT_FALSE(check_reported_crash_file(g.dir, (g.home.root() / "other/c.txt").string()));
    EXPECT_FALSE(check_reported_crash_file(g.dir, "crash-reports/missing.txt"));
    EXPECT_FALSE(check_reported_crash_file(g.dir, ""));
    EXPECT_FALSE(check_reported_crash_file(g.dir, "crash-reports/../crash-reports/.txt"));
}

TEST(WaitFileComplete, WaitsForContentAndCaps) {
    Game g;
    fs::path late = g.dir / "crash-reports" / "late.txt";
    // The file does not exist yet when the wait begins, so a missing file must count as "not
    // ready" and not as a failure.
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        write_text(late, "report");
    });
    auto text = wait_file_complete(late);
    writer.join();
    EXPECT_EQ(text, "report");

    fs::path big = g.dir / "crash-reports" / "big.txt";
    // 1 << 20 is 1048576 bytes, of which the first 262144, a quarter, are returned.
    write_text(big, std::string(1 << 20, 'a'));
    EXPECT_EQ(wait_file_complete(big)->size(), 262144u);
    write_text(g.dir / "crash-reports" / "empty.txt", "");
    EXPECT_FALSE(wait_file_complete(g.dir / "crash-reports" / "empty.txt"));
}

// The watch pretends that the game started 65 seconds ago with old.txt already present. `w` is
// declared last because it is built from `ctx` and `g.dir`.
struct Watch {
    Game g;
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};
    CrashWatch w{ctx,
                 99,
                 Clock::now() - 65s,
                 g.dir,
                 {"old.txt"},
                 std::make_shared<GameOutputState>(),
                 std::make_shared<CrashChannel>()};
};

TEST(CrashCaught, EventForms) {
    Watch t;
    write_text(t.g.dir / "crash-reports" / "new.txt",
               "---- Minecraft Crash Report ----\nSession: accessToken=abc\nMod List:\n a");
    write_text(t.g.dir / "crash-reports" / "old.txt", "before this run");
    write_text(t.g.dir / "crash-reports" / "empty.txt", "");
    // One time for all the reports: uptimeSec is counted from the start to this moment, which
    // gives 65 in whole seconds however long the waits for the files take.
    auto at = Clock::now();

    crash_caught(t.w, {"crash-reports/new.txt", std::nullopt, at});
    // No event: the name is in the snapshot, so the report belongs to an earlier run.
    crash_caught(t.w, {(t.g.dir / "crash-reports/old.txt").string(), std::nullopt, at});
    crash_caught(t.w, {"crash-reports/empty.txt", std::nullopt, at});
    crash_caught(t.w, {std::nullopt, "  ---- Minecraft Crash Report ----\nBearer q", at});
    crash_caught(t.w, {std::nullopt, "not a report", at});
    crash_caught(t.w, {std::nullopt, std::nullopt, at});
    crash_caught(t.w, {(t.g.home.root() / "x.txt").string(), std::nullopt, at});

    auto ev = t.events.named("launcher://crash-caught");
    // Three of the seven calls lead to an event: the new file, the empty file and the text that
    // starts like a report. The assertion stops the test before the indexes below could run past
    // the end.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["pid"], 99);
    EXPECT_EQ(ev[0]["uptimeSec"], 65);
    EXPECT_EQ(ev[0]["crashFile"], (t.g.dir / "crash-reports/new.txt").string());
    EXPECT_EQ(ev[0]["stderrTail"],
              "---- Minecraft Crash Report ----\nSession: accessToken=***\n\t[список модов вырезан — он "
              "целиком в файле отчёта]");
    // A new report that stays empty is still announced, without text.
    EXPECT_EQ(ev[1], json({{"pid", 99},
                           {"uptimeSec", 65},
                           {"crashFile", (t.g.dir / "crash-reports/empty.txt").string()}}));
    EXPECT_EQ(ev[2]["stderrTail"], "  ---- Minecraft Crash Report ----\nBearer ***");
    EXPECT_FALSE(ev[2].contains("crashFile"));
}

TEST(CrashWatcher, EndsWhenTheReadersHaveEnded) {
    Watch t;
    write_text(t.g.dir / "crash-reports" / "n.txt", "text");
    {
        // The inner scope destroys the sender before the watcher starts. The watcher runs on this
        // same thread, so with a living sender it would go on waiting and the test would not end.
        CrashChannel::Sender tx(t.w.rx);
        tx.send({"crash-reports/n.txt", std::nullopt, Clock::now()});
    }
    crash_watcher(t.w);
    EXPECT_EQ(t.events.named("launcher://crash-caught").size(), 1u);
}

TEST(CrashFileSnapshot, ReportsAndJvmLogs) {
    Game g;
    write_text(g.dir / "crash-reports" / "a.txt", "x");
    write_text(g.dir / "hs_err_pid12.log", "x");
    write_text(g.dir / "other.log", "x");
    // Reports and JVM logs share one set of bare file names, without their folders.
    EXPECT_EQ(take_crash_file_snapshot(g.dir), (CrashFileSnapshot{"a.txt", "hs_err_pid12.log"}));
    EXPECT_TRUE(take_crash_file_snapshot(g.home.root() / "none").empty());
}

}  // namespace
}  // namespace corvesta::game
