// Server-certificate verification of the HTTP client (OpenSSL): trust stores, the name constraints
// of constrained anchors and SPKI pins. Any thread; stores are immutable once made.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/trust_anchors.hpp"
#include "platform/result.hpp"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace corvesta::tls {

using Digest = std::array<unsigned char, 32>;

class TrustStore {
  public:
    // Every certificate of `pem` becomes an anchor; anchors whose subject stands in `constraints`
    // get its DNS subtrees. Fails when the text holds no certificate or a broken one.
    static Result<std::shared_ptr<const TrustStore>> create(std::string_view pem,
                                                            std::span<const AnchorConstraint> constraints);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    X509_STORE* store() const { return store_; }
    size_t size() const { return count_; }
    // The permitted DNS subtrees of this anchor, or null when it is not constrained.
    const std::vector<std::string>* constraints_for(const X509* anchor) const;

  private:
    TrustStore() = default;
    X509_STORE* store_ = nullptr;
    size_t count_ = 0;
    std::map<Digest, std::vector<std::string>> constrained_;  // by the anchor's SPKI digest
};

// The built-in anchors, made on first use; null when they cannot be read.
std::shared_ptr<const TrustStore> builtin_store();
// A store for other PEM text (test anchors), kept for the process once made.
Result<std::shared_ptr<const TrustStore>> store_for_pem(const std::string& pem);

std::string hex(const Digest& d);

// RFC 5280 DNS subtree match: "a.gov.tr" and "gov.tr" lie inside "gov.tr"; "xgov.tr" does not.
bool within_subtree(std::string_view dns_name, std::string_view subtree);
// Every DNS name of the certificate (subject alternative names, else its common name) lies inside
// one of the subtrees.
bool names_permitted(const X509* leaf, const std::vector<std::string>& subtrees);

// Settings of one request's TLS connections, read by the verify callback.
struct Verification {
    std::shared_ptr<const TrustStore> anchors;
    std::vector<Digest> pins;  // empty: no pinning
    std::string failure;       // why the callback rejected a certificate for reasons of its own
};

// Puts the store and the verify callback into an SSL_CTX (void* keeps OpenSSL out of callers).
// The standard chain check (anchors, validity, host name, purpose) runs first, then the anchor's
// name constraints, then the pins against the leaf's key.
void install(void* ssl_ctx, Verification* v);

}  // namespace corvesta::tls
