/*
 * Takes the game's output from raw bytes to state, events and crash notices. Load reports and
 * marker lines move the LoadState of the monitor; a report is swallowed, while other text goes on
 * as output. Crash lines become notices, and a list of crashes already seen, shared between the
 * streams, keeps one crash from being told twice. The last test runs the whole path: a thread
 * reads a pipe until its end and fills the events, the tail and the crash channel.
 */
#include "commands/game/output.hpp"
#include "support/quiet_desktop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_sink.hpp"

namespace corvesta::game {
namespace {

using namespace std::chrono_literals;

// The members build on each other in order of declaration: ctx needs the three above it, and m
// needs ctx.
struct Fixture {
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};
    std::shared_ptr<GameMonitor> m = std::make_shared<GameMonitor>(ctx, 77, Clock::now() - 10s);
};

TEST(LoadLine, ModBarMovesToModsAndIsConsumed) {
    Fixture f;
    auto rest =
        parse_load_line(*f.m, R"([cv-load] {"bars":[{"label":"Mod loading","current":3,"total":40}]})");
    // No value means the whole line was a load report, with nothing left to pass on.
    EXPECT_FALSE(rest);
    const auto& s = f.m->load;
    EXPECT_EQ(s.stage, 3);
    EXPECT_EQ(s.stage_at[1], s.stage_at[3]);
    EXPECT_EQ(s.stage_at[2], s.stage_at[3]);
    ASSERT_TRUE(s.bar);
    EXPECT_EQ(s.bar->current, 3);
    EXPECT_TRUE(s.last_load_line_at);
}

TEST(LoadLine, TextBeforeThePrefixGoesOn) {
    Fixture f;
    f.m->load.heap_used = 5;
    f.m->load.message = "old";
    f.m->load.bar = Bar{"b", 1, 2};
    // A report replaces the earlier values as a whole: an empty one clears heap, message and bar,
    // and still counts as a sign of loading by its time.
    auto rest = parse_load_line(*f.m, "noise [cv-load] {}");
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "noise ");
    EXPECT_FALSE(f.m->load.heap_used);
    EXPECT_FALSE(f.m->load.message);
    EXPECT_FALSE(f.m->load.bar);
    EXPECT_TRUE(f.m->load.last_load_line_at);
}

TEST(LoadLine, FieldRules) {
    struct Case {
        std::string json;
        bool valid;
    } cases[] = {
        {R"({"heapUsed":1.5})", false},
        {R"({"heapUsed":1,"heapUsed":2})", false},
        {R"({"bars":[{"label":"x","current":1}]})", false},
        {R"({"done":null})", false},
        {R"({} trailing)", false},
        {R"([1])", false},
        {R"({"heapUsed":-1,"heapMax":0,"message":"  hi  ","extra":[1]})", true},
    };
    for (const auto& c : cases) {
        // A new Fixture for each case, since a time stamp left by one would count for the next.
        Fixture f;
        // A malformed report is swallowed like a good one, so it does not show up as game output;
        // only the missing time stamp tells that it was refused.
        EXPECT_FALSE(parse_load_line(*f.m, "[cv-load] " + c.json)) << c.json;
        EXPECT_EQ(f.m->load.last_load_line_at.has_value(), c.valid) << c.json;
    }
    Fixture f;
    parse_load_line(*f.m, R"([cv-load]   {"heapUsed":-1,"heapMax":0,"message":"  hi  "}  )");
    // A negative heap size and a zero maximum do not make the report invalid; they are stored as
    // absent.
    EXPECT_FALSE(f.m->load.heap_used);
    EXPECT_FALSE(f.m->load.heap_max);
    EXPECT_EQ(f.m->load.message, "hi");
}

TEST(LoadLine, DoneAndProgressBar) {
    Fixture f;
    parse_load_line(*f.m, R"([cv-load] {"done":true})");
    EXPECT_FALSE(f.m->load.loader_done_at);  // no bars: nothing finishes

    parse_load_line(
        *f.m,
        R"([cv-load] {"bars":[{"label":"Minecraft Progress","current":1,"total":0},{"label":"A","current":-5,"total":10}]})");
    // The "Minecraft Progress" bar moves the stage to 4 and is remembered, while the bar kept for
    // display is A, its -5 raised to 0.
    EXPECT_EQ(f.m->load.stage, 4);
    EXPECT_TRUE(f.m->load.progress_bar_seen);
    ASSERT_TRUE(f.m->load.bar);
    EXPECT_EQ(f.m->load.bar->label, "A");
    EXPECT_EQ(f.m->load.bar->current, 0);
    parse_load_line(*f.m, R"([cv-load] {"bars":[{"label":"A","current":15,"total":10}]})");
    // 15 of 10 is cut to the total.
    EXPECT_EQ(f.m->load.bar->current, 10);
    // The progress bar went away: the loader is done.
    EXPECT_TRUE(f.m->load.loader_done_at);
    EXPECT_EQ(f.m->load.stage, 6);

    Fixture g;
    parse_load_line(*g.m, R"([cv-load] {"bars":[{"label":"Minecraft Progress","current":1,"total":5}]})");
    // An empty list also means that the progress bar is gone, whereas the report without "bars" at
    // the top of the test finished nothing.
    parse_load_line(*g.m, R"([cv-load] {"bars":[]})");
    EXPECT_TRUE(g.m->load.loader_done_at);
    EXPECT_FALSE(g.m->load.bar);
}

