// The kind of a failed curl transfer, shared by the single and the multi client; any thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include <memory>

#include "platform/net/http.hpp"
#include "platform/net/tls.hpp"

namespace corvesta::http {

ErrorKind classify(CURLcode c);

// curl_global_init, once per process.
void global_init();

// The text of a transfer that fell below its lowest acceptable speed.
std::string low_speed_text(const LowSpeed& floor);

// Hands a failed transfer to the error sink when the fault lies in the TLS or HTTP library layer
// (a refused handshake or certificate, an internal or protocol fault of the library). Ordinary
// outcomes of the network or of the peer (no route, time-outs, resets, cancels) are left to the
// caller, which reports them in its own words. `e` is the error as the caller receives it.
void note_transfer_failure(const Error& e, CURLcode c, std::string_view url);

// The TLS side of one transfer: its client's settings and what the verify callback reads.
struct TlsSetup {
    const TlsConfig* config = nullptr;
    tls::Verification verification;
};

// CURLOPT_SSL_CTX_FUNCTION, with a TlsSetup as its data: puts the client's anchors (its own PEM,
// else the built-in set, each made once per process and shared) and the verify callback into the
// connection. Only a TLS connection calls it, so a plain request never builds a store. When the
// anchors cannot be made, the reason is in `verification.failure`.
CURLcode install_tls_setup(CURL* h, void* ssl_ctx, void* setup);

}  // namespace corvesta::http
