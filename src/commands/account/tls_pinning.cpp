/*
 * Reads public-key pins from an environment variable and builds a TLS configuration from them. The
 * text is cut at separators, each piece is checked by decoding it, and the surviving base64
 * strings go into the configuration unchanged. An answer of nothing means no pinning is
 * configured.
 */
#include "commands/account/tls_pinning.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "platform/base64.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"

namespace corvesta::account {

namespace {

// One code point of valid UTF-8 at i; i moves past it.
char32_t next_cp(std::string_view s, size_t& i) {
    unsigned char c = s[i];
    // The lead byte gives the length: 0xC2 starts two bytes, 0xE2 three. tls_client_config checks
    // the encoding before the text gets here.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

}  // namespace

std::vector<std::string> parse_spki_pins(std::string_view text) {
    std::vector<std::string> pins;
    std::string piece;
    auto flush = [&] {
        // Neighbouring separators, as in "a, b", leave an empty piece, which is passed over.
        if (piece.empty()) return;
        if (auto raw = base64::decode_strict(piece); raw && raw->size() == 32) pins.push_back(piece);
        piece.clear();
    };
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t cp = next_cp(text, i);
        if (cp == ',' || text::is_unicode_white_space(cp))
            flush();
        else
            piece.append(text.substr(start, i - start));
    }
    // The last pin usually has no separator after it, so it would be lost without this call.
    flush();
    return pins;
}

std::optional<http::TlsConfig> tls_client_config() {
    const char* raw = std::getenv(kPinsVariable);
    if (!raw || !*raw) return std::nullopt;
    std::string value(raw);
    // A value that changes under the lossy conversion was not valid UTF-8 and is ignored without a
    // message.
    if (lossy_utf8(value) != value) return std::nullopt;
    std::vector<std::string> pins = parse_spki_pins(value);
    if (pins.empty()) {
        eprintln(fmt::format("[tls-pin] no valid SPKI sha256 hashes (32 bytes each) in {}", kPinsVariable));
        return std::nullopt;
    }
    if (pins.size() == 1) eprintln("[tls-pin] WARNING: only 1 SPKI pin; RFC 7469 рекомендует backup");
    if (!tls::builtin_store()) return std::nullopt;
    eprintln(fmt::format("[tls-pin] SPKI pinning enabled ({} pin(s))", pins.size()));
    http::TlsConfig c;
    c.spki_pins = std::move(pins);
    return c;
}

}  // namespace corvesta::account
