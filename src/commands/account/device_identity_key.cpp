#include "commands/account/device_identity_key.hpp"

#include <sys/random.h>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include "platform/os_error.hpp"

namespace corvesta::account {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// The P-256 group, built once and only read afterwards.
const EC_GROUP* p256() {
    static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!g) throw std::runtime_error("Error: группа P-256 недоступна");
    return g;
}

const BIGNUM* order() {
    return EC_GROUP_get0_order(p256());
}

Bn bn_from(std::span<const uint8_t> b) {
    Bn n(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    if (!n) throw std::runtime_error("Error: BN_bin2bn");
    return n;
}

Bn bn_new() {
    Bn n(BN_new());
    if (!n) throw std::runtime_error("Error: BN_new");
    return n;
}

std::array<uint8_t, 32> bn32(const BIGNUM* n) {
    std::array<uint8_t, 32> out{};
    BN_bn2binpad(n, out.data(), 32);
    return out;
}

// 1 <= v < n
bool in_range(const BIGNUM* v) {
    return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, order()) < 0;
}

// Q = d·G as 65 uncompressed bytes.
std::array<uint8_t, 65> public_of(const BIGNUM* d) {
    Ctx ctx(BN_CTX_new());
    Point q(EC_POINT_new(p256()));
    std::array<uint8_t, 65> out{};
    if (!ctx || !q || !EC_POINT_mul(p256(), q.get(), d, nullptr, nullptr, ctx.get()) ||
        EC_POINT_point2oct(p256(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx.get()) != out.size())
        throw std::runtime_error("Error: P-256 умножение точки");
    return out;
}

constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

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

Bytes algorithm_identifier() {
    Bytes ids;
    put_tlv(ids, 0x06, kOidEcPublicKey);
    put_tlv(ids, 0x06, kOidPrime256v1);
    Bytes out;
    put_tlv(out, 0x30, ids);
    return out;
}

Bytes bit_string(std::span<const uint8_t> bits) {
    Bytes content{0x00};
    content.insert(content.end(), bits.begin(), bits.end());
    return content;
}

// Strict DER: definite, minimal lengths; reading a value consumes exactly its bytes.
class DerReader {
  public:
    explicit DerReader(std::span<const uint8_t> s) : s_(s) {}
    bool done() const { return pos_ == s_.size(); }
    bool next_is(uint8_t tag) const { return pos_ < s_.size() && s_[pos_] == tag; }
    bool read(uint8_t tag, std::span<const uint8_t>& content) {
        if (pos_ + 2 > s_.size() || s_[pos_] != tag) return false;
        size_t p = pos_ + 1;
        size_t len = s_[p++];
        if (len == 0x81) {
            if (p >= s_.size() || s_[p] < 0x80) return false;
            len = s_[p++];
        } else if (len == 0x82) {
            if (p + 2 > s_.size() || s_[p] == 0) return false;
            len = (size_t(s_[p]) << 8) | s_[p + 1];
            p += 2;
            if (len < 0x100) return false;
        } else if (len >= 0x80) {
            return false;
        }
        if (len > s_.size() - p) return false;
        content = s_.subspan(p, len);
        pos_ = p + len;
        return true;
    }

  private:
    std::span<const uint8_t> s_;
    size_t pos_ = 0;
};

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
        Ctx ctx(BN_CTX_new());
        Point given(EC_POINT_new(p256())), expected(EC_POINT_new(p256()));
        auto q = key.public_point();
        if (!ctx || !given || !expected ||
            !EC_POINT_oct2point(p256(), given.get(), bits.data() + 1, bits.size() - 1, ctx.get()) ||
            !EC_POINT_oct2point(p256(), expected.get(), q.data(), q.size(), ctx.get()) ||
            EC_POINT_cmp(p256(), given.get(), expected.get(), ctx.get()) != 0)
            return fail("ECPrivateKey: открытый ключ не соответствует скаляру");
    }
    return key;
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("Error: {}", os_error_text(errno)));
        }
        got += static_cast<size_t>(n);
    }
}

Result<DeviceKey> DeviceKey::from_scalar(std::span<const uint8_t, 32> d) {
    Bn n = bn_from(d);
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    if (!in_range(n.get())) return fail("скаляр вне диапазона 1..n-1");
    DeviceKey k;
    std::copy(d.begin(), d.end(), k.d_.begin());
    k.q_ = public_of(n.get());
    return k;
}

