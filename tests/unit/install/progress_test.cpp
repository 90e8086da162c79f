#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "commands/install/progress.hpp"
#include "core/launch_state.hpp"

using namespace corvesta;
using namespace corvesta::install;
using namespace std::chrono_literals;

namespace {

ProgressRecord record_at(ProgressClock::time_point t0) {
    ProgressRecord r;
    r.stage_started = r.last_sample_at = r.last_change_at = t0;
    return r;
}

class RecordingSink : public EventSink {
  public:
    void emit(std::string_view event, const ojson& payload) override {
        std::lock_guard lk(m);
        events.push_back({std::string(event), payload, ProgressClock::now()});
        cv.notify_all();
    }
    struct Seen {
        std::string name;
        json payload;
        ProgressClock::time_point at;
    };
    std::vector<Seen> take() {
        std::lock_guard lk(m);
        return events;
    }
    bool wait_for_count(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] { return events.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> events;
};

}  // namespace

TEST(Progress, CreepWithoutMeasure) {
    auto t0 = ProgressClock::now();
    ProgressRecord r = record_at(t0);
    r.range_from = 8, r.range_to = 62;
    // Ticks every 100 ms for 7 s: the shown value follows the creeping target closely.
    json last;
    for (int i = 1; i <= 70; ++i) last = progress_tick(r, t0 + i * 100ms);
    double target = 8 + 54 * (0.7 * (1 - std::exp(-1.0)) + 0.22 * (1 - std::exp(-7.0 / 120)));
    EXPECT_NEAR(last["percent"].get<double>(), target, 0.6);
    EXPECT_EQ(last["stageSec"], 7);
    // After ten minutes the stage is still short of 92 % of its range.
    for (int i = 1; i <= 60; ++i) progress_tick(r, t0 + 7s + i * 10s);
    EXPECT_LT(r.percent, 8 + 54 * 0.92);
}

// While a failed request waits to be tried again, the bar that shows only time passing stands
// still, and goes on from there (not with a jump) once the retry is over.
TEST(Progress, RetriesHoldTheCreep) {
    auto t0 = ProgressClock::now();
    auto target = [](double t) {
        return 8 * (0.7 * (1 - std::exp(-t / 7)) + 0.22 * (1 - std::exp(-t / 120)));
    };
    ProgressRecord r = record_at(t0);
    r.range_from = 0, r.range_to = 8;
    for (int i = 1; i <= 10; ++i) progress_tick(r, t0 + i * 100ms);
    const float at_retry = r.percent;
    r.retry = ProgressRetry{2, 4, "не удалось подключиться"};
    r.retry_since = t0 + 1s;
    for (int i = 11; i <= 50; ++i) progress_tick(r, t0 + i * 100ms);
    EXPECT_NEAR(r.percent, target(1), 0.05);
    EXPECT_LT(r.percent, at_retry + 0.3);
    ASSERT_GT(target(5) - target(1), 1.5);  // what the bar would have crept meanwhile
    // Four seconds held; the stage's own time goes on from where it stood.
    r.retry.reset();
    r.retry_since.reset();
    r.retry_held = 4s;
    for (int i = 51; i <= 60; ++i) progress_tick(r, t0 + i * 100ms);
    EXPECT_NEAR(r.percent, target(2), 0.3);
    EXPECT_EQ(progress_tick(r, t0 + 6s)["stageSec"], 6);
}

TEST(Progress, ShownPercentSteps) {
    auto t0 = ProgressClock::now();
    struct Case {
        float shown, fraction, want;
    } cases[] = {
        {0, 0.1f, 3.0f},        // a jump of 10 points moves by 3
        {5, 0.054f, 5.4f},      // a gap of 0.5 or less closes at once
        {50, 0.5001f, 50.01f},  // tiny gaps close at once too
        {40, 0.3f, 40},         // a target below the shown value changes nothing
        {98.9f, 1.0f, 99},      // never above 99
    };
    for (const auto& c : cases) {
        ProgressRecord r = record_at(t0);
        r.range_from = 0, r.range_to = 100;
        r.percent = c.shown;
        r.fraction = c.fraction;
        progress_tick(r, t0 + 100ms);
        EXPECT_NEAR(r.percent, c.want, 0.001) << c.shown << " " << c.fraction;
    }
    // Just above the closing gap the step is 30 % of it.
    ProgressRecord r = record_at(t0);
    r.range_from = 0, r.range_to = 100;
    r.percent = 10;
    r.fraction = 0.10501f;
    progress_tick(r, t0 + 100ms);
    EXPECT_NEAR(r.percent, 10.1503, 0.001);
    r.percent = 10;
    r.range_to = 1000;  // target 105.01: step 0.3 × 95
    progress_tick(r, t0 + 200ms);
    EXPECT_NEAR(r.percent, 38.503, 0.01);
}

TEST(Progress, ByteModeUnitsAndTotals) {
    auto t0 = ProgressClock::now();
    ProgressRecord r = record_at(t0);
    r.range_from = 8, r.range_to = 62;
    r.byte_mode = true;
    r.download_started = t0;
    r.percent = 61.9f;
    // Totals of nothing: the stage is complete.
    progress_tick(r, t0 + 100ms);
    EXPECT_NEAR(r.percent, 62, 0.001);
    // Ten files of 1 byte and one of 1 MiB, all done: 11 × 262144 + 1048586 units of as many.
    ProgressRecord b = record_at(t0);
    b.range_from = 0, b.range_to = 90;
    b.byte_mode = true;
    b.download_started = t0;
    b.total_files = 11, b.total_bytes = 1048586;
    b.files_done->store(11);
    b.bytes_done->store(1048586);
    json ev = progress_tick(b, t0 + 100ms);
    EXPECT_EQ(ev["etaSec"], 0);
    EXPECT_EQ(ev["doneFiles"], 11);
    b.files_done->store(5);
    b.bytes_done->store(0);
    ProgressRecord half = b;
    half.percent = 0;
    progress_tick(half, t0 + 200ms);
    double units = 5 * 262144.0, total = 11 * 262144.0 + 1048586;
    double target = 90 * units / total;
    EXPECT_NEAR(half.percent, std::min(target, 0.3 * target), 0.01);
    // Shown bytes never decrease and never pass a positive total.
    ProgressRecord s = record_at(t0);
    s.total_bytes = 100;
    s.bytes_done->store(150);
    progress_tick(s, t0 + 100ms);
    EXPECT_EQ(s.shown_bytes, 100);
    s.bytes_done->store(20);
    json later = progress_tick(s, t0 + 200ms);
    EXPECT_EQ(later["downloadedBytes"], 100);
}

TEST(Progress, SpeedAndTimeLeft) {
    auto t0 = ProgressClock::now();
    ProgressRecord r = record_at(t0);
    r.byte_mode = true;
    r.download_started = t0;
    r.total_bytes = 100 * 1048576;
    r.total_files = 100;
    // One MiB and one file every 100 ms for 5 s.
    json ev;
    for (int i = 1; i <= 50; ++i) {
        r.bytes_done->store(static_cast<uint64_t>(i) * 1048576);
        r.files_done->store(static_cast<uint64_t>(i));
        ev = progress_tick(r, t0 + i * 100ms);
    }
    EXPECT_NEAR(ev["speedKbps"].get<double>(), 10240, 50);
    EXPECT_EQ(ev["filesPerSec"], 10);
    EXPECT_NEAR(ev["etaSec"].get<double>(), 5, 1);
    // Counters that do not move for 3 s keep the last time left.
    for (int i = 51; i <= 80; ++i) ev = progress_tick(r, t0 + i * 100ms);
    uint32_t kept = r.eta_sec;
    EXPECT_GT(kept, 5u);  // the rate sank while nothing moved
    for (int i = 81; i <= 120; ++i) ev = progress_tick(r, t0 + i * 100ms);
    EXPECT_EQ(r.eta_sec, kept);
    // A huge remainder at a crawl is capped at a day.
    ProgressRecord slow = record_at(t0);
    slow.download_started = t0;
    slow.total_bytes = int64_t(1) << 50;
    slow.bytes_done->store(1);
    progress_tick(slow, t0 + 2s);
    slow.bytes_done->store(2);
    progress_tick(slow, t0 + 2100ms);
    EXPECT_EQ(slow.eta_sec, 86400u);
}

TEST(Progress, LiveRunCadenceKeysAndEnd) {
    AppState st;
    RecordingSink sink;
    {
        ProgressRun run = progress_begin(st, sink);
        EXPECT_TRUE(progress_run_active(st));
        EXPECT_TRUE(st.get<LaunchActivity>().progress_active.load());
        sink.wait_for_count(1);
        auto first = sink.take().at(0);
        EXPECT_EQ(first.payload["stage"], "manifest");
        EXPECT_EQ(first.payload["doneFiles"], 0);
        EXPECT_EQ(first.payload["totalBytes"], 0);
        progress_stage(st, "mods", 8, 62);
        progress_start_downloads(st, 1000, 10);
        auto counters = progress_counters(st);
        ASSERT_TRUE(counters);
        for (int i = 1; i <= 10; ++i) {
            counters->bytes_done->fetch_add(100);
            counters->files_done->fetch_add(1);
            std::this_thread::sleep_for(40ms);
        }
        progress_finish_downloads(st);
        sink.wait_for_count(8);
    }
    EXPECT_FALSE(progress_run_active(st));
    EXPECT_FALSE(st.get<LaunchActivity>().progress_active.load());
    auto events = sink.take();
    size_t after_end = events.size();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(sink.take().size(), after_end);  // the ticker stopped with its run
    // Ticks are due 100 ms apart; a late one moves the schedule and is never caught up. The last
    // event is the run's end, sent at once.
    ASSERT_GE(events.size(), 9u);
    EXPECT_GE((events[events.size() - 2].at - events.front().at) / (events.size() - 2), 90ms);
    static const std::vector<std::string> keys = {"doneFiles",  "downloadedBytes", "etaSec", "filesPerSec",
                                                  "percent",    "speedKbps",       "stage",  "stageSec",
                                                  "totalBytes", "totalFiles"};
    double last_percent = -1;
    int64_t last_bytes = -1;
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(e.name, "launcher://progress");
        std::vector<std::string> got;
        for (auto it = e.payload.begin(); it != e.payload.end(); ++it) got.push_back(it.key());
        EXPECT_EQ(got, keys);
        double p = e.payload["percent"].get<double>();
        EXPECT_GE(p, last_percent);
        EXPECT_LE(p, 99);
        EXPECT_GE(e.payload["downloadedBytes"].get<int64_t>(), last_bytes);
        last_percent = p;
        last_bytes = e.payload["downloadedBytes"].get<int64_t>();
    }
}

