/*
 * Keeps writes into the data folder and a move of it apart with a counter and a flag, both guarded
 * by use_m. A use raises the counter and a move sets the flag, each after checking the other's
 * mark under that mutex, and their destructors undo it. A move takes the busy lock before use_m.
 */
#include "core/data_dir_guard.hpp"

#include "core/launch_state.hpp"
#include "core/shared_state.hpp"

namespace corvesta {

DataDirUse::~DataDirUse() {
    if (!st_) return;
    auto& dd = st_->get<DataDirState>();
    std::lock_guard lk(dd.use_m);
    --dd.uses;
}

Result<DataDirUse> use_data_dir(AppState& st) {
    auto& dd = st.get<DataDirState>();
    std::lock_guard lk(dd.use_m);
    if (dd.moving) return fail(std::string(kDataDirMovingText));
    ++dd.uses;
    return DataDirUse(&st);
}

// The source is emptied so that its destructor does not clear the flag while the new object still
// holds the move.
DataDirMove::DataDirMove(DataDirMove&& o) noexcept : st_(o.st_), busy_(std::move(o.busy_)) {
    o.st_ = nullptr;
}

DataDirMove::~DataDirMove() {
    if (!st_) return;
    auto& dd = st_->get<DataDirState>();
    std::lock_guard lk(dd.use_m);
    dd.moving = false;
}

Result<DataDirMove> begin_data_dir_move(AppState& st) {
    std::unique_lock busy(launch_busy_lock(st), std::try_to_lock);
    if (!busy.owns_lock() || install_run_active(st)) return fail(std::string(kDataDirBusyText));
    auto& dd = st.get<DataDirState>();
    std::lock_guard lk(dd.use_m);
    if (dd.uses > 0) return fail(std::string(kDataDirBusyText));
    dd.moving = true;
    return DataDirMove(&st, std::move(busy));
}

namespace {
bool data_dir_moving(AppState& st) {
    auto& dd = st.get<DataDirState>();
    std::lock_guard lk(dd.use_m);
    return dd.moving;
}
}  // namespace

Result<std::unique_lock<std::timed_mutex>> lock_busy_unless_moving(AppState& st,
                                                                   std::chrono::milliseconds wait) {
    // A move that begins while this waits is noticed within a slice; a move clears its flag before
    // it lets the lock go, so an owned lock never overlaps one.
    constexpr std::chrono::steady_clock::duration kSlice = std::chrono::milliseconds(100);
    std::unique_lock busy(launch_busy_lock(st), std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (data_dir_moving(st)) return fail(std::string(kDataDirMovingText));
        auto left = deadline - std::chrono::steady_clock::now();
        bool out_of_time = left <= std::chrono::steady_clock::duration::zero();
        // With a wait of 250 ms the tries last about 100, 100 and 50 ms, then one last try does
        // not block; a wait of zero gets that try alone.
        if (out_of_time ? busy.try_lock() : busy.try_lock_for(std::min(left, kSlice))) return busy;
        if (out_of_time) {
            // A move may have taken the lock after the check above, and its refusal must win over
            // an unowned lock.
            if (data_dir_moving(st)) return fail(std::string(kDataDirMovingText));
            return busy;
        }
    }
}

}  // namespace corvesta
