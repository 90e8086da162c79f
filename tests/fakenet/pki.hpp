// Test certificates made at run time with OpenSSL: one CA and leaf certificates it issues.
// Nothing here is committed as a file; every process makes its own keys. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace corvesta::fakenet {

// One key pair with its certificate.
class Credential {
  public:
    Credential(X509* cert, EVP_PKEY* key);
    ~Credential();
    Credential(const Credential&) = delete;
    Credential& operator=(const Credential&) = delete;

    X509* cert() const { return cert_; }
    EVP_PKEY* key() const { return key_; }
    std::string cert_pem() const;
    std::string key_pem() const;
    // SHA-256 of the DER SubjectPublicKeyInfo: standard base64 (44 characters) and lower-case hex.
    std::string spki_sha256_base64() const;
    std::string spki_sha256_hex() const;

  private:
    X509* cert_;
    EVP_PKEY* key_;
};

class Pki {
  public:
    // A fresh self-signed CA ("Corvesta Test CA" plus the label).
    explicit Pki(const std::string& label = "");
    ~Pki();

    const Credential& ca() const { return *ca_; }
    std::string ca_pem() const { return ca_->cert_pem(); }
    // Writes the CA certificate (for command-shell --trust-anchors); answers the path.
    std::filesystem::path write_ca(const std::filesystem::path& file) const;

    // A leaf for these DNS names and IP addresses (a name made of digits and dots is an IP).
    std::shared_ptr<Credential> issue(const std::vector<std::string>& names) const;

    // The names every default leaf carries: localhost, 127.0.0.1, ::1, the built-in backend and
    // CDN host names.
    static std::vector<std::string> default_names();

  private:
    std::unique_ptr<Credential> ca_;
};

// The process-wide test PKI and its two default leaves (two different keys, the same names),
// made on first use.
const Pki& pki();
std::shared_ptr<Credential> default_leaf();
std::shared_ptr<Credential> second_leaf();

}  // namespace corvesta::fakenet