TEST(LoaderMarkers, Table) {
    // The text of a marker needs a log header before it: the bare "Found mod file a.jar" gives no
    // stage. The worker line is known by its thread name instead.
    struct Case {
        const char* line;
        std::optional<uint8_t> stage;
    } cases[] = {
        {"[modloading-worker-0/DEBUG] x", 3},
        {"Found mod file a.jar", std::nullopt},
        {"[12:00] [main/INFO]: Found mod file a.jar", 1},
        {"[12:00] [main/INFO]: Launching target 'forgeclient'", 2},
        {"[12:00] [main/INFO]: Reloading ResourceManager: x", 4},
        {"[12:00] [Render thread/INFO]: Sound engine started  ", 5},
        {"[12:00] [main/INFO]: Loading 5 mods with Fabric Loader 0.15", 1},
        {"[12:00] [main/INFO]: nothing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_load_marker(c.line), c.stage) << c.line;

    Fixture f;
    move_stage(f.m->load, 4, 1);
    // A marker line goes on as ordinary output, and a marker for stage 1 does not pull the load
    // back from 4.
    EXPECT_TRUE(parse_load_line(*f.m, "[12:00] [main/INFO]: Found mod file a.jar"));
    EXPECT_EQ(f.m->load.stage, 4);
    parse_load_line(*f.m, "[12:00] [Render thread/INFO]: Sound engine started");
    EXPECT_EQ(f.m->load.stage, 5);
    EXPECT_TRUE(f.m->load.sound_started_at);
}

constexpr const char* kSaved =
    "[12:00:00] [Render thread/FATAL] [net.minecraft.client.Minecraft/]: Minecraft ran into a problem! "
    "Report "
    "saved to: /g/crash-reports/c.txt";
// This line gives no path, so the report has to be gathered from the lines that follow it.
constexpr const char* kUnsaved =
    "[12:00:00] [Render thread/FATAL] [mc/]: Minecraft ran into a problem! Crash report could not be saved.";

TEST(CrashLines, OneNoticePerReportAcrossStreams) {
    std::vector<SeenCrash> seen;
    // a and b are the pending texts of two streams. seen is common to both, which is how the same
    // report on the second stream is recognised.
    std::optional<PendingCrashText> a, b;
    auto t0 = Clock::now();
    auto n1 = classify_log_line(a, seen, kSaved, t0);
    ASSERT_EQ(n1.size(), 1u);
    EXPECT_EQ(n1[0].report_path, "/g/crash-reports/c.txt");
    EXPECT_TRUE(classify_log_line(b, seen, kSaved, t0 + 1ms).empty());
    // A saved report is known by its path, so it is still the same one ten minutes later; the 2 s
    // window below is for unsaved ones.
    EXPECT_TRUE(classify_log_line(a, seen, kSaved, t0 + 10min).empty());
    EXPECT_TRUE(seen[0].repeated);

    // Only a fatal line in the form of the game's logger counts.
    EXPECT_TRUE(
        classify_log_line(a, seen, "x/FATAL]: Minecraft ran into a problem! Report saved to: /x.txt", t0)
            .empty());
    // The level stands in the third bracket here instead of the second, so the header has the
    // wrong form.
    EXPECT_TRUE(classify_log_line(
                    a, seen, "[a] [b] [c/FATAL]: Minecraft ran into a problem! Report saved to: /y.txt", t0)
                    .empty());
    EXPECT_EQ(seen.size(), 1u);
}

TEST(CrashLines, UnsavedReportCollectsFourHundredLines) {
    std::vector<SeenCrash> seen;
    std::optional<PendingCrashText> p;
    auto t0 = Clock::now();
    EXPECT_TRUE(classify_log_line(p, seen, kUnsaved, t0).empty());
    ASSERT_TRUE(p);
    std::vector<CrashNotice> got;
    // The time stays at t0, so it is the line count that ends the collection. The bound of 500
    // stops the loop if no notice comes.
    for (int i = 0; i < 500 && got.empty(); ++i)
        got = classify_log_line(p, seen, "line " + std::to_string(i), t0);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].report_text);
    EXPECT_EQ(std::count(got[0].report_text->begin(), got[0].report_text->end(), '\n'), 399);
    EXPECT_TRUE(got[0].report_text->ends_with("line 399"));
    EXPECT_FALSE(p);

    // A second unsaved crash within 2 s is the same one; a record start closes a pending text.
    EXPECT_TRUE(classify_log_line(p, seen, kUnsaved, t0 + 1s).empty());
    EXPECT_FALSE(p);
    // This is 4 s after the first crash and 3 s after its repeat, so it starts a new text.
    EXPECT_TRUE(classify_log_line(p, seen, kUnsaved, t0 + 4s).empty());
    ASSERT_TRUE(p);
    classify_log_line(p, seen, "---- Minecraft Crash Report ----", t0 + 4s);
    // The line that closes the text belongs to the logger and is left out of the report.
    auto closed = classify_log_line(p, seen, "[12:00:01] [main/INFO]: next", t0 + 5s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].report_text, "---- Minecraft Crash Report ----");
}

