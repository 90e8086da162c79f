/*
 * Turns one shared record of the current run into the events that move the player's progress bar.
 * The install stages change the record under `m`, and do nothing when no run is active; a ticker
 * samples it through `progress_tick`, which also stores the smoothed speeds and bar position that
 * the next tick builds on. Both emitting paths take `emit_m` before `m` and release `m` before
 * sending, so a slow sink does not hold up the stages. A run goes from `progress_begin` through
 * its stages to `end`, and downloads must be started after their stage is set.
 */
#include "commands/install/progress.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "commands/install/state_records.hpp"
#include "core/launch_state.hpp"
#include "core/launcher_log.hpp"
#include "platform/runtime.hpp"

namespace corvesta::install {

namespace {

using std::chrono::duration;

double seconds_between(ProgressClock::time_point a, ProgressClock::time_point b) {
    return duration<double>(b - a).count();
}

// A counter past the int64 range, such as one taken below zero, reads as 0.
int64_t read_counter(const SharedCounter& c) {
    auto v = static_cast<int64_t>(c->load());
    return v < 0 ? 0 : v;
}

uint32_t clamp_u32(double v) {
    // Written as a negation so that NaN gives 0 too; converting NaN or an out-of-range double to
    // an integer is undefined.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

uint32_t round_u32(double v) {
    return clamp_u32(std::round(v));
}

ProgressRecord fresh_record(uint64_t id, ProgressClock::time_point now) {
    ProgressRecord r;
    r.run_id = id;
    r.stage_started = r.last_sample_at = r.last_change_at = now;
    return r;
}

}  // namespace

// Goes through text because widening 0.1f directly would print as 0.10000000149011612; this way
// the JSON shows 0.1.
double float_json(float f) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
}

ojson progress_tick(ProgressRecord& r, ProgressClock::time_point now) {
    double stage_elapsed = std::max(0.0, seconds_between(r.stage_started, now));
    int64_t bytes = read_counter(r.bytes_done);
    int64_t files = read_counter(r.files_done);

    double dt = seconds_between(r.last_sample_at, now);
    // Two ticks at the same instant would divide by zero, so the samples then stay as they are.
    if (dt > 0) {
        // The old speed's weight fades with a time constant of 0.8 s: after a 100 ms tick it keeps
        // about 88% and the new sample gets 12%. Using `dt` keeps the smoothing right when ticks
        // come late.
        double k = std::exp(-dt / 0.8);
        double inst_b = std::max<double>(0, static_cast<double>(bytes - r.last_sample_bytes)) / dt;
        double inst_f = std::max<double>(0, static_cast<double>(files - r.last_sample_files)) / dt;
        // With no speed yet the first sample is taken whole instead of creeping up from zero.
        r.speed_bytes = r.speed_bytes > 0 ? k * r.speed_bytes + (1 - k) * inst_b : inst_b;
        r.speed_files = r.speed_files > 0 ? k * r.speed_files + (1 - k) * inst_f : inst_f;
        r.last_sample_bytes = bytes;
        r.last_sample_files = files;
        r.last_sample_at = now;
    }

    // Counting files as well as bytes keeps the bar moving through many small files: 10 files of 1
    // MiB together make 2621440 + 1048576 = 3670016 units.
    double units = static_cast<double>(files) * kUnitsPerFile + static_cast<double>(bytes);
    double total = static_cast<double>(std::max<int64_t>(0, r.total_files)) * kUnitsPerFile +
                   static_cast<double>(std::max<int64_t>(0, r.total_bytes));
    if (r.download_started) {
        double remaining = total - units;
        if (std::abs(units - r.last_units) > 0.5) {
            r.last_units = units;
            r.last_change_at = now;
        }
        // After three seconds without a change the rate and the time left freeze at their last
        // values, so a pause does not drag the estimate out.
        bool stalled = std::floor(seconds_between(r.last_change_at, now)) >= 3;
        if (dt > 0 && !stalled) {
            double p = r.prev_units;
            r.prev_units = units;
            if (r.rate > 0) {
                // Much slower smoothing than the speeds, 15 s: a 100 ms tick weighs under 1%,
                // which keeps the time left from jumping.
                double g = 1 - std::exp(-dt / 15);
                r.rate = g * std::max(0.0, (units - p) / dt) + (1 - g) * r.rate;
            } else {
                // The first rate is the average since the downloads began, and waits for more than
                // one second of them; until then no time left is worked out.
                double d = seconds_between(*r.download_started, now);
                r.rate = d > 1 ? units / d : 0;
            }
        }
        if (remaining <= 0) {
            r.eta_sec = 0;
        } else if (r.rate > 0 && !stalled) {
            // Capped at 86400 seconds, one day.
            r.eta_sec = static_cast<uint32_t>(std::clamp(std::round(remaining / r.rate), 0.0, 86400.0));
        }
    }

    double from = r.range_from, to = r.range_to;
    double target;
    // The target lies within the stage's range: half the units in a range of 10 to 60 give 35. An
    // empty download counts as complete.
    if (r.byte_mode) {
        target = from + (to - from) * (total <= 0 ? 1.0 : std::min(1.0, units / total));
    } else if (r.fraction) {
        target = from + (to - from) * *r.fraction;
    } else {
        // With nothing to measure, the bar follows time, less the time spent on retries. It covers
        // about 45% of the range after 7 s and never passes 92%, leaving room for the stage's real
        // end.
        auto held = r.retry_held + (r.retry_since ? now - *r.retry_since : ProgressClock::duration{});
        double t = std::max(0.0, stage_elapsed - duration<double>(held).count());
        target = from + (to - from) * (0.7 * (1 - std::exp(-t / 7)) + 0.22 * (1 - std::exp(-t / 120)));
    }
    double shown = r.percent;
    // The bar never moves back. It closes 30% of the gap per tick, so from 10 towards 20 it shows
    // 13, then 15.1, and takes the last half point at once.
    if (target > shown) {
        if (target - shown <= 0.5)
            shown = target;
        else
            shown = std::min(target, shown + std::max(0.3 * (target - shown), 0.02));
    }
    // Held at 99 at most; no event says 100.
    r.percent = static_cast<float>(std::clamp(shown, 0.0, 99.0));

    // A counter set back to zero does not lower the shown amount.
    if (bytes > r.shown_bytes) r.shown_bytes = bytes;
    if (r.total_bytes > 0 && r.shown_bytes > r.total_bytes) r.shown_bytes = r.total_bytes;

    // "speedKbps" is in units of 1024 bytes per second: 1048576 bytes per second are sent as 1024.
    ojson event{
        {"stage", r.stage},
        {"percent", float_json(r.percent)},
        {"stageSec", clamp_u32(std::floor(stage_elapsed))},
        {"downloadedBytes", r.shown_bytes},
        {"totalBytes", r.total_bytes},
        {"doneFiles", clamp_u32(static_cast<double>(files))},
        {"totalFiles", clamp_u32(static_cast<double>(r.total_files))},
        {"speedKbps", round_u32(r.speed_bytes / 1024)},
        {"filesPerSec", round_u32(r.speed_files)},
        {"etaSec", r.eta_sec},
    };
    if (r.retry)
        event["retry"] = ojson{
            {"attempt", r.retry->attempt}, {"attempts", r.retry->attempts}, {"reason", r.retry->reason}};
    if (r.failure) event["failure"] = ojson{{"kind", *r.failure}};
    return event;
}

namespace {

// Sends the run's last event (of run `id` only, when given) unless it has gone out already.
void emit_settled(ProgressState& ps, EventSink& events, std::optional<uint64_t> id) {
    std::lock_guard emitting(ps.emit_m);
    ojson event;
    {
        std::lock_guard lk(ps.m);
        // A different id means a newer run has taken the record, and that run must not be settled
        // by the old one's end.
        if (!ps.run || ps.run->settled || (id && ps.run->run_id != *id)) return;
        event = progress_tick(*ps.run, ProgressClock::now());
        ps.run->settled = true;
    }
    run_guarded("progress", [&] { events.emit("launcher://progress", event); });
}

}  // namespace

// The ticker of one run: it ticks at once, then every 100 ms, and ends at the first tick that
// finds the record empty or holding another run, so a replaced run never moves the newer one.
struct ProgressRun::Ticker {
    // Borrowed pointers: the state and the sink must outlive the run, since both the ticks and
    // `end` use them.
    AppState* st = nullptr;
    EventSink* events = nullptr;
    uint64_t id = 0;
    runtime::Ticker ticker;

