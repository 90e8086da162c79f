/*
 * Gives access to the shared launch state and decides by generation numbers whether a cancel
 * applies to a launch.
 */
#include "core/launch_state.hpp"

#include "core/app_state.hpp"

namespace corvesta {

bool install_run_active(AppState& st) {
    return st.get<LaunchActivity>().progress_active.load();
}

std::timed_mutex& launch_busy_lock(AppState& st) {
    return st.get<LaunchActivity>().busy;
}

bool is_launch_cancelled(const LaunchCancelState& s) {
    return s.cancel_requested.load() && s.cancel_generation.load() >= s.current_generation.load();
}

bool is_launch_cancelled_active(const LaunchCancelState& s) {
    return s.launch_active.load() && is_launch_cancelled(s);
}

uint64_t take_generation(LaunchCancelState& s) {
    return s.launch_counter.fetch_add(1) + 1;
}

void request_cancel(LaunchCancelState& s) {
    // Covers launches numbered so far: after three, the mark is 3 and launch 4 is untouched. It is
    // stored before the flag, so a reader that sees this request's flag does not pair it with an
    // older mark.
    s.cancel_generation.exchange(s.launch_counter.load());
    s.cancel_requested.exchange(true);
}

bool CancelScope::cancelled() const {
    if (!s_) return false;
    if (require_active_ && !s_->launch_active.load()) return false;
    // A fixed generation ties the scope to one launch even after a newer one becomes current.
    uint64_t g = generation_ ? *generation_ : s_->current_generation.load();
    return s_->cancel_requested.load() && s_->cancel_generation.load() >= g;
}

}  // namespace corvesta
