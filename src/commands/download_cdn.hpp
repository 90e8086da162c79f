// The CDN rules the download engine uses: edge 0 of an address, whether mirrors may serve it,
// and the built-in origins; any thread.
#pragma once

#include <string>
#include <string_view>

#if __has_include("launcher-shared/cdn.hpp")
#include "launcher-shared/cdn.hpp"
#define CV_HAVE_CDN_RULES 1
#endif

namespace corvesta::install {

#ifdef CV_HAVE_CDN_RULES
inline std::string cdn_first_candidate(std::string_view address) {
    return cdn::cdn_mirror_candidates(address).front();
}
inline bool cdn_is_immutable(std::string_view address) {
    return cdn::is_immutable_cdn_url(address);
}
inline std::string cdn_first_origin() {
    return cdn::primary_origin();
}
inline std::string cdn_second_origin() {
    return cdn::secondary_origin();
}
inline std::string cdn_provider_origin() {
    return "https://" + cdn::provider_host();
}
#else
inline std::string cdn_first_candidate(std::string_view address) {
    return std::string(address);
}
inline bool cdn_is_immutable(std::string_view) {
    return false;
}
inline std::string cdn_first_origin() {
    return {};
}
inline std::string cdn_second_origin() {
    return {};
}
inline std::string cdn_provider_origin() {
    return {};
}
#endif

}  // namespace corvesta::install
