/*
 * Exercises the stored load times from both ends: appending runs to a JSON file and reading them
 * back, then turning recent runs into an estimate. An append keys the run by game name and
 * version, drops what exceeds the limits and rewrites the file; a read gives a map, which is empty
 * when the file is missing or broken. The file tests build on their own earlier appends, so the
 * order of steps within a test matters. The last test reads runs through the command, which takes
 * them from the monitor in AppState.
 */
#include "commands/game/load_history.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Leaving out the map gives a run with a total but no stage times, a case the estimate has to cope
// with.
LoadRun run(uint64_t total, std::map<std::string, uint64_t> st = {}) {
    return LoadRun{total, std::move(st)};
}

TEST(LoadHistoryKey, TrimAndCase) {
    // The name is trimmed and upper-cased, the version only trimmed, so "V1" and "v1" stay two
    // keys.
    EXPECT_EQ(load_history_key("  alpha-Ё ", "1.0 "), "ALPHA-Ё@1.0");
    EXPECT_EQ(load_history_key("Alpha", " 1.0"), load_history_key("ALPHA", "1.0"));
    EXPECT_NE(load_history_key("a", "V1"), load_history_key("a", "v1"));
}

TEST(LoadHistory, WriteReadAndLimits) {
    test::TempHome home;
    fs::path p = home.root() / "cfg" / "game-load-history.json";
    for (uint64_t i = 1; i <= 6; ++i)
        ASSERT_TRUE(append_load_run_at(p, "a", "1", run(i * 1000, {{"mods", i}}), 100 + i));
    auto h = read_load_history(p);
    ASSERT_EQ(h["A@1"].runs.size(), 5u);
    EXPECT_EQ(h["A@1"].runs.front().total_ms, 2000u);  // the oldest went
    EXPECT_EQ(h["A@1"].at, 106u);
    // These 40 bytes pin the compact form on disk and its field order: "at" before "runs", and
    // "totalMs" first in a run.
    EXPECT_EQ(read_text(p).substr(0, 40), R"({"A@1":{"at":106,"runs":[{"totalMs":2000)");

    // 64 keys at most: the entry with the oldest "at" (never the current one) goes.
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(append_load_run_at(p, "k" + std::to_string(i), "1", run(1), 200 + i));
    // The 63 new keys and A@1 make exactly 64, so nothing has been dropped yet.
    ASSERT_EQ(read_load_history(p).size(), 64u);
    // With "at" 50 the new entry is older than A@1 at 106. Were the current key not exempt, it
    // would drop itself.
    ASSERT_TRUE(append_load_run_at(p, "fresh", "1", run(1), 50));
    h = read_load_history(p);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.count("A@1"), 0u);
    EXPECT_EQ(h.count("FRESH@1"), 1u);
}

// A link planted at the temporary name is refused, not written through.
TEST(LoadHistory, WriteRefusesALinkAtTheTemporaryName) {
    test::TempHome home;
    fs::path p = home.root() / "game-load-history.json";
    fs::path elsewhere = home.root() / "elsewhere.txt";
    write_text(elsewhere, "keep");
    fs::create_symlink(elsewhere, home.root() / "game-load-history.json.tmp");
    EXPECT_FALSE(append_load_run_at(p, "a", "1", run(1), 1));
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_FALSE(fs::exists(p));
}