    bool tick(EventSink* events) {
        auto& ps = st->get<ProgressState>();
        // One emission at a time: the settling state must not be followed by a sampled one.
        std::lock_guard emitting(ps.emit_m);
        ojson event;
        {
            std::lock_guard lk(ps.m);
            if (!ps.run || ps.run->run_id != id || ps.run->settled) return false;
            event = progress_tick(*ps.run, ProgressClock::now());
        }
        run_guarded("progress", [&] { events->emit("launcher://progress", event); });
        return true;
    }
};

ProgressRun::ProgressRun() = default;
ProgressRun::ProgressRun(ProgressRun&&) noexcept = default;
ProgressRun& ProgressRun::operator=(ProgressRun&& o) noexcept {
    if (this != &o) {
        // Ends the run held so far first; replacing the pointer alone would drop it without its
        // last event and leave its record active.
        end();
        t_ = std::move(o.t_);
    }
    return *this;
}
ProgressRun::~ProgressRun() {
    end();
}

uint64_t ProgressRun::run_id() const {
    return t_ ? t_->id : 0;
}

// The order matters: the ticker stops, the last event is computed while the record still exists,
// and only then is the record emptied. A second call finds no ticker and does nothing.
void ProgressRun::end() {
    if (!t_) return;
    t_->ticker.stop();
    auto& ps = t_->st->get<ProgressState>();
    // A run that ends without the game starting (a failure, a cancel) still sends where it got
    // to: a quick failure can come before the next tick would have shown its stage.
    if (t_->events) emit_settled(ps, *t_->events, t_->id);
    {
        std::lock_guard lk(ps.m);
        // A newer run may hold the record by now; its state and the active flag must survive this
        // one's end.
        if (ps.run && ps.run->run_id == t_->id) {
            ps.run.reset();
            t_->st->get<LaunchActivity>().progress_active.store(false);
        }
    }
    t_.reset();
}

ProgressRun progress_begin(AppState& st, EventSink& events) {
    auto& ps = st.get<ProgressState>();
    // Ids start at 1, which leaves 0 for a handle without a run.
    uint64_t id = ps.run_counter.fetch_add(1) + 1;
    {
        std::lock_guard lk(ps.m);
        ps.run = fresh_record(id, ProgressClock::now());
        st.get<LaunchActivity>().progress_active.store(true);
    }
    ProgressRun run;
    // Kept on the heap because the ticker's callback holds its raw address: moving the handle
    // leaves the object in place.
    run.t_ = std::make_unique<ProgressRun::Ticker>();
    run.t_->st = &st;
    run.t_->events = &events;
    run.t_->id = id;
    // Without a ticker thread the run still counts; it only shows no progress.
    run.t_->ticker =
        runtime::Ticker::start(
            "progress", std::chrono::milliseconds(100),
            [t = run.t_.get(), ev = &events] { return t->tick(ev); }, runtime::Ticker::First::AtOnce)
            .value_or(runtime::Ticker());
    return run;
}

namespace {

// Runs `f` with `m` held. The mutex is not recursive, so `f` must not call another function here
// that locks it.
template <class F>
void with_run(AppState& st, F&& f) {
    auto& ps = st.get<ProgressState>();
    std::lock_guard lk(ps.m);
    if (ps.run) f(*ps.run);
}

}  // namespace

// Returns the bar to following time, so a fraction or byte counting must be set after this call.
// The percentage reached is kept.
void progress_stage(AppState& st, std::string_view key, float from, float to) {
    with_run(st, [&](ProgressRecord& r) {
        r.stage = std::string(key);
        r.range_from = from;
        r.range_to = to;
        r.fraction.reset();
        r.byte_mode = false;
        r.stage_started = ProgressClock::now();
        r.retry.reset();
        r.retry_held = {};
        r.retry_since.reset();
    });
}

void progress_retry(AppState& st, ProgressRetry retry) {
    with_run(st, [&](ProgressRecord& r) {
        r.retry = std::move(retry);
        // Further attempts keep the first start, so a row of retries counts as one pause.
        if (!r.retry_since) r.retry_since = ProgressClock::now();
    });
}

void progress_retry_done(AppState& st) {
    with_run(st, [](ProgressRecord& r) {
        r.retry.reset();
        if (r.retry_since) r.retry_held += ProgressClock::now() - *r.retry_since;
        r.retry_since.reset();
    });
}

void progress_request_failed(AppState& st, std::string_view kind) {
    with_run(st, [&](ProgressRecord& r) { r.failure = std::string(kind); });
}

// Has no effect on the bar while byte counting is on, which `progress_tick` checks first.
void progress_set_fraction(AppState& st, float f) {
    with_run(st, [&](ProgressRecord& r) { r.fraction = std::clamp(f, 0.0f, 1.0f); });
}

void progress_start_downloads(AppState& st, int64_t total_bytes, int64_t total_files) {
    with_run(st, [&](ProgressRecord& r) {
        auto now = ProgressClock::now();
        r.total_bytes = total_bytes;
        r.total_files = total_files;
        // The counters are zeroed in place, not replaced, so those already handed out by
        // `progress_counters` still feed this record. The samples below restart with them to keep
        // the next differences right.
        r.bytes_done->store(0);
        r.files_done->store(0);
        r.download_started = r.last_sample_at = r.last_change_at = now;
        r.last_sample_bytes = r.last_sample_files = 0;
        r.speed_bytes = r.speed_files = r.rate = r.last_units = r.prev_units = 0;
        r.eta_sec = 0;
        r.byte_mode = true;
    });
}

void progress_settle(AppState& st, EventSink& events) {
    emit_settled(st.get<ProgressState>(), events, std::nullopt);
}

void progress_finish_downloads(AppState& st) {
    with_run(st, [&](ProgressRecord& r) {
        r.byte_mode = false;
        // A full fraction aims the bar at the end of the stage's range even if the counters fell
        // short of the totals.
        r.fraction = 1.0f;
        r.shown_bytes = r.total_bytes;
        r.eta_sec = 0;
        r.speed_bytes = r.speed_files = 0;
    });
}

bool progress_run_active(AppState& st) {
    auto& ps = st.get<ProgressState>();
    std::lock_guard lk(ps.m);
    return ps.run.has_value();
}

std::optional<ProgressCounters> progress_counters(AppState& st) {
    auto& ps = st.get<ProgressState>();
    std::lock_guard lk(ps.m);
    if (!ps.run) return std::nullopt;
    // Shares ownership, so a holder can go on counting without the lock, even after the record is
    // gone.
    return ProgressCounters{ps.run->bytes_done, ps.run->files_done};
}

}  // namespace corvesta::install
