// The built-in public trust anchors (generated at build time); any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvesta::tls {

// Name constraints the root program applies to one anchor from outside its certificate.
struct AnchorConstraint {
    const char* subject;    // RFC 2253 text of the anchor's subject
    const char* dns_names;  // permitted DNS subtrees, comma-separated ("gov.tr,k12.tr")
};

// Every anchor as concatenated PEM certificates.
std::string_view builtin_anchors_pem();
size_t builtin_anchor_count();
std::span<const AnchorConstraint> builtin_anchor_constraints();

}  // namespace corvesta::tls
