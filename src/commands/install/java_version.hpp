// The Java major version read from a version text, the one rule the build records and the launch's
// Java probe share; pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvesta::install {

// "17.0.2" → 17, "21.0.2+13" → 21, "1.8.0_292" → 8 (the old "1.x" numbering), "1" → 1; "1.", "1.x",
// "21-ea" and an empty text → none. A number is decimal with an optional leading '+', leading zeros
// allowed, at most 65535; Unicode white space may stand around the text and around each number.
std::optional<uint16_t> split_at_dots(std::string_view version);

}  // namespace corvesta::install
