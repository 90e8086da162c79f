#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/install/java_version.hpp"

using namespace corvesta;

// Both the build records and the launch's probe read a Java major by this rule: the first number,
// or for 1 the second (the "1.x" numbering). Leading zeros read however many there are; a value
// above 65535 does not, even when it would wrap back into range.
TEST(JavaVersion, MajorOfAVersionText) {
    struct Case {
        std::string text;
        std::optional<uint16_t> major;
    } cases[] = {
        {"17", 17},
        {"17.0.2", 17},
        {"21.0.2+13", 21},
        {"1.8.0_392", 8},
        {"1.8.0_292", 8},
        {"1", 1},
        {"0", 0},
        {"65535.1", 65535},
        {"000017", 17},
        {"000017.0.1", 17},
        {"00000000000000000000021", 21},
        {"1.0008", 8},
        {"01.8", 8},
        {"+17", 17},
        {"+11", 11},
        {" 11 ", 11},
        {"\u00a017\u3000", 17},
        {"1. 8 .0", 8},
        {"17 .0", 17},
        {"", std::nullopt},
        {" ", std::nullopt},
        {".8", std::nullopt},
        {"1.", std::nullopt},
        {"1.x", std::nullopt},
        {"abc", std::nullopt},
        {"21-ea", std::nullopt},
        {"17_0", std::nullopt},
        {"-17", std::nullopt},
        {"+", std::nullopt},
        {"++17", std::nullopt},
        {"+ 17", std::nullopt},
        {"65536", std::nullopt},
        {"65537", std::nullopt},
        {"1.65536", std::nullopt},
        {"4294967313", std::nullopt},  // 2^32 + 17
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(install::split_at_dots(c.text), c.major) << c.text;
}
