/*
 * Decodes, checks, rewrites and cuts UTF-8 text held in byte strings. Two decoding styles sit side
 * by side: a lenient one that steps over a stray or cut-off byte as a single character, used for
 * trimming, collapsing and cutting, and a strict one that backs the validity check. Lower-casing
 * and the plain code point reader do neither check and rely on text that is already valid. The
 * only shared state is a locale handle, created on first use.
 */
#include "platform/text.hpp"

#include <locale.h>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>

namespace corvesta::text {

namespace {

// Judges by the lead byte alone. A continuation byte or F8..FF counts as 1, so a scanning loop
// always moves forward.
size_t seq_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

// Decodes the code point starting at s[i]; answers its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = seq_len(b);
    // A sequence cut off by the end of the text is taken as one byte and reported as U+FFFD, which
    // is not white space, so nothing past the view is read.
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = b < 0x80 ? b : 0xFFFD;
        return 1;
    }
    // The shift leaves only the payload bits of the lead byte: for E2 80 A9 the mask is 0x0F,
    // giving 2, then 0x80, then 0x2029.
    cp = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Length of the white-space code point that ends at s[end), or 0.
size_t white_space_before(std::string_view s, size_t end) {
    size_t start = end;
    // Steps back over continuation bytes to a possible lead byte, four bytes at most. The caller
    // must pass an end above 0, since a byte is decoded even when no step was taken.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    char32_t cp = 0;
    size_t len = decode_at(s, start, cp);
    // The decoded length must reach end exactly. For a space followed by a stray 0x80 the step
    // back lands on the space, whose length of 1 falls short, so the answer is 0.
    return start + len == end && is_unicode_white_space(cp) ? len : 0;
}

// Byte length of the well-formed sequence at s[i], 0 when there is none (C0, C1 and F5..FF never
// lead one).
size_t valid_sequence_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF: E0 80 80 has the right shape
    // but decodes to 0, below 0x800. Two-byte forms need no such test, because a lead of C2 or
    // more already gives at least 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

locale_t utf8_locale() {
    // Made once and kept for the life of the process, so case mapping does not depend on the
    // global locale. It is null when the system lacks this locale.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

std::string escape_controls(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        if (c1) {
            const auto v = static_cast<unsigned char>(s[++i]);
            out += "\\u00";
            out += kHex[v >> 4];
            out += kHex[v & 15];
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Runs of ASCII (most paths and every hash), eight bytes at a time.
        for (uint64_t w; i + 8 <= s.size(); i += 8) {
            std::memcpy(&w, s.data() + i, 8);
            // A set top bit means a non-ASCII byte somewhere in these eight. The strict check then
            // takes one sequence and the outer loop tries eight bytes again; a tail shorter than
            // eight also goes one sequence at a time.
            if (w & 0x8080808080808080u) break;
        }
        if (i == s.size()) break;
        size_t n = valid_sequence_at(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Picks the shortest form for the value: U+20AC falls in the three-byte range and becomes E2 82
// AC. The value itself is not checked.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = utf8_locale();
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = std::min(seq_len(c), s.size() - i);
        if (len == 1) {
            out.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
            ++i;
            continue;
        }
        char32_t cp = c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // Without the locale, non-ASCII letters keep their case. The result is encoded afresh
        // because a lower-case letter can need a different number of bytes.
        char32_t low = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
        append_utf8(out, low);
        i += len;
    }
    return out;
}

// Strips ASCII white space only. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        char32_t cp = 0;
        size_t len = decode_at(s, 0, cp);
        if (!is_unicode_white_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        size_t len = white_space_before(s, s.size());
        if (len == 0) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string collapse_white_space(std::string_view s) {
    // Trimming first means that no run is left at either end to become a space, so "  a \n b "
    // gives "a b".
    s = trim_white_space(s);
    std::string out;
    out.reserve(s.size());
    bool in_white_space = false;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t len = decode_at(s, i, cp);
        if (is_unicode_white_space(cp)) {
            if (!in_white_space) out += ' ';
            in_white_space = true;
        } else {
            // Copies the source bytes rather than the decoded value, so a stray byte stays as it
            // was instead of turning into U+FFFD.
            out.append(s.substr(i, len));
            in_white_space = false;
        }
        i += len;
    }
    return out;
}

std::string_view first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; i < s.size() && k < n; ++k) {
        char32_t cp = 0;
        i += decode_at(s, i, cp);
    }
    return s.substr(0, i);
}

std::string cut_chars(std::string_view s, size_t max_chars) {
    std::string_view head = first_chars(s, max_chars);
    // Equal sizes mean nothing was cut. The ellipsis comes on top of the limit: "abcd" cut at 3
    // gives "abc…", four characters, while "abc" stays as it is.
    if (head.size() == s.size()) return std::string(s);
    return std::string(head) + "…";
}

}  // namespace corvesta::text
