#include <gtest/gtest.h>

#include "platform/os_error.hpp"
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
        {"\x1f"
         "x",
         "\x1f"
         "x"},
        {"x\x85", "x\x85"},
        {"\xa0x", "\xa0x"},
        {"x\xe3\x80", "x\xe3\x80"},
        {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_white_space(c.in), c.out) << c.in;
}

// Character counts are code points, whatever their length in bytes; a cut never splits one.
TEST(Text, CharactersAndInnerWhiteSpace) {
    EXPECT_EQ(text::collapse_white_space("\u3000 a \t\n b\u00a0\u2003c  "), "a b c");
    EXPECT_EQ(text::collapse_white_space(" \t "), "");
    struct Case {
        std::string in;
        size_t n;
        std::string first, cut;
    } cases[] = {
        {"жёлудь", 3, "жёл", "жёл…"},
        {"жёл", 3, "жёл", "жёл"},
        {"a\U0001F600b", 2, "a\U0001F600", "a\U0001F600…"},
        {"", 2, "", ""},
        {"ab", 0, "", "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::first_chars(c.in, c.n), c.first) << c.in;
        EXPECT_EQ(text::cut_chars(c.in, c.n), c.cut) << c.in;
    }
}

TEST(Text, HexDigits) {
    EXPECT_EQ(text::hex_digit_value('0'), 0);
    EXPECT_EQ(text::hex_digit_value('f'), 15);
    EXPECT_EQ(text::hex_digit_value('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(text::hex_digit_value(c), -1) << c;
    EXPECT_TRUE(text::is_hex("09afAF"));
    EXPECT_FALSE(text::is_hex("09ag"));
    EXPECT_TRUE(text::is_lower_hex("09af"));
    EXPECT_FALSE(text::is_lower_hex("09aF"));
}

// Strict UTF-8: the shortest form only, no surrogate halves, nothing above U+10FFFF, no sequence
// cut short or broken by a byte that does not continue it. Each edge is checked on both sides.
TEST(Text, IsValidUtf8) {
    struct Case {
        std::string in;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii \x7f", true},
        {"\xc2\x80", true},          // U+0080, first 2-byte value
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800, first 3-byte value
        {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},      // U+E000, above them
        {"\xef\xbf\xbd", true},      // U+FFFD
        {"\xf0\x90\x80\x80", true},  // U+10000, first 4-byte value
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last code point
        {"ж\u3000\U0001F600x", true},
        {"\xc0\x80", false},          // overlong NUL
        {"\xc1\xbf", false},          // overlong U+007F
        {"\xe0\x9f\xbf", false},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
        {"\xed\xa0\x80", false},      // U+D800
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf5\x80\x80\x80", false},  // lead beyond F4
        {"\xff", false},
        {"\x80", false},   // stray continuation byte
        {"a\xc3", false},  // cut short at the end
        {"\xe2\x82", false},
        {"\xf0\x9f\x98", false},
        {"\xe2\x82 x", false},    // broken by an ASCII byte
        {"\xc3\xa9\xa9", false},  // one continuation too many
        // After and between runs of eight ASCII bytes and more.
        {"abcdefghijklmnopq", true},
        {"abcdefgh\xc3\xa9ijklmnop", true},
        {"abcdefgh\xff", false},
        {"abcdefghijklmnop\xc3", false},
        {"abcdefgh\xc3\xa9ijklmnop\xed\xa0\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
}

// Invalid sequences become U+FFFD wherever they lie, after a run of ASCII as at the start.
TEST(Text, LossyUtf8Replaces) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"mods/plain-ascii.jar", "mods/plain-ascii.jar"},
        {"\xff", "\xef\xbf\xbd"},
        {"mods/\xff.jar", "mods/\xef\xbf\xbd.jar"},
        {"ab\xc3", "ab\xef\xbf\xbd"},
        {"конфиг/\xc0\x80x", "конфиг/\xef\xbf\xbdx"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

// The callers used to ask whether replacing invalid sequences left the text as it was; the check
// must keep giving that answer. Every one- and two-byte text, and three- and four-byte texts over
// every lead and second byte with continuations at and beyond their edges.
TEST(Text, IsValidUtf8AgreesWithLossyDecoding) {
    auto agree = [](const std::string& s) {
        EXPECT_EQ(text::is_valid_utf8(s), lossy_utf8(s) == s) << testing::PrintToString(s);
    };
    for (int a = 0; a < 256; ++a) {
        agree(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) agree({static_cast<char>(a), static_cast<char>(b)});
    }
    const char tails[] = {'\x00', '\x7f', '\x80', '\xbf', '\xc0'};
    for (int a = 0xe0; a < 0x100; ++a)
        for (int b = 0; b < 256; ++b)
            for (char c : tails) {
                agree({static_cast<char>(a), static_cast<char>(b), c});
                for (char d : tails) agree({static_cast<char>(a), static_cast<char>(b), c, d});
            }
}

// Control characters but the tab become escapes; everything else, a lone 0xC2 or a C2 pair
// outside the C1 range included, stays as it is.
TEST(Text, EscapeControls) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain Юникод \\ text", "plain Юникод \\ text"},
        {"a\nb\r\tc", "a\\nb\\r\tc"},
        {"\tat Main.run(Main.java:5)\x0b\x0c", "\tat Main.run(Main.java:5)\\x0b\\x0c"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"csi\u009b2J and \u0085", "csi\\u009b2J and \\u0085"},
        {"\u00a0 nbsp", "\u00a0 nbsp"},
        {"cut \xc2", "cut \xc2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::escape_controls(c.in), c.out) << c.in;
}
