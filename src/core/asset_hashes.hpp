// Hash sources of the embedded interface's scripts; shared with the build-time generator. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvesta::assets {

// The policy source of a script: "'sha256-" + base64 (with padding) of SHA-256(bytes) + "'".
std::string sha256_source(std::string_view bytes);

// The texts of the page's inline script elements (those without a src attribute), each exactly
// as it stands between the opening and the closing tag, in document order.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace corvesta::assets
