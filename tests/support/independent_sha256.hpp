// SHA-256 made with OpenSSL's one-shot digest, apart from the launcher's own crypto layer, so that
// a test checking a digest does not check the code with itself; any thread.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

namespace corvesta::test {

inline std::array<unsigned char, 32> sha256_bytes(std::string_view text) {
    std::array<unsigned char, 32> d{};
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

// Lower-case hex, as the manifests and the launcher's records write a digest.
inline std::string sha256_hex(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : sha256_bytes(text)) out += {kHex[c >> 4], kHex[c & 15]};
    return out;
}

// Unpadded URL-safe base64, as a sign-in code challenge carries it.
inline std::string base64url_sha256(std::string_view text) {
    static constexpr char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : sha256_bytes(text)) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) out += kAbc[(acc >> (bits -= 6)) & 63];
    }
    if (bits) out += kAbc[(acc << (6 - bits)) & 63];
    return out;
}

}  // namespace corvesta::test
