// The launch-wide cancel state, the cancellation tests, the busy lock and the install-run flag, read
// by every subsystem that must not move or delete game files while a launch or install works on
// them; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvesta {

class AppState;

struct LaunchActivity {
    // `launch_busy_lock`: one launch or preparation at a time.
    std::timed_mutex busy;
    // An install progress run is active (between progress_begin and its end).
    std::atomic<bool> progress_active{false};
    // How long a launch waits for the one before it; tests shorten it.
    std::chrono::milliseconds busy_wait{std::chrono::seconds(15)};
};

bool install_run_active(AppState& st);

// `LaunchCancelState`: atomics only, so the cancel command never waits for a launch.
struct LaunchCancelState {
    std::atomic<bool> cancel_requested{false};  // set by cancel_launch, never cleared
    std::atomic<uint64_t> cancel_generation{0};
    std::atomic<uint64_t> launch_counter{0};
    std::atomic<uint64_t> current_generation{0};  // of the launch that holds (or last held) the lock
    std::atomic<bool> launch_active{false};
};

// `launch_busy_lock`: one launch or launch preparation at a time. It is the busy lock that the
// data-directory move and the instance deletion look at.
std::timed_mutex& launch_busy_lock(AppState& st);

// `is_launch_cancelled`: a cancel was asked for and covers the current launch generation.
bool is_launch_cancelled(const LaunchCancelState& s);
// The test with the active flag: only while a launch or preparation runs.
bool is_launch_cancelled_active(const LaunchCancelState& s);

// Steps `launch_counter` and answers the new value: the generation of a run that starts now.
uint64_t take_generation(LaunchCancelState& s);

// `cancel_launch`: covers every generation taken so far.
void request_cancel(LaunchCancelState& s);

// What one run tests for a cancel. A launch tests against `current_generation`; a run that is not
// a launch (the interface's download, a preparation's build requests) takes a generation of its
// own at its start, so a cancel issued before it began does not reach it, and it never writes the
// launch's current generation.
class CancelScope {
  public:
    // The launch's own view (current_generation).
    static CancelScope launch(LaunchCancelState& s) { return CancelScope(&s, std::nullopt, false); }
    // The launch's view, tested only while a launch is active (interface requests).
    static CancelScope launch_when_active(LaunchCancelState& s) {
        return CancelScope(&s, std::nullopt, true);
    }
    // A generation of its own, taken now. With `require_active` the test also needs launch_active.
    static CancelScope own(LaunchCancelState& s, bool require_active = false) {
        return CancelScope(&s, take_generation(s), require_active);
    }
    // Never cancelled (tools and tests that run outside any launch).
    static CancelScope none() { return CancelScope(nullptr, std::nullopt, false); }

    bool cancelled() const;

  private:
    CancelScope(LaunchCancelState* s, std::optional<uint64_t> g, bool active)
        : s_(s), generation_(g), require_active_(active) {}
    LaunchCancelState* s_;
    std::optional<uint64_t> generation_;
    bool require_active_;
};

}  // namespace corvesta
