// TLS public-key pins from YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace corvesta::account {

inline constexpr const char* kPinsVariable = "YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64";

// The pins the text holds, in order, duplicates kept, each as its 44-character base64 text.
// Pieces are split at commas and Unicode white space; a piece that is not canonical standard
// base64 of exactly 32 bytes is skipped.
std::vector<std::string> parse_spki_pins(std::string_view text);

// The pinned TLS configuration (built-in anchors, standard chain check, then the leaf's SPKI
// against every pin) when the variable holds at least one pin; nothing otherwise, and the
// caller keeps the default TLS. Reads the variable and writes its "[tls-pin]" lines to standard
// error on every call: call it once per client built.
std::optional<http::TlsConfig> tls_client_config();

}  // namespace corvesta::account