TEST(Progress, EndingAReplacedRunLeavesTheNewerOne) {
    AppState st;
    RecordingSink sink;
    ProgressRun first = progress_begin(st, sink);
    ProgressRun second = progress_begin(st, sink);
    EXPECT_NE(first.run_id(), second.run_id());
    first.end();
    EXPECT_TRUE(progress_run_active(st));
    EXPECT_TRUE(st.get<LaunchActivity>().progress_active.load());
    second.end();
    EXPECT_FALSE(progress_run_active(st));
    // Updates without a run are ignored.
    progress_stage(st, "mods", 8, 62);
    progress_start_downloads(st, 1, 1);
    EXPECT_FALSE(progress_counters(st));
}

// Two installs back to back, the second begun while the first still runs: from then on the
// first run's ticker is silent and never ticks the second run's record.
TEST(Progress, ReplacedRunsTickerStopsAndLeavesTheNextRecordAlone) {
    AppState st;
    RecordingSink first_sink, second_sink;
    ProgressRun first = progress_begin(st, first_sink);
    first_sink.wait_for_count(1);
    ProgressRun second = progress_begin(st, second_sink);
    progress_stage(st, "second-run", 0, 50);
    // Several ticks of the second run, each one a moment at which the first ticker would have
    // ticked too.
    for (size_t n = 2; n <= 6; ++n) second_sink.wait_for_count(n);
    for (const auto& e : first_sink.take()) EXPECT_NE(e.payload["stage"], "second-run") << e.payload;
    // Ending the replaced run leaves the second one ticking.
    first.end();
    EXPECT_TRUE(progress_run_active(st));
    size_t seen = second_sink.take().size();
    second_sink.wait_for_count(seen + 2);
    second.end();
    EXPECT_FALSE(progress_run_active(st));
    for (const auto& e : first_sink.take()) EXPECT_NE(e.payload["stage"], "second-run");
}