DeviceKey DeviceKey::generate() {
    std::array<uint8_t, 32> d{};
    for (;;) {
        random_bytes(d);
        Bn n = bn_from(d);
        if (in_range(n.get())) {
            auto k = from_scalar(d);
            wipe(d.data(), d.size());
            if (k) return std::move(*k);
        }
    }
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) || len != 32)
        throw std::runtime_error("Error: SHA-256");
    return out;
}

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &len) ||
        len != 32)
        throw std::runtime_error("Error: HMAC-SHA256");
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::array<uint8_t, 32> rfc6979_nonce(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest,
                                      unsigned skip) {
    // bits2octets(h1): the digest as a number reduced once modulo n.
    Bn h = bn_from(digest);
    if (BN_cmp(h.get(), order()) >= 0) BN_sub(h.get(), h.get(), order());
    std::array<uint8_t, 32> h1 = bn32(h.get());

    std::array<uint8_t, 32> v, k;
    v.fill(0x01);
    k.fill(0x00);
    Bytes buf;
    auto step = [&](int sep, bool with_data) {
        buf.assign(v.begin(), v.end());
        if (sep >= 0) buf.push_back(static_cast<uint8_t>(sep));
        if (with_data) {
            buf.insert(buf.end(), d.begin(), d.end());
            buf.insert(buf.end(), h1.begin(), h1.end());
        }
        k = hmac_sha256(k, buf);
        v = hmac_sha256(k, v);
    };
    step(0x00, true);
    step(0x01, true);
    std::array<uint8_t, 32> out{};
    for (;;) {
        // qlen = hlen = 256: one block of V is the candidate.
        v = hmac_sha256(k, v);
        Bn cand = bn_from(v);
        if (in_range(cand.get())) {
            if (skip == 0) {
                out = v;
                break;
            }
            --skip;
        }
        step(0x00, false);
    }
    wipe(k.data(), k.size());
    wipe(v.data(), v.size());
    wipe(buf);
    return out;
}

Result<std::array<uint8_t, 64>> sign_p256_sha256(const DeviceKey& key, std::span<const uint8_t> message) {
    auto digest = sha256(message);
    Ctx ctx(BN_CTX_new());
    if (!ctx) return fail("BN_CTX_new");
    Bn d = bn_from(key.scalar());
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    Bn e = bn_from(digest);
    if (BN_cmp(e.get(), order()) >= 0) BN_sub(e.get(), e.get(), order());
    for (unsigned attempt = 0;; ++attempt) {
        auto kb = rfc6979_nonce(key.scalar(), digest, attempt);
        Bn k = bn_from(kb);
        wipe(kb.data(), kb.size());
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        Point rp(EC_POINT_new(p256()));
        Bn x = bn_new(), r = bn_new(), kinv = bn_new(), s = bn_new(), rd = bn_new();
        if (!rp || !EC_POINT_mul(p256(), rp.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_get_affine_coordinates(p256(), rp.get(), x.get(), nullptr, ctx.get()) ||
            !BN_nnmod(r.get(), x.get(), order(), ctx.get()))
            return fail("ECDSA: k·G");
        if (BN_is_zero(r.get())) continue;
        // s = k⁻¹ · (e + r·d) mod n
        if (!BN_mod_inverse(kinv.get(), k.get(), order(), ctx.get()) ||
            !BN_mod_mul(rd.get(), r.get(), d.get(), order(), ctx.get()) ||
            !BN_mod_add(rd.get(), rd.get(), e.get(), order(), ctx.get()) ||
            !BN_mod_mul(s.get(), kinv.get(), rd.get(), order(), ctx.get()))
            return fail("ECDSA: s");
        if (BN_is_zero(s.get())) continue;
        std::array<uint8_t, 64> out{};
        BN_bn2binpad(r.get(), out.data(), 32);
        BN_bn2binpad(s.get(), out.data() + 32, 32);
        return out;
    }
}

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
    wipe(ec_body);
    wipe(ec);
    wipe(body);
    return out;
}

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
    if (version[0] == 1 && (r.next_is(0x81) || r.next_is(0xA1))) {
        if (!r.read(r.next_is(0x81) ? 0x81 : 0xA1, skipped)) return fail("PKCS#8: открытый ключ");
    }
    if (!r.done()) return fail("PKCS#8: лишние данные");
    return decode_ec_private_key(inner);
}

Bytes encode_spki(const DeviceKey& key) {
    Bytes body = algorithm_identifier();
    put_tlv(body, 0x03, bit_string(key.public_point()));
    Bytes out;
    put_tlv(out, 0x30, body);
    return out;
}

std::string private_key_pem(const DeviceKey& key) {
    Bytes der = encode_pkcs8(key);
    std::string pem = pem_encode("PRIVATE KEY", der);
    wipe(der);
    return pem;
}

Result<DeviceKey> read_private_key_pem(std::string_view text) {
    Bytes der = CV_TRY(pem_decode_strict(text, "PRIVATE KEY"));
    auto key = decode_pkcs8(der);
    wipe(der);
    return key;
}

std::string device_public_key_pem(const DeviceKey& key) {
    return pem_encode("PUBLIC KEY", encode_spki(key));
}

}  // namespace corvesta::account
