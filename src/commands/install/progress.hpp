// Install progress: the process-wide `ProgressState`, the operations the install stages drive it
// with, and the ticker that emits "launcher://progress" every 100 ms; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/event_sink.hpp"
#include "platform/json.hpp"

namespace corvesta::install {

using ProgressClock = std::chrono::steady_clock;
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Every file weighs like 256 KiB of data in the progress units.
inline constexpr double kUnitsPerFile = 262144.0;

// A request of the current stage failed and is being tried again: the attempt under way (from 2)
// of how many, and why the last one failed, in the player's words.
struct ProgressRetry {
    int attempt = 0, attempts = 0;
    std::string reason;
};

// One run of the record.
struct ProgressRecord {
    uint64_t run_id = 0;
    std::string stage = "manifest";
    float range_from = 0, range_to = 8;
    std::optional<float> fraction;
    bool byte_mode = false;
    ProgressClock::time_point stage_started;
    SharedCounter bytes_done = std::make_shared<std::atomic<uint64_t>>(0);
    SharedCounter files_done = std::make_shared<std::atomic<uint64_t>>(0);
    int64_t total_bytes = 0, total_files = 0;
    std::optional<ProgressClock::time_point> download_started;
    ProgressClock::time_point last_sample_at;
    int64_t last_sample_bytes = 0, last_sample_files = 0;
    double speed_bytes = 0, speed_files = 0;
    double last_units = 0;
    ProgressClock::time_point last_change_at;
    double prev_units = 0;
    double rate = 0;
    uint32_t eta_sec = 0;
    int64_t shown_bytes = 0;
    float percent = 0;
    // Its last event has gone out (the game started); the ticker sends nothing after it.
    bool settled = false;
    // Set while a retry of the stage's request is under way; a new stage drops it.
    std::optional<ProgressRetry> retry;
    // The stage's time spent on retries, and when the retry under way began: the bar that only
    // shows time passing stands still while a failed request waits to be tried again.
    ProgressClock::duration retry_held{};
    std::optional<ProgressClock::time_point> retry_since;
    // How the request that ended the run failed ("refused", "timeout", …), sent with its last event.
    std::optional<std::string> failure;
};

struct ProgressState {
    std::mutex m;
    std::optional<ProgressRecord> run;
    std::atomic<uint64_t> run_counter{0};
    // Held from a tick to its emission, so that an event computed earlier never goes out after
    // the settled one. Taken before `m`.
    std::mutex emit_m;
};

// The handle of one run: ending it (destruction) stops its ticker and empties the record when
// the record still holds this run.
class ProgressRun {
  public:
    ProgressRun();
    ProgressRun(ProgressRun&&) noexcept;
    ProgressRun& operator=(ProgressRun&&) noexcept;
    ~ProgressRun();
    uint64_t run_id() const;
    void end();

  private:
    friend ProgressRun progress_begin(AppState& st, EventSink& events);
    struct Ticker;
    std::unique_ptr<Ticker> t_;
};

// Starts a run (replacing an active one) and its ticker, whose first event goes out at once.
ProgressRun progress_begin(AppState& st, EventSink& events);
void progress_stage(AppState& st, std::string_view key, float from, float to);
void progress_set_fraction(AppState& st, float f);
// A retry of the stage's request is under way (shown as "retry" in the events until cleared).
void progress_retry(AppState& st, ProgressRetry retry);
void progress_retry_done(AppState& st);
// The stage's request has failed for good, the way `kind` names (a `http::failure_key`).
void progress_request_failed(AppState& st, std::string_view kind);
void progress_start_downloads(AppState& st, int64_t total_bytes, int64_t total_files);
void progress_finish_downloads(AppState& st);
bool progress_run_active(AppState& st);
// The game has started: one last tick of the active run goes out now, before the launch says so,
// and none after it; the record stays until its run ends. Nothing when no run is active.
void progress_settle(AppState& st, EventSink& events);

struct ProgressCounters {
    SharedCounter bytes_done, files_done;
};
// The active run's counters, none when no run is active.
std::optional<ProgressCounters> progress_counters(AppState& st);

// One tick of the ticker on a record (speeds, time left, shown percentage and bytes); answers
// the "launcher://progress" payload, with "retry" {attempt, attempts, reason} last while a retry
// is under way.
ojson progress_tick(ProgressRecord& r, ProgressClock::time_point now);

// A 32-bit float as the shortest decimal that reads back to it.
double float_json(float f);

}  // namespace corvesta::install