TEST(LoadHistory, BrokenFilesAreMovedAside) {
    test::TempHome home;
    fs::path p = home.root() / "game-load-history.json";
    // An unknown key is ignored, but its value is still parsed, and 600 nested arrays are too
    // deep.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The text with the NUL is joined from a std::string, because a plain literal would be cut off
    // there and the "{}" behind it would not reach the file.
    const std::string broken[] = {
        "[1,2]",
        R"({"A@1":{"at":1,"runs":[{"totalMs":5}]}})",
        R"({"A@1":{"at":1,"at":2}})",
        R"({"A@1":{"runs":[{"totalMs":1.5,"stageMs":{}}]}})",
        R"({"A@1":{"runs":[{"totalMs":1,"stageMs":{"jvm":1,"jvm":2}}]}})",
        "{} x",
        std::string(R"({"A@1":{"at":1}})") + '\0' + "{}",
        R"({"A@1":{"at":1,"x":)" + deep + "}}",
    };
    for (const std::string& text : broken) {
        write_text(p, text);
        EXPECT_TRUE(read_load_history(p).empty()) << text;
        EXPECT_FALSE(fs::exists(p)) << text;
        // The broken text is kept whole under the name plus ".bad", and each round replaces the
        // one before.
        EXPECT_EQ(read_text(home.root() / "game-load-history.json.bad"), text);
    }
    // The line names the fault and where it stands.
    write_text(p, R"({"A@1":{"runs":[{"totalMs":1,"stageMs":{"jvm":1,"jvm":2}}]}})");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_load_history(p).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[game-load] история не читается (duplicate field `jvm` at line 1 column "),
              std::string::npos)
        << err;
    // A repeated top-level key keeps its last value; unknown keys are ignored.
    write_text(p,
               R"({"A@1":{"at":1},"A@1":{"at":2,"x":0,"runs":[{"totalMs":3,"stageMs":{"jvm":3},"y":1}]}} )");
    // Only the top level may repeat a key; a repeated field or stage broke the file above. The
    // trailing space is accepted, unlike trailing text.
    auto h = read_load_history(p);
    EXPECT_EQ(h["A@1"].at, 2u);
    EXPECT_EQ(h["A@1"].runs.at(0), run(3, {{"jvm", 3}}));
    EXPECT_TRUE(read_load_history(home.root() / "missing.json").empty());
}

TEST(ExpectedLoad, FromRecentRuns) {
    LoadHistory h;
    auto& e = h["S@1"];
    e.runs = {run(0), run(700000)};
    for (uint64_t t : {10000, 20000, 30000, 40000, 50000, 60000, 70000}) e.runs.push_back(run(t));
    // Nine runs go in and five come out, with 30000 in front: the older ones are cut and the order
    // stays oldest first.
    auto recent = recent_valid_runs(h, "S@1");
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent.front().total_ms, 30000u);

    std::vector<LoadRun> four = {run(30000, {{"jvm", 1000}, {"mods", 10000}}), run(40000, {{"jvm", 3000}}),
                                 run(50000), run(60000)};
    // The totals' median is (40000 + 50000) / 2. A stage's median uses only the runs that have it:
    // jvm gets (1000 + 3000) / 2, mods its single 10000, and the other five stages 33000 / 5 =
    // 6600 each.
    auto exp = expected_from_runs(four);
    ASSERT_TRUE(exp);
    EXPECT_EQ(exp->total_ms, 45000u);
    EXPECT_EQ(exp->stage_ms[0], 2000u);
    EXPECT_EQ(exp->stage_ms[3], 10000u);
    // The stages without a value share what is left of the total.
    EXPECT_EQ(exp->stage_ms[1], (45000u - 12000u) / 5);
    EXPECT_FALSE(expected_from_runs({}));
}

TEST(GameLoadHistoryCommand, EmptyBeforeAnyGame) {
    AppState st;
    test::RecordingSink ev;
    test::QuietDesktop d;
    CommandContext ctx{st, ev, d};
    json none = json::object();
    EXPECT_EQ(*game_load_history(Args(none, "game_load_history"), ctx), json::array());
    auto m = std::make_shared<GameMonitor>(ctx, 1, Clock::now());
    m->recent_runs = {run(5, {{"jvm", 5}})};
    put_game_monitor(st, m);
    EXPECT_EQ(*game_load_history(Args(none, "game_load_history"), ctx),
              ojson::parse(R"([{"totalMs":5,"stageMs":{"jvm":5}}])"));
}

}  // namespace
}  // namespace corvesta::game
