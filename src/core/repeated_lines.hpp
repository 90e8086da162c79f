// Lines that peers outside the launcher can cause at any rate (a crowd of connections, a flood of
// stray requests): each text goes out at most once a second; the repeats in between are counted
// and their number goes out with the next one written, or when the limiter ends. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvesta {

class RepeatedLines {
  public:
    using Writer = void (*)(std::string_view);
    // `write` is eprintln or log_both (core/launcher_log.hpp), or any line writer.
    explicit RepeatedLines(Writer write, std::chrono::milliseconds every = std::chrono::seconds(1));
    ~RepeatedLines();
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    void write(std::string_view text);

  private:
    struct Seen {
        std::chrono::steady_clock::time_point last;
        uint64_t held_back = 0;
    };
    Writer write_;
    std::chrono::milliseconds every_;
    std::mutex m_;
    std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace corvesta
