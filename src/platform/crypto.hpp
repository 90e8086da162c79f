// The program's cryptography (OpenSSL 3 EVP and BN underneath): SHA-256 whole or streamed,
// HMAC-SHA256, Ed25519 verification, the P-256 steps of the device key, random bytes. Failures are
// `Result` errors, never exceptions. Any thread; one stream object per thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::crypto {

using Digest = std::array<uint8_t, 32>;

class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    // Takes over another stream's state (a common prefix hashed once), reusing this one's context.
    Status assign_state(const Sha256Stream& from);

    void update(std::string_view bytes);
    // The digest; the stream starts over afterwards. Fails when the library failed on the way.
    Result<Digest> finish();
    // The digest as 64 lower-case hexadecimal digits, empty when the library failed.
    std::string hex();

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

// Lower-case hexadecimal of any bytes.
std::string to_hex(std::span<const uint8_t> bytes);

// The digest of a whole text, as hexadecimal or as bytes.
std::string sha256_hex(std::string_view bytes);
Result<Digest> sha256(std::span<const uint8_t> bytes);
Result<Digest> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Why a file has no digest: the step that failed and its text (for opening and reading, the
// system's error in the form of `os_error_text`). Callers word it their own way.
struct FileHashError {
    enum class Step { Open, Read, Digest };
    Step step;
    std::string text;
};
using FileHashResult = Expected<std::string, FileHashError>;

// The SHA-256 of what an open descriptor holds from its position to its end, as 64 lower-case
// hexadecimal digits; read in pieces of the buffer's size (a read cut by a signal is retried).
// Blocking. Never fails with Step::Open.
FileHashResult sha256_fd(int fd, std::span<char> buffer);
// The same for the file at p, opened read-only, close-on-exec, links followed; at most
// `chunk_bytes` are held at a time.
FileHashResult sha256_file(const std::filesystem::path& p, size_t chunk_bytes = 65536);

// True only for a valid Ed25519 signature (64 bytes) of `message` by the 32-byte public key.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Bytes from the system's random source.
Status random_bytes(std::span<uint8_t> out);

// Equal length and content, in time that depends only on the length.
bool equal_constant_time(std::string_view a, std::string_view b);
// Overwrites memory with zeros in a way the compiler does not drop (secrets before they are freed).
void wipe(void* p, size_t n);
inline void wipe(std::string& s) {
    wipe(s.data(), s.size());
}
inline void wipe(std::vector<uint8_t>& b) {
    wipe(b.data(), b.size());
}

// A random version-4 UUID: hyphenated (36 characters) or simple (32 lower-case digits).
Result<std::string> new_uuid_hyphenated();
Result<std::string> new_uuid_simple();

// P-256 (prime256v1), big-endian 32-byte scalars.
using P256Scalar = std::array<uint8_t, 32>;
using P256Point = std::array<uint8_t, 65>;      // uncompressed: 0x04 || x || y
using P256Signature = std::array<uint8_t, 64>;  // r || s

// 1 <= d < n.
bool p256_scalar_in_range(std::span<const uint8_t, 32> d);
// Q = d·G; fails for a scalar out of range.
Result<P256Point> p256_public_point(std::span<const uint8_t, 32> d);
// Whether an encoded point (any encoding the curve accepts) is the point q.
bool p256_point_equals(std::span<const uint8_t> encoded, const P256Point& q);
// The digest as a number reduced once modulo n, as 32 bytes.
Result<P256Scalar> p256_reduce(std::span<const uint8_t, 32> digest);
// ECDSA with the given nonce k over a SHA-256 digest; none when r or s comes out 0 (take the next k).
Result<std::optional<P256Signature>> p256_sign_digest(std::span<const uint8_t, 32> d,
                                                      std::span<const uint8_t, 32> digest,
                                                      std::span<const uint8_t, 32> k);

}  // namespace corvesta::crypto
