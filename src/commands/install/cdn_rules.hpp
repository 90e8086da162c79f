// The CDN rules the download engine uses: edge 0 of an address, whether mirrors may serve it,
// and the built-in origins; any thread.
#pragma once

#include <string>
#include <string_view>

#include "launcher-shared/cdn.hpp"

namespace corvesta::install {

// Until the mirror rules are part of the build every address is its own only candidate.
inline std::string cdn_first_candidate(std::string_view address) { return std::string(address); }
inline bool cdn_is_immutable(std::string_view) { return false; }
inline std::string cdn_first_origin() { return cdn::primary_origin(); }
inline std::string cdn_second_origin() { return cdn::secondary_origin(); }
inline std::string cdn_provider_origin() { return "https://" + cdn::provider_host(); }

}  // namespace corvesta::install
