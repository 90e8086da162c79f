/*
 * Wraps OpenSSL and the kernel's random source for hashing, HMAC, Ed25519 checks, random bytes,
 * UUIDs and P-256 arithmetic. The SHA-256 helpers all run through one streaming digest, which
 * remembers a failure until `finish` reports it. The curve functions share one group object and
 * test for it before use; their scalars are 32-byte big-endian numbers. Functions with a result
 * type return library failures as text and log them, while yes-or-no checks answer false for such
 * failures too.
 */
#include "platform/crypto.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace corvesta::crypto {

namespace {

// OpenSSL or the random source failed at something that never fails on a sound system: an
// error record beside the text the caller gets.
std::unexpected<std::string> library_fail(std::string text) {
    diag::error("crypto", text);
    return fail(std::move(text));
}

}  // namespace

struct Sha256Stream::Impl {
    // `ctx` must be declared before `ok`, whose initialiser uses it.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : p_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
// A moved-from stream has no `Impl`, so it must be assigned a new one before any other call.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

Status Sha256Stream::assign_state(const Sha256Stream& from) {
    // Copies a digest in mid-course, so a common beginning can be hashed once and continued in
    // several streams. What this stream had taken in before is replaced, and a failed source makes
    // this one fail.
    p_->ok = from.p_->ok && p_->ctx && EVP_MD_CTX_copy_ex(p_->ctx, from.p_->ctx) == 1;
    if (!p_->ok) return library_fail("SHA-256 недоступен");
    return {};
}

void Sha256Stream::update(std::string_view bytes) {
    // A failure is only noted here, and later updates then do nothing.
    if (p_->ok && EVP_DigestUpdate(p_->ctx, bytes.data(), bytes.size()) != 1) p_->ok = false;
}

Result<Digest> Sha256Stream::finish() {
    Digest out{};
    unsigned len = 0;
    bool ok = p_->ok && EVP_DigestFinal_ex(p_->ctx, out.data(), &len) == 1 && len == out.size();
    // The stream is restarted for a new message even after a failure, so the outcome of this one
    // has to be taken into the local `ok` first.
    p_->ok = p_->ctx && EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr) == 1;
    if (!ok) return library_fail("SHA-256 не посчитался");
    return out;
}

std::string Sha256Stream::hex() {
    auto d = finish();
    // An empty string stands for failure; the reason is found only in the log.
    return d ? to_hex(*d) : std::string();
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

std::string sha256_hex(std::string_view bytes) {
    Sha256Stream s;
    s.update(bytes);
    return s.hex();
}

Result<Digest> sha256(std::span<const uint8_t> bytes) {
    Sha256Stream s;
    s.update({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return s.finish();
}

// Hashes from the descriptor's current position to its end and leaves it open for the caller. The
// buffer must not be empty, or the first read returns 0 and the result is the hash of no data.
FileHashResult sha256_fd(int fd, std::span<char> buffer) {
    Sha256Stream h;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FileHashError{FileHashError::Step::Read, os_error_text(errno)});
        if (n == 0) break;
        h.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    auto digest = h.finish();
    if (!digest) return std::unexpected(FileHashError{FileHashError::Step::Digest, digest.error()});
    return to_hex(*digest);
}

FileHashResult sha256_file(const std::filesystem::path& p, size_t chunk_bytes) {
    files::HeldFile fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    // Open, read and digest failures carry different steps, so the caller can tell a file problem
    // from a library one.
    if (!fd.valid()) return std::unexpected(FileHashError{FileHashError::Step::Open, os_error_text(errno)});
    std::vector<char> buffer(std::max<size_t>(chunk_bytes, 1));  // an empty buffer reads nothing
    return sha256_fd(fd.fd(), buffer);
}

Result<Digest> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Digest out{};
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &len) ||
        len != out.size())
        return library_fail("HMAC-SHA256 не посчитался");
    return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    // Raw Ed25519 keys are 32 bytes and signatures 64; other lengths are refused before OpenSSL is
    // called.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, which is also why the message is
    // passed whole in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL answers 1 for a valid signature, 0 for a wrong one and possibly a negative number
    // for an error, so a plain truth test would accept errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

Status random_bytes(std::span<uint8_t> out) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal. After a failure
    // `out` may be partly filled and must not be used.
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return library_fail(fmt::format("источник случайных чисел: {}", os_error_text(errno)));
        }
        got += static_cast<size_t>(n);
    }
    return {};
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // The lengths are compared first, so a difference in length can show in the timing; the
    // position of a differing byte does not.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) {
    // A plain memset could be dropped by the compiler when the memory is not read again.
    if (p && n) OPENSSL_cleanse(p, n);
}

