// An event sink that keeps every event, for tests that drive the core directly; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace corvesta::test {

class RecordingSink : public EventSink {
  public:
    struct Seen {
        std::string name;
        json payload;
        std::chrono::steady_clock::time_point at;
    };

    void emit(std::string_view event, const ojson& payload) override {
        std::lock_guard lk(m_);
        events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
        cv_.notify_all();
    }

    std::vector<Seen> all() {
        std::lock_guard lk(m_);
        return events_;
    }

    // The payloads of one event name, in order.
    std::vector<json> named(std::string_view name) {
        std::lock_guard lk(m_);
        std::vector<json> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    // Waits (at most `limit`) until `n` events of that name have come; answers whether they did.
    bool wait_for(std::string_view name, size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] {
            size_t k = 0;
            for (const auto& e : events_) k += e.name == name;
            return k >= n;
        });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Seen> events_;
};

}  // namespace corvesta::test
