/*
 * Follows a game's loading from raw state to a stored run. Plain functions take a LoadState and a
 * time in milliseconds since the start and give a ready decision, a progress snapshot or a run for
 * the history; since the time is an argument, no test has to wait. The last test joins these steps
 * on a GameMonitor: an accepted ready signal sets the state, sends the events and appends the run
 * to the history file, and later signals change nothing.
 */
#include "commands/game/load_model.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include "commands/game/load_history.hpp"
#include "core/shared_state.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

TEST(XmxFromArgs, LastValidWins) {
    // An invalid argument does not undo an earlier valid one: 99999999999T overflows 64 bits, so
    // the 1G before it stands. A number without a suffix is in bytes, a leading plus is allowed,
    // and the suffix may be in either case while "-Xmx" itself may not.
    struct Case {
        std::vector<std::string> args;
        std::optional<uint64_t> want;
    } cases[] = {
        {{"-Xmx4G", "-Xmx512m"}, 512ull << 20},
        {{"-Xmx"}, std::nullopt},
        {{"-XmxQ"}, std::nullopt},
        {{"-Xmx2048"}, 2048},
        {{"-Xmx1G", "-Xmx99999999999T"}, 1ull << 30},
        {{"-Xmx+2k"}, 2048},
        {{"-Xmx+k"}, std::nullopt},
        {{"-xmx4g", "-Xms1g"}, std::nullopt},
        {{"-Xmx3t"}, 3ull << 40},
    };
    // The message uses back(), so each case needs at least one argument.
    for (const auto& c : cases) EXPECT_EQ(xmx_from_args(c.args), c.want) << c.args.back();
}

TEST(MedianLoadMs, OddEvenAndEmpty) {
    EXPECT_EQ(median_load_ms({}), std::nullopt);
    EXPECT_EQ(median_load_ms({9}), 9u);
    EXPECT_EQ(median_load_ms({60000, 30000, 50000, 40000}), 45000u);
    // The mean of the middle two is taken in whole numbers: 15 / 2 gives 7.
    EXPECT_EQ(median_load_ms({7, 8}), 7u);
    EXPECT_EQ(median_load_ms({3, 1, 2}), 2u);
}

TEST(Readiness, LoaderSoundAndTimeout) {
    LoadState s;
    s.modern_version = true;
    s.loader_done_at = 41000;
    // The loader rule needs a full 1000 ms after loader_done_at, so 41999 is one short.
    EXPECT_EQ(decide_readiness(s, 41999), std::nullopt);
    EXPECT_EQ(decide_readiness(s, 42000), ReadySource::Loader);

    // An old game never becomes ready by its sound line, only by the time-out.
    LoadState old;
    old.sound_started_at = 20000;
    // modern_version was left unset here. The limit of ten minutes is inclusive: 600000 already
    // counts.
    EXPECT_EQ(decide_readiness(old, 599999), std::nullopt);
    EXPECT_EQ(decide_readiness(old, 600000), ReadySource::Timeout);

    // While the core mod's load lines still come, the sound rule waits 20 s.
    LoadState modern;
    modern.modern_version = true;
    modern.progress_bar_seen = true;
    modern.sound_started_at = 10000;
    modern.last_load_line_at = 12000;
    // The last load line is 2000 ms old, so lines still count as coming, and only 4000 ms have
    // passed since the sound line.
    EXPECT_EQ(decide_readiness(modern, 14000), std::nullopt);
    modern.last_load_line_at = 14000;
    EXPECT_EQ(decide_readiness(modern, 16000), std::nullopt);
    // Load lines stopped more than 3 s ago: 3 s after the sound line suffice.
    EXPECT_EQ(decide_readiness(modern, 17001), ReadySource::Sound);
    modern.last_load_line_at = 29000;
    // Lines still come, the last one 1000 ms ago, but 30000 - 10000 reaches the full 20 s.
    EXPECT_EQ(decide_readiness(modern, 30000), ReadySource::Sound);
}

TEST(LoadSnapshot, EtaAndFreshness) {
    LoadState s;
    s.stage = 4;
    s.stage_at = {0, 1000, 2000, 3000, 10000, std::nullopt, std::nullopt};
    ExpectedLoad e;
    e.total_ms = 20000;
    e.stage_ms = {0, 0, 0, 0, 5000, 2000, 2000};
    s.last_load_line_at = 14000;
    s.heap_used = 5;
    s.bar = Bar{"Mod x", 3, 40};
    s.message = "m";
    json ev = load_snapshot(s, 14500, LoadSample{100, 200, 12.345f}, e);
    // Stage 4 began at 10000, so 4500 of its 5000 ms are gone. The 500 left are raised to 1000,
    // and the two later stages add 2000 each.
    EXPECT_EQ(ev["etaMs"], 5000);
    EXPECT_EQ(ev["elapsedMs"], 14500);
    EXPECT_EQ(ev["expectedMs"], 20000);
    // The sample is rounded to one decimal as a double; 12.3f widened to double would not compare
    // equal.
    EXPECT_EQ(ev["cpuPercent"], 12.3);
    EXPECT_EQ(ev["heapUsedBytes"], 5);
    EXPECT_EQ(ev["bar"]["label"], "Mod x");
    EXPECT_EQ(ev["stage"], json({{"id", "resources"}, {"index", 4}, {"total", 7}}));
    EXPECT_EQ(ev["ready"], false);

    // Three seconds after the last load line the bar, message and heap go away.
    ev = load_snapshot(s, 17001, {}, std::nullopt);
    EXPECT_TRUE(ev["bar"].is_null());
    EXPECT_TRUE(ev["message"].is_null());
    EXPECT_TRUE(ev["heapUsedBytes"].is_null());
    EXPECT_TRUE(ev["etaMs"].is_null());

    // At least one second is left of the current stage.
    ev = load_snapshot(s, 16000, {}, e);
    EXPECT_EQ(ev["etaMs"], 1000 + 4000);

    apply_ready(s, ReadySource::Loader, 18000);
    // Once ready, the elapsed time stays at the moment of readiness although the clock has moved
    // on to 19000, and etaMs is 0 even without an expectation.
    ev = load_snapshot(s, 19000, {}, std::nullopt);
    EXPECT_EQ(ev["etaMs"], 0);
    EXPECT_EQ(ev["elapsedMs"], 18000);
    EXPECT_EQ(ev["ready"], true);
}

