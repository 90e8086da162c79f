/*
 * Pins base64 encoding and strict decoding to fixed pairs of bytes and text. The first test fixes
 * the encoder's output; the second lists texts the decoder must accept or refuse, then joins both
 * in a round trip over the byte values 0 to 255.
 */
#include <gtest/gtest.h>

#include "platform/base64.hpp"

using namespace corvesta;

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64::encode(""), "");
    EXPECT_EQ(base64::encode("h"), "aA==");
    EXPECT_EQ(base64::encode("hi"), "aGk=");
    EXPECT_EQ(base64::encode("abc"), "YWJj");
    EXPECT_EQ(base64::encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// Only the canonical text of some bytes decodes: each text has one decoding.
TEST(Base64, DecodesOnlyCanonicalText) {
    // Bits left over before the padding must be zero: k is 36, 100100, so "aGk=" decodes, while l
    // is 37, 100101, so "aGl=" is refused.
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"", ""},
        {"aA==", "h"},
        {"aGk=", "hi"},
        {"YWJj", "abc"},
        {"aGVsbG8=", "hello"},
        {"aGk", nullptr},
        {"aGl=", nullptr},
        {"aB==", nullptr},
        {"aA=", nullptr},
        {"a===", nullptr},
        {"====", nullptr},
        {"=aGk", nullptr},
        {"Y=I=", nullptr},
        {"aGk=aGk=", nullptr},
        {"aG-=", nullptr},
        {"a-_=", nullptr},
        {"aGk=\n", nullptr},
        {"YW I=", nullptr},
        {"aGVsbG9=", nullptr},
    };
    for (const auto& c : cases) {
        auto r = base64::decode_strict(c.in);
        if (!c.out)
            EXPECT_FALSE(r) << c.in;
        else
            EXPECT_EQ(r, std::optional<std::string>(c.out)) << c.in;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64::decode_strict(base64::encode(all)), all);
}
