// The device key: P-256 arithmetic, RFC 6979 deterministic ECDSA and the PKCS#8 / SPKI forms;
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "commands/account/device_identity_pem.hpp"
#include "platform/crypto.hpp"

namespace corvesta::account {

// Private scalar d (1 <= d < n) and the uncompressed public point Q = d·G (0x04 || X || Y).
// The scalar is wiped when the key goes away.
class DeviceKey {
  public:
    static Result<DeviceKey> from_scalar(std::span<const uint8_t, 32> d);
    // A new scalar from the system's random source.
    static Result<DeviceKey> generate();

    DeviceKey(const DeviceKey&) = default;
    DeviceKey& operator=(const DeviceKey&) = default;
    ~DeviceKey() { crypto::wipe(d_.data(), d_.size()); }

    const std::array<uint8_t, 32>& scalar() const { return d_; }
    const std::array<uint8_t, 65>& public_point() const { return q_; }

  private:
    DeviceKey() = default;
    std::array<uint8_t, 32> d_{};
    std::array<uint8_t, 65> q_{};
};

// The RFC 6979 nonce k (HMAC-SHA-256 generator) for scalar d and a 32-byte message digest.
// `skip` asks for the candidate after that many accepted ones (used when r or s came out zero).
Result<std::array<uint8_t, 32>> rfc6979_nonce(std::span<const uint8_t, 32> d,
                                              std::span<const uint8_t, 32> digest, unsigned skip = 0);

// ECDSA over P-256 with SHA-256 and the deterministic nonce: r || s, 32 bytes each, s as
// computed (not folded into the lower half).
Result<std::array<uint8_t, 64>> sign_p256_sha256(const DeviceKey& key, std::span<const uint8_t> message);

// The device proof: the signature above over the proof message "<client token>:<nonce>".
inline Result<std::array<uint8_t, 64>> sign_device_proof(const DeviceKey& key,
                                                         std::span<const uint8_t> message) {
    return sign_p256_sha256(key, message);
}

// PKCS#8 PrivateKeyInfo around a SEC1 ECPrivateKey with the public key: 138 bytes.
Bytes encode_pkcs8(const DeviceKey& key);
// SubjectPublicKeyInfo of Q: 91 bytes.
Bytes encode_spki(const DeviceKey& key);

// PEM texts: "PRIVATE KEY" (241 characters) and "PUBLIC KEY" (178 characters).
std::string private_key_pem(const DeviceKey& key);
Result<DeviceKey> read_private_key_pem(std::string_view text);
std::string device_public_key_pem(const DeviceKey& key);

// Lower-case hexadecimal, the crypto module's.
using crypto::to_hex;

}  // namespace corvesta::account
