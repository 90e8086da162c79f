// Values handed to a game: GAME tokens as minted and as its broker renewed them, the broker's
// secret, the launch's tokens. Whatever the launcher shows, keeps or sends of a game's output is
// masked of all of them, not only of those the launch knew at the start: one list per broker for
// its game's output, one for the process for what has no game at hand (a report, a saved log).
// Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta::session {

// Far more than a process hands out (a launch adds two, a renewal one every quarter hour).
inline constexpr size_t kMaxHandedSecrets = 1024;

class HandedSecrets {
  public:
    // Empty values and repeats are not kept; past the bound the oldest goes first.
    void add(std::string_view value);
    std::vector<std::string> values() const;
    // Changes with every value added, so a reader can keep its copy until then.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  private:
    mutable std::mutex m_;
    std::deque<std::string> values_;
    std::atomic<uint64_t> generation_{0};
};

// AppState record: the process's list, shared because a broker's listener may outlive the state
// that made it.
struct HandedSecretsRecord {
    std::shared_ptr<HandedSecrets> list = std::make_shared<HandedSecrets>();
};

}  // namespace corvesta::session
