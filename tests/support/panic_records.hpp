// Keeps the panic records of the platform layer while it lives, for tests that make work fail
// fatally on purpose; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace corvesta::test {

class PanicRecords {
  public:
    PanicRecords() {
        std::lock_guard lk(m());
        seen().clear();
        diag::set_sink(&keep);
    }
    ~PanicRecords() { diag::set_sink(nullptr); }

    // Waits (at most `limit`) for a panic record at `target` whose message holds `part`.
    bool wait_for(std::string_view target, std::string_view part,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(m());
        return cv().wait_for(lk, limit, [&] {
            for (const auto& [t, msg] : seen())
                if (t == target && msg.find(part) != std::string::npos) return true;
            return false;
        });
    }

    size_t count() {
        std::lock_guard lk(m());
        return seen().size();
    }

  private:
    static void keep(diag::Level level, std::string_view target, std::string_view message) {
        if (level != diag::Level::Panic) return;
        std::lock_guard lk(m());
        seen().emplace_back(std::string(target), std::string(message));
        cv().notify_all();
    }
    static std::mutex& m() {
        static std::mutex v;
        return v;
    }
    static std::condition_variable& cv() {
        static std::condition_variable v;
        return v;
    }
    static std::vector<std::pair<std::string, std::string>>& seen() {
        static std::vector<std::pair<std::string, std::string>> v;
        return v;
    }
};

}  // namespace corvesta::test
