// The CDN rules the download engine uses: edge 0 of an address, whether mirrors may serve it,
// and the origins its mirror bases start from; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher-shared/cdn.hpp"

namespace corvesta::install {

// Edge 0: the first mirror candidate (an immutable CDN address moves to the origin tried first).
inline std::string cdn_first_candidate(std::string_view address) {
    return cdn::cdn_mirror_candidates(address).front();
}
inline bool cdn_is_immutable(std::string_view address) {
    return cdn::is_immutable_cdn_url(address);
}
// The origins in the order the mirror rules try them; edge 0 already uses the first.
inline std::vector<std::string> cdn_origins_in_order() {
    return cdn::mirror_origins();
}
inline std::string cdn_provider_origin() {
    return "https://" + cdn::provider_host();
}

}  // namespace corvesta::install
