/*
 * Checks a TLS peer's certificate against a set of trust anchors, optional name limits on some of
 * those anchors, and optional key pins. `create` parses PEM text into an OpenSSL store and
 * remembers, by key digest, which anchors are limited; `install` then hands the store and a
 * callback to an SSL context. During a handshake the callback runs the standard chain check with
 * the host name, next the anchor's limits, last the pins, and the first that fails refuses the
 * peer. The built-in store and the stores made from callers' PEM are kept for the life of the
 * process and shared.
 */
#include "platform/net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <mutex>

#include "platform/log.hpp"

namespace corvesta::tls {

namespace {

std::string name_text(const X509_NAME* name) {
    // The memory BIO owns the bytes `data` points to, so they are copied into the string before
    // the BIO is freed.
    BIO* b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Splits at commas and skips empty pieces, so "a,,b," gives "a" and "b". Blanks are not trimmed.
std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Copies by the stored length, since an ASN.1 string may hold zero bytes inside.
std::string asn1_text(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

std::optional<Digest> spki_sha256(const X509* cert);

int verify_chain(X509_STORE_CTX* sctx, Verification* v) {
    // The host name joins the standard check, so that a wrong name is reported as such before any
    // pin is looked at. The name sent in the handshake is the one the request asked for.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (sni && *sni) {
            // The parameters belong to this one verification, so the host must be set before
            // X509_verify_cert runs below. The length 0 tells OpenSSL to measure the name itself.
            X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(sctx);
            X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(p, sni, 0);
        }
    }
    if (X509_verify_cert(sctx) <= 0) return 0;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
    if (!chain || sk_X509_num(chain) < 1) return 0;
    // The verified chain runs from the peer's own certificate at index 0 to the trust anchor at
    // the end; a lone certificate is both.
    X509* leaf = sk_X509_value(chain, 0);
    X509* anchor = sk_X509_value(chain, sk_X509_num(chain) - 1);
    // A null result means no limit is recorded for this anchor, and the name test is skipped.
    if (const auto* subtrees = v->anchors->constraints_for(anchor);
        subtrees && !names_permitted(leaf, *subtrees)) {
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_PERMITTED_VIOLATION);
        return 0;
    }
    // Without pins the standard check and the anchor's limits decide alone.
    if (v->pins.empty()) return 1;
    auto digest = spki_sha256(leaf);
    if (!digest) {
        v->failure = "Failed to parse X.509";
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Every pin is compared in full, without stopping at the first equal one.
    bool matched = false;
    for (const auto& pin : v->pins) {
        unsigned diff = 0;
        // `diff` gathers the differing bits of all bytes: 0x12 against 0x13 leaves 1 set for good,
        // so it ends at 0 only when the whole digest is equal.
        for (size_t i = 0; i < pin.size(); ++i) diff |= static_cast<unsigned>(pin[i] ^ (*digest)[i]);
        matched |= diff == 0;
    }
    if (matched) return 1;
    diag::info("tls", fmt::format("[tls-pin] SPKI mismatch (actual={}); none of {} pin(s) matched",
                                  hex(*digest), v->pins.size()));
    v->failure = "SPKI pin mismatch";
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// OpenSSL's verify callback: an exception of ours refuses the peer with its text.
int verify_callback(X509_STORE_CTX* sctx, void* arg) {
    auto* v = static_cast<Verification*>(arg);
    std::string fault;
    int ok = diag::at_c_edge("tls", fault, 0, [&] { return verify_chain(sctx, v); });
    // With no exception, the failure text and the error code that verify_chain set are left as
    // they are.
    if (!fault.empty()) {
        v->failure = fmt::format("сбой проверки сертификата: {}", fault);
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return ok;
}

}  // namespace

Result<std::shared_ptr<const TrustStore>> TrustStore::create(std::string_view pem,
                                                             std::span<const AnchorConstraint> constraints) {
    std::shared_ptr<TrustStore> ts(new TrustStore());
    ts->store_ = X509_STORE_new();
    if (!ts->store_) return fail("X509_STORE_new failed");
    std::map<std::string, std::vector<std::string>> by_subject;
    // The key must be spelled as `name_text` prints a subject (RFC 2253), or the limit finds no
    // certificate. For a repeated subject the last entry wins.
    for (const auto& c : constraints) by_subject[c.subject] = split_names(c.dns_names);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail("BIO_new_mem_buf failed");
    // Errors left by earlier calls would otherwise be mistaken below for the reason the reading
    // ended.
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(ts->store_, cert);
        ++ts->count_;
        if (auto it = by_subject.find(name_text(X509_get_subject_name(cert))); it != by_subject.end()) {
            // The limit is filed under the key's digest, which is how `constraints_for` looks an
            // anchor up when a chain is verified.
            if (auto d = spki_sha256(cert)) ts->constrained_[*d] = it->second;
        }
        // The store holds its own reference to the certificate; this drops the one the read
        // returned.
        X509_free(cert);
    }
    unsigned long err = ERR_peek_last_error();
    BIO_free(bio);
    // Running out of PEM blocks also ends the loop with an error, "no start line", and that is the
    // normal end. Another last error means a damaged block, and the whole text is refused.
    bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (!clean_end) return fail("сертификаты доверия не читаются");
    if (ts->count_ == 0) return fail("нет ни одного сертификата доверия");
    return std::shared_ptr<const TrustStore>(std::move(ts));
}

TrustStore::~TrustStore() {
    X509_STORE_free(store_);
}

// The pointer leads into this store's own map, so it is valid only while the store lives.
const std::vector<std::string>* TrustStore::constraints_for(const X509* anchor) const {
    if (constrained_.empty()) return nullptr;
    auto d = spki_sha256(anchor);
    if (!d) return nullptr;
    auto it = constrained_.find(*d);
    return it == constrained_.end() ? nullptr : &it->second;
}

std::shared_ptr<const TrustStore> builtin_store() {
    // Made once, on first use, even with several threads calling. If the making failed, every call
    // returns null.
    static const std::shared_ptr<const TrustStore> store = [] {
        auto s = TrustStore::create(builtin_anchors_pem(), builtin_anchor_constraints());
        return s ? *s : nullptr;
    }();
    return store;
}

Result<std::shared_ptr<const TrustStore>> store_for_pem(const std::string& pem) {
    static std::mutex m;
    static std::map<std::string, std::shared_ptr<const TrustStore>> made;
    // Held while the PEM is parsed too, so two threads asking for the same text do not both build
    // a store.
    std::lock_guard lk(m);
    if (auto it = made.find(pem); it != made.end()) return it->second;
    auto s = CV_TRY(TrustStore::create(pem, builtin_anchor_constraints()));
    made.emplace(pem, s);
    return s;
}

namespace {

// SHA-256 of the certificate's DER SubjectPublicKeyInfo.
std::optional<Digest> spki_sha256(const X509* cert) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    if (!pub) return std::nullopt;
    // A null `der` makes OpenSSL allocate the output buffer, which is why it is freed here after
    // hashing. `pub` still belongs to the certificate and is not freed.
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(pub, &der);
    if (n <= 0) return std::nullopt;
    Digest d{};
    unsigned int len = 0;
    bool ok =
        EVP_Digest(der, static_cast<size_t>(n), d.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32;
    OPENSSL_free(der);
    if (!ok) return std::nullopt;
    return d;
}

}  // namespace

std::string hex(const Digest& d) {
    std::string out;
    out.reserve(64);
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

bool within_subtree(std::string_view dns_name, std::string_view subtree) {
    std::string name = lower_ascii(dns_name), sub = lower_ascii(subtree);
    while (!name.empty() && name.back() == '.') name.pop_back();
    while (!sub.empty() && sub.back() == '.') sub.pop_back();
    // A wildcard is judged by the domain it stands under: "*.example.org" is compared as
    // "example.org".
    if (name.starts_with("*.")) name.erase(0, 2);
    if (sub.empty()) return true;
    // A subtree with a leading dot takes only names below it: ".example.org" permits
    // "a.example.org" but not "example.org".
    if (sub.front() == '.') return name.size() > sub.size() && name.ends_with(sub);
    if (name == sub) return true;
    // The match must begin at a label's edge. For "example.org" (11 characters), "a.example.org"
    // (13) has a dot at index 1 and passes; "badexample.org" (14) has "d" at index 2 and does not.
    return name.size() > sub.size() && name.ends_with(sub) && name[name.size() - sub.size() - 1] == '.';
}

// True when each name found lies in at least one subtree; a single name outside them all refuses
// the certificate. The subject's common names count only when there is no alternative-name
// extension.
bool names_permitted(const X509* leaf, const std::vector<std::string>& subtrees) {
    auto inside = [&](const std::string& n) {
        for (const auto& s : subtrees)
            if (within_subtree(n, s)) return true;
        return false;
    };
    std::vector<std::string> names;
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
            if (g->type == GEN_DNS) names.push_back(asn1_text(g->d.dNSName));
        }
        GENERAL_NAMES_free(sans);
    } else {
        const X509_NAME* subject = X509_get_subject_name(leaf);
        // Each search resumes after index `i`, so -1 starts at the first entry, and a negative
        // answer ends the loop.
        for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;)
            names.push_back(asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    for (const auto& n : names)
        if (!inside(n)) return false;
    return true;
}

void install(void* ssl_ctx, Verification* v) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // SSL_CTX_set_cert_store takes over one reference and drops it with the context, so one is
    // added first to keep the TrustStore's own.
    X509_STORE_up_ref(v->anchors->store());
    SSL_CTX_set_cert_store(ctx, v->anchors->store());
    // This callback replaces OpenSSL's own chain check, which is why verify_chain calls
    // X509_verify_cert itself. The context keeps the bare pointer `v`, so `v` must outlive every
    // handshake made with it.
    SSL_CTX_set_cert_verify_callback(ctx, verify_callback, v);
}

}  // namespace corvesta::tls
