// Small text helpers; any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvesta::text {

// Lower case by Unicode rules (simple case mapping); invalid UTF-8 must be cleaned first.
std::string to_lower_unicode(std::string_view utf8);

std::string_view trim(std::string_view s);

// Cuts at max characters (code points) and appends "…" when anything was cut.
std::string cut_chars(std::string_view utf8, size_t max_chars);

}  // namespace corvesta::text
