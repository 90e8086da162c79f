/*
 * Feeds data piece by piece into one OpenSSL digest context, which the stream object owns through
 * a pointer. Construction begins a SHA-256 run, updates extend it, and reading the digest ends
 * that run and begins the next on the same context.
 */
#include "platform/sha256_stream.hpp"

#include <openssl/evp.h>

namespace corvesta::digest {

struct Sha256Stream::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : p_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
// A moved-from stream holds a null p_, so it may only be destroyed or assigned to.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
    EVP_DigestUpdate(p_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Stream::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(p_->ctx, md, &len);
    // A finalised context must be initialised again before it takes more data.
    EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256Stream s;
    s.update(bytes);
    return s.hex();
}

}  // namespace corvesta::digest
