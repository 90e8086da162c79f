/*
 * Converts between bytes and base64 text, keeping no state between calls. Encoding cuts 24 bits,
 * taken from three bytes, into four 6-bit digits; decoding reverses this and refuses any text the
 * encoder would not produce. The alphabet and `value` must stay in agreement.
 */
#include "platform/base64.hpp"

#include <cstdint>

namespace corvesta::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Groups are rounded up: 4 bytes need 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // One or two bytes remain; the missing low bits are zero, so "M" becomes "TQ==".
    if (size_t left = bytes.size() - i) {
        uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_strict(std::string_view t) {
    if (t.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // A non-empty text has at least 4 characters here, so looking at the last but one is in range.
    if (!t.empty() && t.back() == '=') pad = t[t.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(t.size() / 4 * 3);
    for (size_t i = 0; i < t.size(); i += 4) {
        size_t here = i + 4 == t.size() ? pad : 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Only the last group may hold padding; an '=' elsewhere gets -1 from `value` and is
            // refused.
            int d = k >= 4 - here ? 0 : value(t[i + k]);
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        // Bits the padding leaves unused must be zero.
        if ((here == 1 && (v & 0xFF) != 0) || (here == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (here < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (here < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace corvesta::base64
