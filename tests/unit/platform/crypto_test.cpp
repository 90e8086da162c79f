#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"

using namespace corvesta;

// Equal only for the same bytes: a prefix, a longer text or one changed byte anywhere is not.
TEST(Crypto, ConstantTimeEqualOnlyForTheSameBytes) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string given;
        bool equal;
    } cases[] = {
        {secret, true},
        {"", false},
        {secret.substr(0, 31), false},
        {secret + "0", false},
        {"1" + secret.substr(1), false},
        {secret.substr(0, 31) + "0", false},
        {std::string("0123456789abcdef\0"
                     "123456789abcdef",
                     32),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::equal_constant_time(c.given, secret), c.equal) << c.given;
    EXPECT_TRUE(crypto::equal_constant_time("", ""));
    EXPECT_FALSE(crypto::equal_constant_time("x", ""));
}
