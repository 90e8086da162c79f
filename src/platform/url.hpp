// Absolute URL parts (libcurl's URL parser underneath); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvesta::url {

struct Parts {
    std::string scheme;            // lower case
    std::string host;              // as the parser gives it
    std::optional<uint16_t> port;  // only when written in the address
    std::string path;              // begins with '/'
    std::optional<std::string> query;
    bool has_user = false;
};

// An absolute address with a scheme and a host; none for anything else.
std::optional<Parts> parse(std::string_view text);

// The written port, else the scheme's default (80, 443), else 0.
uint16_t effective_port(const Parts& p);

// Writes the parts out as an address (no fragment); none when the parts do not make one.
std::optional<std::string> build(const Parts& p);

}  // namespace corvesta::url