TEST(Progress, SettledRunSendsItsLastStateAndNothingAfter) {
    AppState st;
    RecordingSink sink;
    ProgressRun run = progress_begin(st, sink);
    ASSERT_TRUE(sink.wait_for_count(1));
    // The whole install inside one tick: four files, the check, Java and the start.
    progress_stage(st, "mods", 8, 62);
    progress_start_downloads(st, 4096, 4);
    auto counters = progress_counters(st);
    ASSERT_TRUE(counters);
    counters->bytes_done->fetch_add(4096);
    counters->files_done->fetch_add(4);
    progress_finish_downloads(st);
    progress_stage(st, "verify", 62, 74);
    progress_stage(st, "jre", 76, 85.92f);
    progress_stage(st, "launch", 92, 99);
    progress_settle(st, sink);
    auto seen = sink.take();
    const json& last = seen.back().payload;
    EXPECT_EQ(last["stage"], "launch") << last;
    EXPECT_EQ(last["doneFiles"], 4) << last;
    EXPECT_EQ(last["totalFiles"], 4) << last;
    EXPECT_EQ(last["downloadedBytes"], 4096) << last;
    EXPECT_EQ(last["totalBytes"], 4096) << last;
    EXPECT_TRUE(progress_run_active(st));
    // The ticker stays quiet for the rest of the run (its next ticks were due well inside this),
    // and a second settle has nothing to add.
    EXPECT_FALSE(sink.wait_for_count(seen.size() + 1, 350ms));
    progress_settle(st, sink);
    run.end();
    EXPECT_EQ(sink.take().size(), seen.size());
    // Without a run nothing goes out.
    progress_settle(st, sink);
    EXPECT_EQ(sink.take().size(), seen.size());
}