TEST(LoadRunOf, StagesUpToReadiness) {
    LoadState s;
    move_stage(s, 3, 1000);  // skipped stages share the stamp
    EXPECT_EQ(s.stage_at[1], 1000u);
    EXPECT_EQ(s.stage_at[2], 1000u);
    move_stage(s, 2, 5000);  // never backwards
    EXPECT_EQ(s.stage, 3);
    move_stage(s, 5, 4000);
    apply_ready(s, ReadySource::Sound, 7000);
    apply_ready(s, ReadySource::Mod, 9000);  // once only
    EXPECT_EQ(s.ready_source, ReadySource::Sound);
    auto run = load_run_of(s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->total_ms, 7000u);
    // A stage lasts until the stamp of the next: mods from 1000 to 4000, world from 4000 to
    // readiness at 7000. Skipped stages get 0, and the sum equals the total.
    std::map<std::string, uint64_t> want = {{"jvm", 1000},    {"discovery", 0}, {"mixins", 0}, {"mods", 3000},
                                            {"resources", 0}, {"world", 3000},  {"menu", 0}};
    EXPECT_EQ(run->stage_ms, want);

    LoadState timed_out;
    // A time-out makes no run, so the ten-minute wait does not enter later medians.
    apply_ready(timed_out, ReadySource::Timeout, 600000);
    EXPECT_FALSE(load_run_of(timed_out));
}

// ctx comes last because it is built from the members above it. The home is applied to the process
// because load_history_path() takes no argument.
struct MonitorFixture {
    test::TempHome home;
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};

    MonitorFixture() { home.apply_to_process(); }

    std::shared_ptr<GameMonitor> monitor(uint32_t pid, std::optional<uint16_t> tag) {
        // The start lies 5 s back, so a game that becomes ready has a total above zero.
        auto m = std::make_shared<GameMonitor>(ctx, pid, Clock::now() - std::chrono::seconds(5));
        m->slug = "alpha";
        m->version_label = "1.0";
        m->launch_tag = tag;
        // The monitor is put into the state and its pid becomes the running one, so a second call
        // takes over from the first.
        put_game_monitor(state, m);
        state.get<RunningGame>().pid = int32_t(pid);
        return m;
    }
};

TEST(GameReadySignal, OnlyTheCurrentBrokersGame) {
    MonitorFixture f;
    auto untagged = f.monitor(4242, std::nullopt);
    on_game_ready_signal(f.state, 5000);
    EXPECT_FALSE(untagged->ready.load());

    auto m = f.monitor(4243, 5000);
    // Each of the next three signals fails one condition: the tag differs, the monitor is
    // stopping, or the running pid is another. None may set ready or send an event.
    on_game_ready_signal(f.state, 5001);
    EXPECT_FALSE(m->ready.load());
    m->stop = true;
    on_game_ready_signal(f.state, 5000);
    EXPECT_FALSE(m->ready.load());
    m->stop = false;
    f.state.get<RunningGame>().pid = 1;
    on_game_ready_signal(f.state, 5000);
    EXPECT_FALSE(m->ready.load());
    EXPECT_TRUE(f.events.named("launcher://game-ready").empty());

    f.state.get<RunningGame>().pid = 4243;
    on_game_ready_signal(f.state, 5000);
    ASSERT_TRUE(m->ready.load());
    auto ready = f.events.named("launcher://game-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["source"], "mod");
    EXPECT_EQ(ready[0]["pid"], 4243);
    EXPECT_EQ(f.events.named("launcher://game-load").back()["ready"], true);

    // A later signal (or the ticker's decision) sends nothing more.
    on_game_ready_signal(f.state, 5000);
    game_ready(*m, ReadySource::Loader, 99);
    EXPECT_EQ(f.events.named("launcher://game-ready").size(), 1u);

    // The run went into the load history under its key.
    auto h = read_load_history(*load_history_path());
    // The key comes from the slug and the version label. A single run shows that the repeated
    // signals did not append again.
    ASSERT_EQ(h.count("ALPHA@1.0"), 1u);
    EXPECT_EQ(h["ALPHA@1.0"].runs.size(), 1u);
}

}  // namespace
}  // namespace corvesta::game
