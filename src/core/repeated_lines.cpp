#include "core/repeated_lines.hpp"

#include <vector>

#include <fmt/format.h>

namespace corvesta {

namespace {

std::string with_count(std::string_view text, uint64_t held_back) {
    if (held_back == 0) return std::string(text);
    return fmt::format("{} (и ещё {} таких же с прошлой записи)", text, held_back);
}

// Distinct texts kept at once; past this the counts so far go out and the table starts afresh.
constexpr size_t kMaxRepeatedTexts = 64;

}  // namespace

RepeatedLines::RepeatedLines(Writer write, std::chrono::milliseconds every) : write_(write), every_(every) {}

// Every line written stands for itself and the repeats it names; a count that goes out late is
// written as its last repeat, naming the ones before it.
RepeatedLines::~RepeatedLines() {
    for (const auto& [text, seen] : seen_)
        if (seen.held_back > 0) write_(with_count(text, seen.held_back - 1));
}

void RepeatedLines::write(std::string_view text) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> out;
    {
        std::lock_guard lk(m_);
        auto it = seen_.find(text);
        if (it != seen_.end() && now - it->second.last < every_) {
            ++it->second.held_back;
            return;
        }
        if (it == seen_.end()) {
            if (seen_.size() >= kMaxRepeatedTexts) {
                for (const auto& [t, s] : seen_)
                    if (s.held_back > 0) out.push_back(with_count(t, s.held_back - 1));
                seen_.clear();
            }
            it = seen_.emplace(std::string(text), Seen{}).first;
        }
        out.push_back(with_count(text, it->second.held_back));
        it->second = Seen{now, 0};
    }
    // Written outside the lock: the writer takes the log's own.
    for (const auto& line : out) write_(line);
}

}  // namespace corvesta
