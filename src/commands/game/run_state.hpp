// What the threads and commands watching one game run share: the run's monitor with its load
// state, the slot it is found through, the load stages and the recorded-run shape; any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace corvesta::game {

using Clock = runtime::Clock;

inline constexpr size_t kStageCount = 7;

// "jvm", "discovery", "mixins", "mods", "resources", "world", "menu".
std::string_view stage_id(size_t index);

enum class ReadySource : uint8_t { Mod = 0, Loader = 1, Sound = 2, Timeout = 3 };
std::string_view ready_source_text(ReadySource s);

struct Bar {
    std::string label;
    int64_t current = 0;
    int64_t total = 0;
};

// One recorded game start: milliseconds from spawn to readiness and per reached stage.
struct LoadRun {
    uint64_t total_ms = 0;
    std::map<std::string, uint64_t> stage_ms;  // ascending byte order of the stage ids
    bool operator==(const LoadRun&) const = default;
};

// {"totalMs", "stageMs"} in that order.
ojson load_run_json(const LoadRun& r);

struct ExpectedLoad {
    uint64_t total_ms = 0;
    std::array<uint64_t, kStageCount> stage_ms{};
};

struct LoadSample {
    uint64_t rss_bytes = 0;
    uint64_t xmx_bytes = 0;
    float cpu_percent = 0;
};

// The load state of a run (guarded by the monitor's load_lock); ms values count from spawn.
struct LoadState {
    std::array<std::optional<uint64_t>, kStageCount> stage_at{0};
    std::optional<uint64_t> heap_used;
    std::optional<uint64_t> heap_max;
    std::optional<uint64_t> last_load_line_at;
    std::optional<uint64_t> loader_done_at;
    std::optional<uint64_t> sound_started_at;
    std::optional<Bar> bar;
    std::optional<std::string> message;
    std::optional<ReadySource> ready_source;
    uint64_t ready_at = 0;
    bool modern_version = false;
    bool progress_bar_seen = false;
    uint8_t stage = 0;
};

// Stages only move forward; skipped stages share the stamp.
void move_stage(LoadState& s, uint8_t stage, uint64_t now_ms);
// Readiness at t: later stages stamped, stage "menu", source and time noted (once).
void apply_ready(LoadState& s, ReadySource source, uint64_t t);

// One game run, shared by the spawn, the ticker, the readers, the exit watcher and the slot.
struct GameMonitor {
    GameMonitor(const CommandContext& app_, uint32_t pid_, Clock::time_point started_)
        : app(app_), started(started_), pid(pid_) {}

    std::optional<ExpectedLoad> expected;
    CommandContext app;
    std::string slug;
    std::string version_label;
    std::string mc_version;
    uint64_t xmx_bytes = 0;
    std::optional<uint16_t> launch_tag;
    bool fullscreen = false;
    std::vector<LoadRun> recent_runs;
    Clock::time_point started;

    mutable std::mutex load_lock;
    LoadState load;

    mutable std::mutex sample_lock;
    LoadSample sample;

    uint32_t pid = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    // The exit watcher is done with the run (its last event sent, the queued action taken).
    std::atomic<bool> wound_down{false};

    // Whole milliseconds since spawn (0 when the clock reads earlier).
    uint64_t ms_since_start(Clock::time_point now = Clock::now()) const;
};

// AppState record: the slot holding the last spawned run's monitor (`game_monitor_slot`).
struct GameMonitorSlot {
    std::mutex m;
    std::shared_ptr<GameMonitor> monitor;
};

std::shared_ptr<GameMonitor> game_monitor(AppState& state);
void put_game_monitor(AppState& state, std::shared_ptr<GameMonitor> m);

// AppState record: how many events of game runs could not be sent since the launcher started.
struct RunEventFailures {
    std::atomic<uint64_t> count{0};
};

// Emits an event of a game run from one of its threads (output readers, readiness ticker, crash
// watcher). A failed emission is dropped, so the thread goes on with the run; the failures are
// counted in the launcher log: "[game] событие {} не отправлено: {} (сбоев отправки с запуска
// лаунчера: {})", written for each of the first ten failures and then each time the count
// doubles, so a window that refuses every line cannot flood the log.
void emit_run_event(const CommandContext& app, std::string_view event, const ojson& payload);

}  // namespace corvesta::game
