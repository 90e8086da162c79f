#include <gtest/gtest.h>

#include "platform/text.hpp"

using namespace corvesta;

// Unicode white space goes at both ends, whatever its length in bytes; inner white space stays.
// A stray byte of broken UTF-8 is no white space, even one whose value is a white-space code
// point (0x85, 0xA0), and a cut-off sequence is kept whole.
TEST(Text, TrimWhiteSpace) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"  \t a b \n", "a b"},
        {"\u00a0\u3000x\u2003", "x"},
        {"\u00a0\u3000 x y\t\n\u2028", "x y"},
        {" \u2003 ", ""},
        {"", ""},
        {"ж", "ж"},
        {"\x1f" "x", "\x1f" "x"},
        {"x\x85", "x\x85"},
        {"\xa0x", "\xa0x"},
        {"x\xe3\x80", "x\xe3\x80"},
        {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_white_space(c.in), c.out) << c.in;
}
