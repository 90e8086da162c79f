/*
 * Trims, collapses and cuts UTF-8 text by code points. The trimming, collapsing and cutting loops
 * step by the length the decoder reports, which is at least one byte, so they end on malformed
 * text too.
 */
#include "commands/install/text_rules.hpp"
#include "platform/text.hpp"

#include <cstdint>

namespace corvesta::install {

namespace {

// Decodes the code point at s[i]; `len` gets its byte length (1 for a stray byte).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the reads of s[i +
    // k] in bounds.
    if (i + n > s.size()) n = 1;
    if (n == 1) {
        len = 1;
        return c;
    }
    // Keeps the lead byte's payload bits: for E2 80 83, n is 3, the mask 0x0F leaves 2, and the
    // loop makes 0x2003.
    char32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return cp;
}

// Byte length of the white space that ends at s.size() (0 when none).
size_t trailing_ws_len(std::string_view s) {
    // Walk back to a lead byte, then check the character.
    if (s.empty()) return 0;
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
        --start;
    size_t len = 0;
    char32_t c = decode_at(s, start, len);
    // The character must end exactly at the end: C3 A9 80 decodes to two bytes of three, so
    // nothing is trimmed.
    if (start + len != s.size()) return 0;
    return text::is_unicode_white_space(c) ? len : 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
    while (!s.empty()) {
        size_t len = 0;
        if (!text::is_unicode_white_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (size_t n = trailing_ws_len(s)) s.remove_suffix(n);
    return s;
}

std::string collapse_ws(std::string_view s) {
    s = trim_ws(s);
    std::string out;
    out.reserve(s.size());
    bool in_ws = false;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        char32_t c = decode_at(s, i, len);
        if (text::is_unicode_white_space(c)) {
            // Only the first white space of a run writes a space: "a \t b" becomes "a b".
            if (!in_ws) out += ' ';
            in_ws = true;
        } else {
            out.append(s.substr(i, len));
            in_ws = false;
        }
        i += len;
    }
    return out;
}

std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0, k = 0;
    while (i < s.size() && k < n) {
        size_t len = 0;
        decode_at(s, i, len);
        i += len;
        ++k;
    }
    return std::string(s.substr(0, i));
}

// An empty text passes, and length is not checked.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corvesta::install