Result<std::string> new_uuid_hyphenated() {
    std::array<uint8_t, 16> b{};
    CV_TRY_VOID(random_bytes(b));
    // The top four bits become version 4 and, in byte 8, the top two become the variant 10: 0xA7
    // turns into 0x47 here, and 0xFF into 0xBF there.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    std::string h = to_hex(b);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

Result<std::string> new_uuid_simple() {
    std::string u = CV_TRY(new_uuid_hyphenated());
    std::erase(u, '-');
    return u;
}

namespace {

struct BnFree {
    // Numbers and points are cleared as they are freed, since some hold private scalars or values
    // made from them.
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

// The P-256 group, built once and only read afterwards; null when the library lacks it.
const EC_GROUP* p256() {
    // Initialising a static local is thread-safe and happens once, so a null from a failed attempt
    // stays null for the whole run.
    static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return g;
}

Bn bn_from(std::span<const uint8_t> b, bool secret) {
    Bn n(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    // The flag asks OpenSSL for its constant-time routines where it has them, so timing tells less
    // about a secret number.
    if (n && secret) BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

// Accepts 1 to n-1. The group must exist, so callers test `p256()` first.
bool in_range(const BIGNUM* v) {
    return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, EC_GROUP_get0_order(p256())) < 0;
}

}  // namespace

bool p256_scalar_in_range(std::span<const uint8_t, 32> d) {
    if (!p256()) return false;
    Bn n = bn_from(d, true);
    return n && in_range(n.get());
}

Result<P256Point> p256_public_point(std::span<const uint8_t, 32> d) {
    if (!p256()) return library_fail("группа P-256 недоступна");
    Bn n = bn_from(d, true);
    if (!n) return library_fail("P-256: скаляр не прочитан");
    // This is a matter of the caller's input, so it is returned without the log record that
    // library failures get.
    if (!in_range(n.get())) return fail("скаляр вне диапазона 1..n-1");
    Ctx ctx(BN_CTX_new());
    Point q(EC_POINT_new(p256()));
    P256Point out{};
    // A scalar in the third argument multiplies the curve's generator. The uncompressed form is
    // the byte 0x04 followed by X and Y, 65 bytes in all.
    if (!ctx || !q || !EC_POINT_mul(p256(), q.get(), n.get(), nullptr, nullptr, ctx.get()) ||
        EC_POINT_point2oct(p256(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx.get()) != out.size())
        return library_fail("P-256 умножение точки");
    return out;
}

bool p256_point_equals(std::span<const uint8_t> encoded, const P256Point& q) {
    if (!p256()) return false;
    Ctx ctx(BN_CTX_new());
    Point given(EC_POINT_new(p256())), expected(EC_POINT_new(p256()));
    // Both encodings are decoded and compared as points, so a compressed form equals the
    // uncompressed form of the same point. Bytes that do not decode to a point on the curve give
    // false.
    return ctx && given && expected &&
           EC_POINT_oct2point(p256(), given.get(), encoded.data(), encoded.size(), ctx.get()) &&
           EC_POINT_oct2point(p256(), expected.get(), q.data(), q.size(), ctx.get()) &&
           EC_POINT_cmp(p256(), given.get(), expected.get(), ctx.get()) == 0;
}

Result<P256Scalar> p256_reduce(std::span<const uint8_t, 32> digest) {
    if (!p256()) return library_fail("группа P-256 недоступна");
    Bn h = bn_from(digest, false);
    const BIGNUM* order = EC_GROUP_get0_order(p256());
    // One subtraction is enough, because a 256-bit digest is always below twice the order: n+5
    // becomes 5, and smaller values stay as they are.
    if (!h || (BN_cmp(h.get(), order) >= 0 && !BN_sub(h.get(), h.get(), order)))
        return library_fail("P-256: приведение");
    P256Scalar out{};
    // Small results are padded with leading zeros to the full 32 bytes.
    BN_bn2binpad(h.get(), out.data(), 32);
    return out;
}

Result<std::optional<P256Signature>> p256_sign_digest(std::span<const uint8_t, 32> d,
                                                      std::span<const uint8_t, 32> digest,
                                                      std::span<const uint8_t, 32> k) {
    // `d` and `k` are expected in 1..n-1, which `p256_scalar_in_range` can check beforehand. `k`
    // must be secret and not serve for two different digests, as two such signatures reveal `d`.
    if (!p256()) return library_fail("группа P-256 недоступна");
    const BIGNUM* order = EC_GROUP_get0_order(p256());
    Ctx ctx(BN_CTX_new());
    Bn dn = bn_from(d, true), e = bn_from(digest, false), kn = bn_from(k, true);
    Point rp(EC_POINT_new(p256()));
    Bn x(BN_new()), r(BN_new()), kinv(BN_new()), s(BN_new()), rd(BN_new());
    if (!ctx || !dn || !e || !kn || !rp || !x || !r || !kinv || !s || !rd)
        return library_fail("ECDSA: нет памяти");
    if (BN_cmp(e.get(), order) >= 0 && !BN_sub(e.get(), e.get(), order)) return library_fail("ECDSA: e");
    // r is the x coordinate of k·G. It is a field element and can exceed the order, hence the
    // reduction.
    if (!EC_POINT_mul(p256(), rp.get(), kn.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(p256(), rp.get(), x.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), x.get(), order, ctx.get()))
        return library_fail("ECDSA: k·G");
    // An empty result is not an error: this `k` gives no usable signature, and the caller has to
    // try another. The same holds for a zero s below.
    if (BN_is_zero(r.get())) return std::optional<P256Signature>();
    // s = k⁻¹ · (e + r·d) mod n
    if (!BN_mod_inverse(kinv.get(), kn.get(), order, ctx.get()) ||
        !BN_mod_mul(rd.get(), r.get(), dn.get(), order, ctx.get()) ||
        !BN_mod_add(rd.get(), rd.get(), e.get(), order, ctx.get()) ||
        !BN_mod_mul(s.get(), kinv.get(), rd.get(), order, ctx.get()))
        return library_fail("ECDSA: s");
    if (BN_is_zero(s.get())) return std::optional<P256Signature>();
    P256Signature out{};
    // The signature is r then s, each padded to 32 bytes, and not the DER form that OpenSSL's own
    // ECDSA calls produce.
    BN_bn2binpad(r.get(), out.data(), 32);
    BN_bn2binpad(s.get(), out.data() + 32, 32);
    return std::optional<P256Signature>(out);
}

}  // namespace corvesta::crypto
