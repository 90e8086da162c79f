/*
 * Makes throwaway X.509 certificates in memory with OpenSSL, so tests can trust a CA of their own.
 * The Pki constructor builds a P-256 key and a self-signed CA, and issue makes a fresh key per
 * leaf and signs its certificate with the CA's key. Both go through make_cert, and the resulting
 * certificate and key pass into a Credential, which frees them. The process-wide CA and its two
 * default leaves are function-local statics: the first call builds them, later calls return the
 * same objects.
 */
#include "fakenet/pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/backend.hpp"
#include "launcher-shared/cdn.hpp"

namespace corvesta::fakenet {

namespace {

[[noreturn]] void die(const char* what) {
    throw std::runtime_error(fmt::format("test PKI: {} failed", what));
}

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) die("EVP_EC_gen");
    return k;
}

// Takes over the BIO and frees it. The text is copied first because data points into the BIO's own
// buffer.
std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is taken from the issuer; cert must therefore have its key set before this is
// called. X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) die("X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

bool looks_like_ip(const std::string& n) {
    if (n.find(':') != std::string::npos) return true;
    return !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
}

// A null issuer and issuer_key give a self-signed certificate. The caller owns the result and
// keeps its own reference to key. The signature covers all other fields, so signing comes last.
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                const std::vector<std::string>& names) {
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    if (!x) die("X509_new");
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    unsigned char rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    // The counter keeps serials distinct within the process: the first lies in 1000..1127, the
    // second in 2000..2127.
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++ * 1000 + (rnd[0] & 0x7f));
    // Starting a day in the past tolerates clocks that disagree a little.
    X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Corvesta Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509* iss = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(iss));
    add_ext(x, iss, NID_subject_key_identifier, "hash");
    // "keyid:always" fails if the issuer has no subject key identifier; the CA got one from the
    // line above when it was made.
    if (issuer) add_ext(x, iss, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(x, iss, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const auto& n : names)
            san += fmt::format("{}{}:{}", san.empty() ? "" : ",", looks_like_ip(n) ? "IP" : "DNS", n);
        if (!san.empty()) add_ext(x, iss, NID_subject_alt_name, san);
    }
    if (!X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256())) die("X509_sign");
    return x;
}

std::string host_of(const std::string& origin) {
    auto p = origin.find("://");
    return p == std::string::npos ? origin : origin.substr(p + 3);
}

}  // namespace

Credential::Credential(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {}
Credential::~Credential() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::string Credential::cert_pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert_);
    return bio_text(b);
}

std::string Credential::key_pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b);
}

static std::string spki_digest(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0) die("i2d_X509_PUBKEY");
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return std::string(reinterpret_cast<char*>(md), 32);
}

std::string Credential::spki_sha256_base64() const {
    std::string d = spki_digest(cert_);
    unsigned char out[64];
    // 32 bytes encode to 44 characters, the last being "=". The buffer also has room for the
    // terminating NUL, which n does not count.
    int n =
        EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string Credential::spki_sha256_hex() const {
    std::string d = spki_digest(cert_), hex;
    for (unsigned char c : d) hex += fmt::format("{:02x}", c);
    return hex;
}

Pki::Pki(const std::string& label) {
    EVP_PKEY* key = new_key();
    std::string cn = label.empty() ? "Corvesta Test CA" : "Corvesta Test CA " + label;
    ca_ = std::make_unique<Credential>(make_cert(key, cn, nullptr, nullptr, true, {}), key);
}

Pki::~Pki() = default;

std::filesystem::path Pki::write_ca(const std::filesystem::path& file) const {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << ca_pem();
    return file;
}

std::shared_ptr<Credential> Pki::issue(const std::vector<std::string>& names) const {
    EVP_PKEY* key = new_key();
    std::string cn = names.empty() ? "fakenet" : names.front();
    return std::make_shared<Credential>(make_cert(key, cn, ca_->cert(), ca_->key(), false, names), key);
}

std::vector<std::string> Pki::default_names() {
    return {"localhost",
            "127.0.0.1",
            "::1",
            host_of(builtin_backend_origin()),
            host_of(cdn::primary_origin()),
            host_of(cdn::secondary_origin()),
            cdn::provider_host()};
}

const Pki& pki() {
    static Pki p;
    return p;
}

std::shared_ptr<Credential> default_leaf() {
    static auto leaf = pki().issue(Pki::default_names());
    return leaf;
}

// Has its own static, hence its own key: same names and CA as default_leaf, but a different SPKI
// digest.
std::shared_ptr<Credential> second_leaf() {
    static auto leaf = pki().issue(Pki::default_names());
    return leaf;
}

}  // namespace corvesta::fakenet