TEST(OutputLines, ReportPathStopLineAndTags) {
    EXPECT_EQ(crash_report_path("#@!@# Crash report saved to: #@!@# /a/b.txt  "), "/a/b.txt");
    EXPECT_EQ(crash_report_path("Crash report saved to:   "), std::nullopt);
    // The path starts after the last "#@!@#", so marks inside the text before it do no harm.
    EXPECT_EQ(crash_report_path("Crash report saved to: x#@!@#y#@!@#/z.txt"), "/z.txt");

    EXPECT_TRUE(
        is_stopping_line("[12:00:00] [Render thread/INFO] [net.minecraft.client.Minecraft/]: Stopping!"));
    EXPECT_TRUE(is_stopping_line("[12:00:00] [Client thread/INFO]: Stopping!  "));
    EXPECT_FALSE(is_stopping_line("[12:00:00] [Render thread/INFO]: Stopping!!"));
    // The thread must be in the second bracket, and one space must part it from the time.
    EXPECT_FALSE(is_stopping_line("[a] [b] [Render thread/INFO]: Stopping!"));
    EXPECT_FALSE(is_stopping_line("[12:00:00][Render thread/INFO]: Stopping!"));

    EXPECT_EQ(strip_log_tag(" [a.b/]: x"), ": x");
    EXPECT_EQ(strip_log_tag(" (Main): x"), ": x");
    // A tag with a space inside is taken for message text and left in place.
    EXPECT_EQ(strip_log_tag(" [a b]: x"), " [a b]: x");
}

// The reader on a real pipe: line ends, the 200-line tail, the cap on one line.
TEST(OutputReader, PipeToTailAndEvents) {
    Fixture f;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto out = std::make_shared<GameOutputState>();
    auto ch = std::make_shared<CrashChannel>();
    // The Sender goes to the thread, so the channel can close when the reader is done.
    std::thread reader(game_output_reader, f.ctx, std::string("stdout"), fds[0], f.m, out,
                       CrashChannel::Sender(ch));
    // All carriage returns before a line feed are dropped, and the line that is then empty is
    // still sent.
    std::string data = "first\r\r\n\r\r\n";
    for (int i = 0; i < 300; ++i) data += "line " + std::to_string(i) + "\n";
    data += std::string(100000, 'x') + "\n";
    data += "[cv-load] {}\n";
    data += kSaved;  // no line feed at the end
    // The text is over 100000 bytes, more than a pipe usually holds, so this write can finish only
    // while the thread is reading.
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    ::close(fds[1]);
    // The reader stops at the end of input, so joining before the write end is closed would wait
    // forever.
    reader.join();

    auto lines = f.events.named("launcher://mc-stdout");
    // "first", the empty line, 300 numbered lines, the long line and the crash line; the load
    // report is swallowed. The long line counts once, so what exceeds the cap is dropped, not sent
    // as a further line.
    ASSERT_EQ(lines.size(), 2u + 300u + 1u + 1u);
    EXPECT_EQ(lines[0], json({{"stream", "stdout"}, {"line", "first"}}));
    EXPECT_EQ(lines[1]["line"], "");
    EXPECT_EQ(lines[302]["line"].get<std::string>().size(), kMaxLineBytes);
    EXPECT_EQ(out->output_tail.size(), kTailLines);
    EXPECT_EQ(out->output_tail.back(), kSaved);
    EXPECT_EQ(out->saved_report_path, std::nullopt);  // not the "Crash report saved to:" form
    CrashNotice n;
    EXPECT_EQ(ch->receive(n, Clock::now() + 1s), CrashChannel::Recv::Item);
    EXPECT_EQ(n.report_path, "/g/crash-reports/c.txt");
    // With the notice taken and the Sender gone, the channel answers Closed instead of waiting out
    // the second.
    EXPECT_EQ(ch->receive(n, Clock::now() + 1s), CrashChannel::Recv::Closed);
}

}  // namespace
}  // namespace corvesta::game
