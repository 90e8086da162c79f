/*
 * Decides when a starting game counts as loaded and reports its progress until then. The ticker
 * samples the process, asks decide_readiness and either emits a snapshot or hands over to
 * game_ready; the broker's signal reaches game_ready by its own path. LoadState is shared under
 * load_lock with the code that reads the game's output, and the first source to set ready_source
 * there wins. Once the game is ready, the ticker stays only until it has checked that the
 * launcher's window no longer covers the screen.
 */
#include "commands/game/load_model.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "commands/desktop/window.hpp"
#include "commands/game/cover.hpp"
#include "commands/game/load_history.hpp"
#include "commands/game/state_records.hpp"
#include "commands/session/broker.hpp"
#include "commands/session/state_records.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

namespace corvesta::game {

using namespace std::chrono_literals;

namespace {

// For this long after a load line its bar, message and heap values are still shown, and the loader
// counts as still reporting.
constexpr uint64_t kFreshMs = 3000;
// Also the largest total that recent_valid_runs accepts.
constexpr uint64_t kTimeoutMs = 600000;

bool fresh(const LoadState& s, uint64_t now_ms) {
    // The ticker reads now_ms before it takes load_lock, so a load line can carry a later stamp;
    // the middle test keeps the subtraction from wrapping.
    return s.last_load_line_at && now_ms >= *s.last_load_line_at && now_ms - *s.last_load_line_at <= kFreshMs;
}

std::optional<uint64_t> parse_plus_decimal(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests v * 10 + digit against the maximum before computing it, since the overflow itself
        // would go unnoticed.
        if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

}  // namespace

std::optional<uint64_t> median_load_ms(std::vector<uint64_t> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    // The sum of two 64-bit values may need 65 bits. For 1000, 2000, 3001, 4000 the middle pair
    // gives 5001 / 2 = 2500.
    unsigned __int128 sum = (unsigned __int128)v[n / 2 - 1] + v[n / 2];
    return uint64_t(sum / 2);
}

std::optional<uint64_t> xmx_from_args(const std::vector<std::string>& args) {
    // Searched from the end because the JVM lets the last -Xmx win; one that does not parse is
    // passed over for an earlier one. "-Xmx2G" gives 2 * 2^30 = 2147483648.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        std::string_view a = *it;
        // A bare "-Xmx" has no value, and back() on the empty rest would be undefined.
        if (!a.starts_with("-Xmx") || a.size() < 5) continue;
        std::string_view rest = a.substr(4);
        uint64_t unit = 1;
        switch (rest.back()) {
            case 'g':
            case 'G':
                unit = 1ull << 30;
                break;
            case 'k':
            case 'K':
                unit = 1024;
                break;
            case 'm':
            case 'M':
                unit = 1ull << 20;
                break;
            case 't':
            case 'T':
                unit = 1ull << 40;
                break;
            default:
                break;
        }
        if (unit != 1) rest.remove_suffix(1);
        if (rest.empty()) continue;
        auto n = parse_plus_decimal(rest);
        if (!n) continue;
        // Tests the product by division; zero is let through first because it cannot be a divisor.
        if (*n != 0 && unit > std::numeric_limits<uint64_t>::max() / *n) continue;
        return *n * unit;
    }
    return std::nullopt;
}

std::optional<ReadySource> decide_readiness(const LoadState& s, uint64_t t) {
    // Once the loader has reported its end, the sound rule is out, even during the second still
    // waited here.
    if (s.loader_done_at) {
        if (t >= *s.loader_done_at + 1000) return ReadySource::Loader;
    } else if (s.modern_version && s.sound_started_at) {
        // Sound normally means ready after 3 s, but a loader that is still reporting gets 20 s to
        // announce its own end. With sound at 30000 and the last load line at 34000, t = 36000
        // waits on, while at 37500 the line is 3500 old, the delay is 3000 again and the game is
        // ready.
        uint64_t delay = 3000;
        if (s.progress_bar_seen && s.last_load_line_at) {
            uint64_t since = t > *s.last_load_line_at ? t - *s.last_load_line_at : 0;
            if (since <= kFreshMs) delay = 20000;
        }
        if (t >= *s.sound_started_at + delay) return ReadySource::Sound;
    }
    // Asked last, so a loader or sound signal due at the same moment is the one reported.
    if (t >= kTimeoutMs) return ReadySource::Timeout;
    return std::nullopt;
}

ojson load_snapshot(const LoadState& s, uint64_t now_ms, const LoadSample& sample,
                    const std::optional<ExpectedLoad>& expected) {
    bool ready = s.ready_source.has_value();
    bool is_fresh = fresh(s, now_ms);
    ojson ev = ojson::object();
    // Stands still at the moment of readiness, however late the snapshot is made.
    ev["elapsedMs"] = ready ? s.ready_at : now_ms;
    ev["rssBytes"] = sample.rss_bytes;
    ev["cpuPercent"] = std::round(double(sample.cpu_percent) * 10.0) / 10.0;
    ev["xmxBytes"] = sample.xmx_bytes;
    ev["heapUsedBytes"] = is_fresh && s.heap_used ? ojson(*s.heap_used) : ojson(nullptr);
    ev["heapMaxBytes"] = is_fresh && s.heap_max ? ojson(*s.heap_max) : ojson(nullptr);
    ev["stage"] = {{"id", stage_id(s.stage)}, {"index", s.stage}, {"total", kStageCount}};
    if (is_fresh && s.bar)
        ev["bar"] = {{"label", s.bar->label}, {"current", s.bar->current}, {"total", s.bar->total}};
    else
        ev["bar"] = nullptr;
    ev["message"] = is_fresh && s.message ? ojson(*s.message) : ojson(nullptr);
    ev["ready"] = ready;
    ev["expectedMs"] = expected ? ojson(expected->total_ms) : ojson(nullptr);
    if (ready) {
        ev["etaMs"] = 0;
    } else if (expected) {
        // A stage without a stamp is given one in the future, so nothing of it counts as spent.
        uint64_t stamp = s.stage_at[s.stage].value_or(now_ms + 1);
        uint64_t spent = stamp > now_ms ? 0 : now_ms - stamp;
        uint64_t planned = expected->stage_ms[s.stage];
        uint64_t rest = planned > spent ? planned - spent : 0;
        // A stage that overruns its plan still shows a second: planned 8000, spent 9500 and 6000
        // planned for later stages give 1000 + 6000 = 7000.
        rest = std::max<uint64_t>(rest, 1000);
        for (size_t k = s.stage + 1u; k < kStageCount; ++k) rest += expected->stage_ms[k];
        ev["etaMs"] = rest;
    } else {
        ev["etaMs"] = nullptr;
    }
    return ev;
}

namespace {

void emit_game_load(const CommandContext& app, const ojson& event) {
    emit_run_event(app, "launcher://game-load", event);
}

}  // namespace

std::optional<LoadRun> load_run_of(const LoadState& s) {
    // A timed-out run would bring its 600000 ms into the medians, so it gives no record.
    if (!s.ready_source || *s.ready_source == ReadySource::Timeout || s.ready_at == 0) return std::nullopt;
    LoadRun r;
    r.total_ms = s.ready_at;
    for (size_t i = 0; i <= s.stage && i < kStageCount; ++i) {
        if (!s.stage_at[i]) continue;
        uint64_t end = s.ready_at;
        // A stage ends where the next one was stamped: stamps 2000 and 5000 give 3000. The current
        // stage, or one whose successor has no stamp, runs to ready_at.
        if (i < s.stage && s.stage_at[i + 1]) end = *s.stage_at[i + 1];
        r.stage_ms[std::string(stage_id(i))] = end > *s.stage_at[i] ? end - *s.stage_at[i] : 0;
    }
    return r;
}

void game_ready(GameMonitor& m, ReadySource source, uint64_t ready_ms) {
    // The ticker and the broker's signal can both arrive here; the exchange lets one of them
    // through. The caller must have put the source into m.load before, as load_run_of gives
    // nothing without it.
    if (m.ready.exchange(true)) return;
    LoadSample sample;
    {
        std::lock_guard lk(m.sample_lock);
        sample = m.sample;
    }
    ojson snap;
    std::optional<LoadRun> run;
    {
        // Taken after sample_lock has been released, so the two locks are not held together; the
        // events and the file write below wait until this one is released too.
        std::lock_guard lk(m.load_lock);
        snap = load_snapshot(m.load, ready_ms, sample, m.expected);
        run = load_run_of(m.load);
    }
    emit_game_load(m.app, snap);
    emit_run_event(m.app, "launcher://game-ready",
                   ojson{{"pid", m.pid}, {"elapsedMs", ready_ms}, {"source", ready_source_text(source)}});
    log_both(fmt::format("[game-load] {} готова за {} мс, сигнал: {}", m.slug, ready_ms,
                         ready_source_text(source)));
    if (run) append_load_run(m.slug, m.version_label, *run);
}

namespace {

// Resident memory and CPU time of one process from the process table.
struct ProcessTimes {
    uint64_t rss_bytes = 0;
    uint64_t cpu_ticks = 0;
};

std::optional<ProcessTimes> read_process_times(uint32_t pid) {
    auto stat = files::read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    // The command name is in parentheses and may itself hold spaces and ")", so only the last ")"
    // surely ends it.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
    // Fields after the command name, starting with field 3 (state).
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    while (!rest.empty()) {
        auto sp = rest.find(' ');
        fields.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    // utime = field 14, stime = 15, rss = 24 (pages).
    if (fields.size() < 22) return std::nullopt;
    // The copy gives strtoull the terminating zero that a string_view lacks.
    auto num = [](std::string_view t) { return std::strtoull(std::string(t).c_str(), nullptr, 10); };
    ProcessTimes p;
    p.cpu_ticks = num(fields[14 - 3]) + num(fields[15 - 3]);
    long page = ::sysconf(_SC_PAGESIZE);
    p.rss_bytes = num(fields[24 - 3]) * uint64_t(page > 0 ? page : 4096);
    return p;
}

// One tick of the readiness ticker; it keeps the CPU sample between ticks.
struct LoadTick {
    std::shared_ptr<GameMonitor> m;
    uint32_t pid = 0;
    float cpu_count = 1;
    long hz = 100;
    // Empty until the first successful read, so that tick reports 0 % CPU.
    std::optional<ProcessTimes> prev;
    Clock::time_point prev_at{};
    std::optional<Clock::time_point> ready_seen;

    // Answers whether the ticker goes on.
    bool operator()() {
        auto& running = m->app.state.get<RunningGame>();
        if (m->stop.load()) return false;
        // The pid changes when the game has ended or another run has taken its place.
        if (uint32_t(running.pid.load()) != pid) return false;
        if (!m->ready.load()) {
            auto now = Clock::now();
            auto times = read_process_times(pid);
            LoadSample sample;
            {
                std::lock_guard lk(m->sample_lock);
                sample = m->sample;
            }
            // After a failed read the last stored sample is shown again, and prev stays, so the
            // next CPU value averages over the longer span.
            if (times) {
                float cpu = 0;
                if (prev) {
                    double secs = std::chrono::duration<double>(now - prev_at).count();
                    uint64_t used =
                        times->cpu_ticks >= prev->cpu_ticks ? times->cpu_ticks - prev->cpu_ticks : 0;
                    // Share of the whole machine: 200 ticks at 100 Hz are 2 s of CPU, within 0.5 s
                    // that is 400 %, and on 8 processors 50 %.
                    if (secs > 0) cpu = float(double(used) / double(hz) / secs * 100.0) / cpu_count;
                }
                sample = LoadSample{times->rss_bytes, m->xmx_bytes, std::clamp(cpu, 0.0f, 100.0f)};
                prev = times;
                prev_at = now;
                std::lock_guard lk(m->sample_lock);
                m->sample = sample;
            }
            uint64_t now_ms = m->ms_since_start();
            std::optional<ReadySource> decided;
            ojson snap;
            {
                std::lock_guard lk(m->load_lock);
                // Checking and setting ready_source under one lock keeps the broker's signal from
                // deciding between the two.
                if (!m->load.ready_source) {
                    decided = decide_readiness(m->load, now_ms);
                    if (decided) apply_ready(m->load, *decided, now_ms);
                }
                // Emitted only if m->ready is still unset after the lock, so a run declared ready
                // meanwhile gets no further progress snapshot from this tick.
                snap = load_snapshot(m->load, now_ms, sample, m->expected);
            }
            if (decided)
                game_ready(*m, *decided, now_ms);
            else if (!m->ready.load())
                emit_game_load(m->app, snap);
        } else {
            // The wait for the cover counts from the first tick that sees the run ready, not from
            // ready_at.
            if (!ready_seen) ready_seen = Clock::now();
            if (Clock::now() - *ready_seen >= m->app.state.get<CoverState>().release_after_ready) {
                if (cover_active(m->app.state)) {
                    log_both("[l31] готово, а окно всё ещё накрывает экран — уводим сами");
                    Status released = release_cover(m->app);
                    // Tried even when release_cover failed; the two results are looked at only
                    // afterwards.
                    Status dismissed = desktop::dismiss_main_window(m->app);
                    if (!dismissed)
                        log_both(fmt::format("[l31] окно не ушло: {}", dismissed.error()));
                    else if (!released)
                        log_both(fmt::format("[l31] окно не ушло: {}", released.error()));
                }
                // Ends the ticker whether or not the window went away.
                return false;
            }
        }
        return true;
    }
};

}  // namespace

Status start_game_load_ticker(std::shared_ptr<GameMonitor> m) {
    LoadTick tick;
    tick.pid = m->pid;
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    tick.cpu_count = cpus > 0 ? float(cpus) : 1.0f;
    // sysconf answers -1 on failure; the fallbacks here and above keep the CPU formula from a zero
    // or negative divisor.
    tick.hz = ::sysconf(_SC_CLK_TCK);
    if (tick.hz <= 0) tick.hz = 100;
    // Moved last, since the pid above is still read through m. The tick's share in the monitor
    // keeps it alive for the detached thread.
    tick.m = std::move(m);
    auto ticker =
        CV_TRY(runtime::Ticker::start("game-load", 500ms, std::move(tick), runtime::Ticker::First::AtOnce));
    ticker.detach();
    return {};
}

void listen_for_game_ready(AppState& state) {
    // The handler keeps a reference, so state has to outlive it.
    state.get<session::GameActionHook>().set_ready_handler(
        [&state](uint16_t tag) { on_game_ready_signal(state, tag); });
}

void on_game_ready_signal(AppState& state, uint16_t tag) {
    auto m = game_monitor(state);
    if (!m) return;
    // A signal from the broker of another launch carries another tag and is dropped, as is any
    // signal when the monitor has no tag.
    if (!m->launch_tag || *m->launch_tag != tag || m->stop.load()) return;
    if (uint32_t(state.get<RunningGame>().pid.load()) != m->pid) return;
    uint64_t t = m->ms_since_start();
    {
        std::lock_guard lk(m->load_lock);
        // Whoever set the source first also calls game_ready, so there is nothing left to do here.
        if (m->load.ready_source) return;
        apply_ready(m->load, ReadySource::Mod, t);
    }
    game_ready(*m, ReadySource::Mod, t);
}

}  // namespace corvesta::game
