#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/repeated_lines.hpp"

using namespace corvesta;

namespace {

std::mutex g_repeated_m;
std::vector<std::string> g_repeated;

void keep_repeated(std::string_view line) {
    std::lock_guard lk(g_repeated_m);
    g_repeated.emplace_back(line);
}

// The lines of one text and the repeats they name.
struct Told {
    size_t lines = 0;
    uint64_t total = 0;  // the lines plus the repeats their counts name
};

Told told(const std::vector<std::string>& lines, const std::string& text) {
    Told t;
    for (const auto& l : lines) {
        if (!l.starts_with(text)) continue;
        ++t.lines;
        ++t.total;
        std::string_view rest = std::string_view(l).substr(text.size());
        constexpr std::string_view kMore = " (и ещё ";
        if (rest.starts_with(kMore)) t.total += std::stoull(std::string(rest.substr(kMore.size())));
    }
    return t;
}

}  // namespace

TEST(LauncherLog, RepeatedLinesAreHeldToOneASecondWithTheirCount) {
    g_repeated.clear();
    auto began = std::chrono::steady_clock::now();
    {
        RepeatedLines limiter(keep_repeated);
        // Two texts from four threads, as peers of a flood cause them; a third text once.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&limiter] {
                for (int i = 0; i < 25'000; ++i) limiter.write(i % 2 ? "[peer] a" : "[peer] b");
            });
        for (auto& th : threads) th.join();
        limiter.write("[peer] once");
        // A text seen for the first time goes out at once, whatever the others do.
        std::lock_guard lk(g_repeated_m);
        EXPECT_EQ(g_repeated.back(), "[peer] once");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const char* text : {"[peer] a", "[peer] b"}) {
        Told t = told(g_repeated, text);
        // One a second at most (the first at once, the count when the limiter ends), and not one
        // repeat left untold.
        EXPECT_LE(t.lines, static_cast<size_t>(secs) + 2) << text;
        EXPECT_GE(t.lines, 2u) << text;
        EXPECT_EQ(t.total, 50'000u) << text;
    }
    EXPECT_EQ(told(g_repeated, "[peer] once").total, 1u);
}
