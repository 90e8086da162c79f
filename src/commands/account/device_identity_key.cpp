/*
 * Generates P-256 device keys, converts them to and from DER and PEM, and signs messages with
 * them. Writing nests DER from the inside out through put_tlv; reading walks the nesting from the
 * outside in through DerReader, whose results are views into the input buffer. Random generation
 * and PEM decoding both end in from_scalar, so the public point is derived from the scalar and not
 * taken from the input. Signing hashes the message, derives a nonce from scalar and digest, and
 * moves to the next nonce when no signature comes out. No state is kept between calls.
 */
#include "commands/account/device_identity_key.hpp"

#include <algorithm>

#include "platform/crypto.hpp"

namespace corvesta::account {

namespace {

// Object identifier contents without tag and length: put_tlv adds those when writing, and the
// decoders compare these bytes with what DerReader hands back.
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Appends tag, length and content, with the length in its shortest form, as DerReader demands. For
// example, 107 bytes get the length byte 6B, 135 bytes get 81 87, and 300 bytes get 82 01 2C.
// Content must stay below 65536 bytes, since two length bytes are the widest form written.
void put_tlv(Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
    out.push_back(tag);
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// Shared by the private and public encodings: 9 and 10 bytes of identifiers inside a sequence
// header, 21 bytes in all.
Bytes algorithm_identifier() {
    Bytes ids;
    put_tlv(ids, 0x06, kOidEcPublicKey);
    put_tlv(ids, 0x06, kOidPrime256v1);
    Bytes out;
    put_tlv(out, 0x30, ids);
    return out;
}

// A DER bit string's content: no unused bits, then the bits.
Bytes bit_string(std::span<const uint8_t> bits) {
    Bytes content(bits.size() + 1, 0x00);
    std::copy(bits.begin(), bits.end(), content.begin() + 1);
    return content;
}

// Strict DER: definite, minimal lengths; reading a value consumes exactly its bytes.
class DerReader {
  public:
    explicit DerReader(std::span<const uint8_t> s) : s_(s) {}
    bool done() const { return pos_ == s_.size(); }
    bool next_is(uint8_t tag) const { return pos_ < s_.size() && s_[pos_] == tag; }
    // Position and content change only on success. The content is a view, so the input buffer must
    // outlive it.
    bool read(uint8_t tag, std::span<const uint8_t>& content) {
        if (pos_ + 2 > s_.size() || s_[pos_] != tag) return false;
        size_t p = pos_ + 1;
        size_t len = s_[p++];
        if (len == 0x81) {
            // A value below 0x80 fits the one-byte form, so 81 7F is refused while 81 80 reads as
            // 128.
            if (p >= s_.size() || s_[p] < 0x80) return false;
            len = s_[p++];
        } else if (len == 0x82) {
            if (p + 2 > s_.size() || s_[p] == 0) return false;
            len = (size_t(s_[p]) << 8) | s_[p + 1];
            p += 2;
            if (len < 0x100) return false;
        } else if (len >= 0x80) {
            // Refuses the indefinite form (0x80) and lengths of three or more bytes.
            return false;
        }
        // p cannot exceed the size here, so the subtraction cannot wrap.
        if (len > s_.size() - p) return false;
        content = s_.subspan(p, len);
        pos_ = p + len;
        return true;
    }

  private:
    std::span<const uint8_t> s_;
    size_t pos_ = 0;
};

// The sizes are compared first because this std::equal form would read past a shorter b.
bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Result<DeviceKey> decode_ec_private_key(std::span<const uint8_t> der) {
    DerReader outer(der);
    std::span<const uint8_t> seq, version, scalar;
    if (!outer.read(0x30, seq) || !outer.done()) return fail("ECPrivateKey: не SEQUENCE");
    DerReader r(seq);
    static constexpr uint8_t kOne[] = {0x01};
    if (!r.read(0x02, version) || !equal(version, kOne)) return fail("ECPrivateKey: версия не 1");
    // The exact size is what makes the fixed 32-byte span built from this scalar further down
    // valid.
    if (!r.read(0x04, scalar) || scalar.size() != 32) return fail("ECPrivateKey: скаляр не 32 байта");
    std::span<const uint8_t> params, pub;
    if (r.next_is(0xA0)) {
        std::span<const uint8_t> oid;
        if (!r.read(0xA0, params)) return fail("ECPrivateKey: параметры");
        DerReader inner(params);
        if (!inner.read(0x06, oid) || !inner.done() || !equal(oid, kOidPrime256v1))
            return fail("ECPrivateKey: кривая не prime256v1");
    }
    if (r.next_is(0xA1) && !r.read(0xA1, pub)) return fail("ECPrivateKey: открытый ключ");
    if (!r.done()) return fail("ECPrivateKey: лишние данные");
    auto key = CV_TRY(DeviceKey::from_scalar(std::span<const uint8_t, 32>(scalar.data(), 32)));
    if (!pub.empty()) {
        DerReader pr(pub);
        std::span<const uint8_t> bits;
        if (!pr.read(0x03, bits) || !pr.done() || bits.empty() || bits[0] != 0x00)
            return fail("ECPrivateKey: открытый ключ не BIT STRING");
        // Compares the stored point with the one from_scalar has just computed, so a file whose
        // two halves belong to different keys is refused.
        if (!crypto::p256_point_equals(bits.subspan(1), key.public_point()))
            return fail("ECPrivateKey: открытый ключ не соответствует скаляру");
    }
    return key;
}

}  // namespace

Result<DeviceKey> DeviceKey::from_scalar(std::span<const uint8_t, 32> d) {
    DeviceKey k;
    k.q_ = CV_TRY(crypto::p256_public_point(d));
    std::copy(d.begin(), d.end(), k.d_.begin());
    return k;
}

Result<DeviceKey> DeviceKey::generate() {
    std::array<uint8_t, 32> d{};
    for (;;) {
        CV_TRY_VOID(crypto::random_bytes(d));
        // Out-of-range draws are thrown away, not reduced modulo n, which keeps the accepted
        // scalars evenly distributed.
        if (!crypto::p256_scalar_in_range(d)) continue;
        auto k = from_scalar(d);
        crypto::wipe(d.data(), d.size());
        return k;
    }
}

Result<std::array<uint8_t, 32>> rfc6979_nonce(std::span<const uint8_t, 32> d,
                                              std::span<const uint8_t, 32> digest, unsigned skip) {
    // bits2octets(h1): the digest as a number reduced once modulo n.
    std::array<uint8_t, 32> h1 = CV_TRY(crypto::p256_reduce(digest));

    std::array<uint8_t, 32> v, k;
    v.fill(0x01);
    k.fill(0x00);
    Bytes buf;
    auto wipe_all = [&] {
        crypto::wipe(k.data(), k.size());
        crypto::wipe(v.data(), v.size());
        crypto::wipe(buf);
    };
    // One generator update: K = HMAC(K, V || sep || d || h1), then V = HMAC(K, V) under the new K,
    // so the order matters. An error leaves just this lambda and lands in st, so wipe_all still
    // runs.
    auto step = [&](int sep, bool with_data) -> Status {
        buf.assign(v.begin(), v.end());
        if (sep >= 0) buf.push_back(static_cast<uint8_t>(sep));
        if (with_data) {
            buf.insert(buf.end(), d.begin(), d.end());
            buf.insert(buf.end(), h1.begin(), h1.end());
        }
        k = CV_TRY(crypto::hmac_sha256(k, buf));
        v = CV_TRY(crypto::hmac_sha256(k, v));
        return {};
    };
    Status st = step(0x00, true);
    if (st) st = step(0x01, true);
    std::array<uint8_t, 32> out{};
    while (st) {
        // qlen = hlen = 256: one block of V is the candidate.
        auto next = crypto::hmac_sha256(k, v);
        if (!next) {
            st = std::unexpected(next.error());
            break;
        }
        v = *next;
        if (crypto::p256_scalar_in_range(v)) {
            if (skip == 0) {
                out = v;
                break;
            }
            // Only in-range candidates count towards skip: with skip = 1 the first one is passed
            // over and the second returned.
            --skip;
        }
        st = step(0x00, false);
    }
    wipe_all();
    if (!st) return std::unexpected(st.error());
    return out;
}

Result<std::array<uint8_t, 64>> sign_p256_sha256(const DeviceKey& key, std::span<const uint8_t> message) {
    auto digest = CV_TRY(crypto::sha256(message));
    for (unsigned attempt = 0;; ++attempt) {
        // The attempt number becomes skip, so a retry gets a different nonce, while the same key
        // and message still give the same signature.
        auto k = CV_TRY(rfc6979_nonce(key.scalar(), digest, attempt));
        auto sig = crypto::p256_sign_digest(key.scalar(), digest, k);
        // Wiped before the result is looked at, so the error and retry paths clear the nonce too.
        crypto::wipe(k.data(), k.size());
        if (!sig) return std::unexpected(sig.error());
        if (*sig) return **sig;  // else r or s came out 0: the next nonce
    }
}

// Inner parts come first because each header needs the finished length of its content: a 107-byte
// key body becomes 109 bytes with its header, the outer body 135, and the result 138. The curve is
// named in the algorithm identifier, so the inner key omits its optional parameters.
Bytes encode_pkcs8(const DeviceKey& key) {
    static constexpr uint8_t kOne[] = {0x01};
    static constexpr uint8_t kZero[] = {0x00};
    Bytes ec_body;
    put_tlv(ec_body, 0x02, kOne);
    put_tlv(ec_body, 0x04, key.scalar());
    Bytes pub;
    put_tlv(pub, 0x03, bit_string(key.public_point()));
    put_tlv(ec_body, 0xA1, pub);
    Bytes ec;
    put_tlv(ec, 0x30, ec_body);

    Bytes body;
    put_tlv(body, 0x02, kZero);
    Bytes alg = algorithm_identifier();
    body.insert(body.end(), alg.begin(), alg.end());
    put_tlv(body, 0x04, ec);
    Bytes out;
    put_tlv(out, 0x30, body);
    // These three buffers contain the scalar. The returned one does as well, and wiping it is up
    // to the caller.
    crypto::wipe(ec_body);
    crypto::wipe(ec);
    crypto::wipe(body);
    return out;
}

namespace {

// Strict DER reading of the `encode_pkcs8` form (attributes and embedded public key optional; an
// embedded public key must match the scalar).
Result<DeviceKey> decode_pkcs8(std::span<const uint8_t> der) {
    DerReader outer(der);
    std::span<const uint8_t> seq;
    if (!outer.read(0x30, seq) || !outer.done()) return fail("PKCS#8: не SEQUENCE");
    DerReader r(seq);
    std::span<const uint8_t> version, alg, inner;
    if (!r.read(0x02, version) || version.size() != 1 || version[0] > 1) return fail("PKCS#8: версия");
    if (!r.read(0x30, alg)) return fail("PKCS#8: нет алгоритма");
    DerReader a(alg);
    std::span<const uint8_t> oid, curve;
    if (!a.read(0x06, oid) || !equal(oid, kOidEcPublicKey)) return fail("PKCS#8: алгоритм не id-ecPublicKey");
    if (!a.read(0x06, curve) || !equal(curve, kOidPrime256v1) || !a.done())
        return fail("PKCS#8: кривая не prime256v1");
    if (!r.read(0x04, inner)) return fail("PKCS#8: нет закрытого ключа");
    std::span<const uint8_t> skipped;
    if (r.next_is(0xA0) && !r.read(0xA0, skipped)) return fail("PKCS#8: атрибуты");
    // The outer public key belongs to version 1; in a version 0 input it stays unread and the
    // trailing-data check refuses it.
    if (version[0] == 1 && (r.next_is(0x81) || r.next_is(0xA1))) {
        if (!r.read(r.next_is(0x81) ? 0x81 : 0xA1, skipped)) return fail("PKCS#8: открытый ключ");
    }
    if (!r.done()) return fail("PKCS#8: лишние данные");
    return decode_ec_private_key(inner);
}

}  // namespace

Bytes encode_spki(const DeviceKey& key) {
    Bytes body = algorithm_identifier();
    put_tlv(body, 0x03, bit_string(key.public_point()));
    Bytes out;
    put_tlv(out, 0x30, body);
    return out;
}

// The returned text holds the private key, so the caller has to wipe it after use.
std::string private_key_pem(const DeviceKey& key) {
    Bytes der = encode_pkcs8(key);
    std::string pem = pem_encode("PRIVATE KEY", der);
    crypto::wipe(der);
    return pem;
}

Result<DeviceKey> read_private_key_pem(std::string_view text) {
    Bytes der = CV_TRY(pem_decode_strict(text, "PRIVATE KEY"));
    auto key = decode_pkcs8(der);
    // Must follow decoding, which reads through views into der; the key holds its own copies. A
    // failed decode passes through here too.
    crypto::wipe(der);
    return key;
}

std::string device_public_key_pem(const DeviceKey& key) {
    return pem_encode("PUBLIC KEY", encode_spki(key));
}

}  // namespace corvesta::account
