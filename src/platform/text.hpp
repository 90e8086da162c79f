// Small text helpers; any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvesta::text {

// Lower case by Unicode rules (simple case mapping); invalid UTF-8 must be cleaned first.
std::string to_lower_unicode(std::string_view utf8);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// The code point of valid UTF-8 text at i; i moves past it.
char32_t next_code_point(std::string_view s, size_t& i);

// Well-formed UTF-8 only: no overlong form, no surrogate, nothing above U+10FFFF, no cut-off or
// stray byte.
bool is_valid_utf8(std::string_view s);

std::string_view trim(std::string_view s);

// The Unicode White_Space property.
inline bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims Unicode white space from both ends (slugs, search texts, tokens, header lines, machine
// facts); a stray byte of broken UTF-8 counts as no white space.
std::string_view trim_white_space(std::string_view s);

// Lower case for ASCII letters only; every other byte stays (hex digests, header names, schemes).
inline char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

// Equal when ASCII letters are compared without case (hex digests, header names, file names).
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

// Hash and equality for sets of texts compared as ascii_iequal does, with no lower-cased copies.
struct AsciiCaselessHash {
    size_t operator()(std::string_view s) const {
        size_t h = 1469598103934665603ull;  // FNV-1a
        for (char c : s) h = (h ^ static_cast<unsigned char>(ascii_lower_char(c))) * 1099511628211ull;
        return h;
    }
};
struct AsciiCaselessEqual {
    bool operator()(std::string_view a, std::string_view b) const { return ascii_iequal(a, b); }
};

// Trims, then turns every run of white space into one space.
std::string collapse_white_space(std::string_view s);

// The first n characters (code points) of a UTF-8 text, nothing appended; a stray byte counts as one.
std::string_view first_chars(std::string_view utf8, size_t n);
// Cuts at max characters (code points) and appends "…" when anything was cut.
std::string cut_chars(std::string_view utf8, size_t max_chars);

// The text with every control character but the tab written as an escape (line feed as "\n",
// carriage return "\r", other C0 bytes and DEL as "\xHH", the C1 range U+0080..U+009F as
// "\u00HH"), so that text from outside cannot start a line of its own or steer a terminal in a
// log or on standard error. A tab does neither, and the game's stack traces are indented with it.
std::string escape_controls(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Only hexadecimal digits, of either case (true for an empty text).
inline bool is_hex(std::string_view s) {
    for (char c : s)
        if (hex_digit_value(c) < 0) return false;
    return true;
}
// Only hexadecimal digits in lower case, as digests are written (true for an empty text).
inline bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corvesta::text
