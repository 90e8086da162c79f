// The lowest speed a transfer may keep: fewer bytes than the floor over a whole window ends it as
// timed out, so a peer that trickles a byte now and then cannot hold it for ever; the thread of
// the transfer's callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "platform/net/http.hpp"

namespace corvesta::http {

class SpeedFloor {
  public:
    using Clock = std::chrono::steady_clock;

    SpeedFloor(LowSpeed floor, Clock::time_point start) : floor_(floor) { samples_.emplace_back(start, 0); }

    // Notes the bytes moved so far; true once the last whole window brought fewer than the floor.
    bool too_slow(Clock::time_point now, uint64_t moved) {
        if (floor_.window.count() <= 0) return false;
        // Samples thinned to a few per window keep the record small on fast transfers.
        if (now - samples_.back().first >= floor_.window / 32) samples_.emplace_back(now, moved);
        const auto window_start = now - floor_.window;
        while (samples_.size() > 1 && samples_[1].first <= window_start) samples_.pop_front();
        if (samples_.front().first > window_start) return false;  // not a whole window yet
        const uint64_t need = floor_.bytes_per_second * uint64_t(floor_.window.count()) / 1000;
        return moved - samples_.front().second < need;
    }

  private:
    LowSpeed floor_;
    std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

}  // namespace corvesta::http
