/*
 * Turns binary data into base64 and PEM text and back, refusing input that strays from one strict
 * form. Encoding cuts the base64 into 64-column lines between two boundary lines. Decoding finds
 * the opening boundary, takes the text apart line by line, gathers the base64 and passes it to
 * base64_decode_strict, which has the last word on length and padding. No state is kept between
 * calls.
 */
#include "commands/account/device_identity_pem.hpp"

#include <array>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace corvesta::account {

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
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
    // The unterminated tail still lands in `line`, so a caller must look at the line even when the
    // answer is false.
    if (i == rest.size()) {
        rest = {};
        return false;
    }
    // CRLF has to count as one end; taken as two it would produce an empty line, which
    // pem_decode_strict rejects. "ab\r\ncd" gives "ab" and leaves "cd".
    size_t eol = (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') ? 2 : 1;
    rest.remove_prefix(i + eol);
    return true;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> b) {
    return base64::encode({reinterpret_cast<const char*>(b.data()), b.size()});
}

Result<Bytes> base64_decode_strict(std::string_view t) {
    auto raw = base64::decode_strict(t);  // sized once: no copy of the key bytes is left behind
    if (!raw) return fail("base64: неверная запись");
    Bytes out(raw->begin(), raw->end());
    crypto::wipe(*raw);
    return out;
}

std::string pem_encode(std::string_view label, std::span<const uint8_t> der) {
    std::string b64 = base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // 100 bytes become 136 base64 characters, so the lines are 64, 64 and 8 long; append stops at
    // the end of the string by itself.
    for (size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out.push_back('\n');
    }
    out += "-----END " + std::string(label) + "-----\n";
    // The base64 text spells out the same key bytes as the DER, so it is wiped once copied.
    crypto::wipe(b64);
    return out;
}

Result<Bytes> pem_decode_strict(std::string_view text, std::string_view label) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    // The opening boundary starts a line: at the very start or right after a line end.
    size_t at = std::string_view::npos;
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
    if (line != begin_line) return fail("PEM: другая метка или неверная граница -----BEGIN");
    std::string end_line = "-----END " + std::string(label) + "-----";
    std::string b64;
    // Set by the first line under 64 characters; after it only the end boundary is accepted.
    bool short_seen = false;
    for (;;) {
        bool had_eol = take_line(rest, line);
        // Tested before the missing line end is, so the end boundary may be the last thing in the
        // text.
        if (line.starts_with("-----END ")) {
            if (line != end_line) return fail("PEM: другая метка или неверная граница -----END");
            break;
        }
        if (!had_eol) return fail("PEM: нет строки -----END");
        if (line.empty() || line.size() > 64 || short_seen)
            return fail("PEM: строки base64 не по 64 символа");
        for (char c : line)
            if (!is_base64_char(c)) return fail("PEM: посторонние символы или заголовки");
        if (line.size() < 64) short_seen = true;
        b64.append(line);
    }
    for (char c : rest)
        if (!is_eol(c)) return fail("PEM: текст после -----END");
    if (b64.empty()) return fail("PEM: пустое содержимое");
    auto der = base64_decode_strict(b64);
    // Runs whether or not the decoding succeeded, since the text is key material either way.
    crypto::wipe(b64);
    return der;
}

}  // namespace corvesta::account
