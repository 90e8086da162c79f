/*
 * Pins the platform key of the host that runs the tests, then checks through one table which key
 * an install uses for a host key and a Java version, or that it is refused.
 */
#include <gtest/gtest.h>

#include "commands/install/platform_key.hpp"

using namespace corvesta;
using namespace corvesta::install;

TEST(PlatformSupport, KeyAndJavaPlatform) {
    EXPECT_EQ(install::platform_key(), "linux-x64");
    struct Case {
        std::string key;
        int32_t java;
        std::string want;  // empty: refused
    } cases[] = {
        {"linux-x64", 8, "linux-x64"},
        {"linux-x64", 17, "linux-x64"},
        {"linux-arm64", 8, ""},
        {"linux-arm64", 17, "linux-arm64"},
        {"macos-arm64", 0, "macos-arm64"},
        {"macos-arm64", 8, "macos-x64"},
        {"win-arm64", 1, "win-x64"},
        {"win-arm64", -1, "win-arm64"},
    };
    for (const auto& c : cases) {
        auto r = install::check_platform_support(c.key, c.java);
        if (c.want.empty()) {
            // The assert leaves the test on an unexpected success, so error() is read only when
            // there is one.
            ASSERT_FALSE(r) << c.key;
            EXPECT_TRUE(r.error().text.starts_with(
                "Сборки на Minecraft до 1.13 (Java 8) на Linux с процессором ARM"));
        } else {
            // An unexpected refusal shows up as "refused" in the mismatch, not as an exception.
            EXPECT_EQ(r.value_or("refused"), c.want) << c.key << " " << c.java;
        }
    }
}
