/*
 * Turns bytes into base64 and PEM text and back. Encoding wraps `base64_encode` output in boundary
 * lines. Decoding finds the first opening boundary, gathers the body line by line through
 * `take_line`, and hands the joined text to `base64_decode_strict`, so layout is checked in one
 * place and padding in the other.
 */
#include "commands/device_identity_pem.hpp"

#include <array>

#include <openssl/crypto.h>

namespace corvesta::commands::device_identity {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, such as 26 for 'a' and 52 for '0'. The padding sign '='
// also gives -1, so callers must deal with it themselves.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_eol(char c) {
    return c == '\n' || c == '\r';
}

// Splits off one line; the line end (LF, CRLF or CR) is consumed. False when the text ended
// without a line end.
bool take_line(std::string_view& rest, std::string_view& line) {
    size_t i = 0;
    while (i < rest.size() && !is_eol(rest[i])) ++i;
    line = rest.substr(0, i);
    if (i == rest.size()) {
        rest = {};
        return false;
    }
    // CRLF is taken as one line end. Taken as two, it would yield an empty line after each real
    // one, which `pem_decode_strict` refuses.
    size_t eol = (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') ? 2 : 1;
    rest.remove_prefix(i + eol);
    return true;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> b) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((b.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
        // The shifts 18, 12, 6 and 0 take six bits at a time from the top, so bytes 4D 61 6E
        // become "TWFu".
        for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
    }
    size_t left = b.size() - i;
    // One leftover byte fills two characters, the second ending in four zero bits: 4D becomes
    // "TQ==". Two leftover bytes fill three characters and need one '='.
    if (left == 1) {
        uint32_t v = uint32_t(b[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (left == 2) {
        uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

Result<Bytes> base64_decode_strict(std::string_view t) {
    if (t.size() % 4 != 0) return fail("base64: длина не кратна 4");
    size_t pad = 0;
    // Only the last two characters can count as padding. An '=' anywhere else reaches `b64_value`
    // and is refused as an invalid character.
    if (!t.empty() && t.back() == '=') pad = (t.size() >= 2 && t[t.size() - 2] == '=') ? 2 : 1;
    Bytes out;
    out.reserve(t.size() / 4 * 3);
    for (size_t i = 0; i < t.size(); i += 4) {
        bool last = i + 4 == t.size();
        size_t here = last ? pad : 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = t[i + k];
            if (k >= 4 - here) {
                if (c != '=') return fail("base64: неверное дополнение");
                v <<= 6;
                continue;
            }
            int d = b64_value(c);
            if (d < 0) return fail("base64: недопустимый символ");
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        // Bits that the padding leaves unused must be zero, so each text has one decoding.
        if ((here == 1 && (v & 0xFF) != 0) || (here == 2 && (v & 0xFFFF) != 0))
            return fail("base64: ненулевые лишние биты");
        // Padding shortens the last group: "TQ==" gives v = 0x4D0000 and only the byte 4D. "TR=="
        // gives 0x4D1000 and has already been refused above for its spare bits.
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (here < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (here < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::string pem_encode(std::string_view label, std::span<const uint8_t> der) {
    std::string b64 = base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // `append` stops at the end of the string, so the last line may be shorter than 64. Empty
    // input yields the two boundaries alone, which `pem_decode_strict` refuses.
    for (size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out.push_back('\n');
    }
    out += "-----END " + std::string(label) + "-----\n";
    wipe(b64);
    return out;
}

Result<Bytes> pem_decode_strict(std::string_view text, std::string_view label) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    // The opening boundary starts a line: at the very start or right after a line end.
    size_t at = std::string_view::npos;
    // The sum on the left keeps the bound right for text shorter than the boundary; a subtraction
    // from the unsigned size would wrap.
    for (size_t i = 0; i + kBegin.size() <= text.size(); ++i) {
        if ((i == 0 || is_eol(text[i - 1])) && text.substr(i, kBegin.size()) == kBegin) {
            at = i;
            break;
        }
    }
    if (at == std::string_view::npos) return fail("PEM: нет строки -----BEGIN");
    if (text.substr(0, at).find('\0') != std::string_view::npos)
        return fail("PEM: NUL в тексте перед ключом");
    std::string_view rest = text.substr(at);
    std::string_view line;
    if (!take_line(rest, line)) return fail("PEM: ключ обрывается после -----BEGIN");
    std::string begin_line = "-----BEGIN " + std::string(label) + "-----";
    // The whole line must match, so even a trailing space fails. Only the first boundary is tried:
    // a later block with the wanted label is not searched for.
    if (line != begin_line) return fail("PEM: другая метка или неверная граница -----BEGIN");
    std::string end_line = "-----END " + std::string(label) + "-----";
    std::string b64;
    bool short_seen = false;
    for (;;) {
        bool had_eol = take_line(rest, line);
        // The closing boundary is tested before `had_eol`, so it may be the last line without a
        // line end. Text that runs out earlier fails at the next check, which also ends the loop.
        if (line.starts_with("-----END ")) {
            if (line != end_line) return fail("PEM: другая метка или неверная граница -----END");
            break;
        }
        if (!had_eol) return fail("PEM: нет строки -----END");
        // Only the last body line may be shorter than 64: lengths 64, 64, 20 pass, while 20
        // followed by 64 fails on the second line.
        if (line.empty() || line.size() > 64 || short_seen)
            return fail("PEM: строки base64 не по 64 символа");
        // An '=' passes here at any place; its position is judged after the lines are joined. A
        // header line fails on its colon.
        for (char c : line)
            if (b64_value(c) < 0 && c != '=') return fail("PEM: посторонние символы или заголовки");
        if (line.size() < 64) short_seen = true;
        b64.append(line);
    }
    for (char c : rest)
        if (!is_eol(c)) return fail("PEM: текст после -----END");
    if (b64.empty()) return fail("PEM: пустое содержимое");
    auto der = base64_decode_strict(b64);
    wipe(b64);
    return der;
}

// `OPENSSL_cleanse` is used because a compiler may drop a plain `memset` on memory that is not
// read again.
void wipe(void* p, size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace corvesta::commands::device_identity
