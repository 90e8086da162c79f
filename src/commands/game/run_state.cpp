/*
 * Keeps the rules for the state of one game run: load stages that only move forward, a readiness
 * that is set once, and the single slot through which other threads find the run's monitor. The
 * stage functions take no lock themselves, so the caller has to hold the monitor's load_lock
 * around them. Sending an event is wrapped so that a throwing emitter does not end the calling
 * thread.
 */
#include "commands/game/run_state.hpp"
#include "commands/game/state_records.hpp"

#include <fmt/format.h>

#include "core/launcher_log.hpp"

namespace corvesta::game {

namespace {
constexpr std::array<std::string_view, kStageCount> kStageIds = {"jvm",       "discovery", "mixins", "mods",
                                                                 "resources", "world",     "menu"};
}

std::string_view stage_id(size_t index) {
    return index < kStageCount ? kStageIds[index] : std::string_view();
}

std::string_view ready_source_text(ReadySource s) {
    switch (s) {
        case ReadySource::Mod:
            return "mod";
        case ReadySource::Loader:
            return "loader";
        case ReadySource::Sound:
            return "sound";
        case ReadySource::Timeout:
            return "timeout";
    }
    return "timeout";
}

ojson load_run_json(const LoadRun& r) {
    ojson stages = ojson::object();
    for (const auto& [k, v] : r.stage_ms) stages[k] = v;
    ojson out = ojson::object();
    out["totalMs"] = r.total_ms;
    out["stageMs"] = std::move(stages);
    return out;
}

// A stage at or below the current one is ignored, so a late marker cannot restamp it. Going from
// stage 1 to 4 at 5000 ms stamps 2, 3 and 4 with 5000.
void move_stage(LoadState& s, uint8_t stage, uint64_t now_ms) {
    if (stage >= kStageCount || stage <= s.stage) return;
    for (size_t k = s.stage + 1u; k <= stage; ++k) s.stage_at[k] = now_ms;
    s.stage = stage;
}

// The first source wins and later calls change nothing. Stages already reached keep their stamps,
// even the last one, so ready_at can be later than the "menu" stamp.
void apply_ready(LoadState& s, ReadySource source, uint64_t t) {
    if (s.ready_source) return;
    for (size_t k = s.stage + 1u; k < kStageCount; ++k) s.stage_at[k] = t;
    s.stage = kStageCount - 1;
    s.ready_source = source;
    s.ready_at = t;
}

uint64_t GameMonitor::ms_since_start(Clock::time_point now) const {
    // A negative span cast to uint64_t would turn into a huge number.
    if (now < started) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

std::shared_ptr<GameMonitor> game_monitor(AppState& state) {
    auto& slot = state.get<GameMonitorSlot>();
    std::lock_guard lk(slot.m);
    return slot.monitor;
}

void put_game_monitor(AppState& state, std::shared_ptr<GameMonitor> m) {
    auto& slot = state.get<GameMonitorSlot>();
    // Holds the replaced monitor past the inner block, so if this was its last owner it is
    // destroyed after the lock is released.
    std::shared_ptr<GameMonitor> old;
    {
        std::lock_guard lk(slot.m);
        old = std::exchange(slot.monitor, std::move(m));
    }
}

void emit_run_event(const CommandContext& app, std::string_view event, const ojson& payload) {
    try {
        app.events.emit(event, payload);
    } catch (...) {
        uint64_t n = app.state.get<RunEventFailures>().count.fetch_add(1) + 1;
        // Past ten, only powers of two pass: 16, 32, 64.
        if (n <= 10 || (n & (n - 1)) == 0)
            log_both(
                fmt::format("[game] событие {} не отправлено: {} (сбоев отправки с запуска лаунчера: {})",
                            event, exception_message(std::current_exception()), n));
    }
}

}  // namespace corvesta::game
