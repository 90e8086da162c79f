// Small text rules shared by the install stages; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace corvesta::install {

// Removes Unicode White_Space characters at both ends (the text is UTF-8).
std::string_view trim_ws(std::string_view s);
// Trims, then turns every run of white space into one space.
std::string collapse_ws(std::string_view s);
// The first n characters (code points) of a UTF-8 text, nothing appended.
std::string first_chars(std::string_view s, size_t n);
using text::ascii_lower;
bool is_lower_hex(std::string_view s);

}  // namespace corvesta::install