// A run that ends before the game starts (a failure inside one tick) still sends the stage it got
// to, with how its request failed; a settled run sends nothing more at its end.
TEST(Progress, AnEndedRunSendsWhereItStopped) {
    AppState st;
    RecordingSink sink;
    {
        ProgressRun run = progress_begin(st, sink);
        ASSERT_TRUE(sink.wait_for_count(1));
        progress_stage(st, "mods", 8, 62);
        progress_request_failed(st, "timeout");
    }
    auto seen = sink.take();
    const json& last = seen.back().payload;
    EXPECT_EQ(last["stage"], "mods") << last;
    EXPECT_EQ(last["failure"], (json{{"kind", "timeout"}})) << last;
    EXPECT_FALSE(progress_run_active(st));

    RecordingSink settled;
    {
        ProgressRun run = progress_begin(st, settled);
        ASSERT_TRUE(settled.wait_for_count(1));
        progress_stage(st, "launch", 92, 99);
        progress_settle(st, settled);
    }
    auto after = settled.take();
    EXPECT_EQ(after.back().payload["stage"], "launch");
    EXPECT_FALSE(after.back().payload.contains("failure"));
    EXPECT_FALSE(settled.wait_for_count(after.size() + 1, 200ms));
}

TEST(Progress, FloatsAreWrittenShort) {
    EXPECT_EQ(json(float_json(32.6f)).dump(), "32.6");
    EXPECT_EQ(json(float_json(85.92f)).dump(), "85.92");
    EXPECT_EQ(json(float_json(0.0f)).dump(), "0.0");
}
