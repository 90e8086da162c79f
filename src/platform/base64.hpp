// Standard base64 (RFC 4648: '+' and '/', '=' padding in its canonical length); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvesta::base64 {

std::string encode(std::string_view bytes);

// The bytes of a canonical text: padding required, no stray characters and no non-zero unused
// bits, so each text has one decoding. Nothing for any other text; the empty text is no bytes.
std::optional<std::string> decode_strict(std::string_view text);

}  // namespace corvesta::base64
