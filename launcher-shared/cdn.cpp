#include "launcher-shared/cdn.hpp"

namespace corvesta::cdn {

std::string primary_origin() {
    return CORVESTA_CDN_PRIMARY_ORIGIN;
}
std::string secondary_origin() {
    return CORVESTA_CDN_SECONDARY_ORIGIN;
}
std::string provider_host() {
    return CORVESTA_CDN_PROVIDER_HOST;
}
std::string storage_prefix() {
    return CORVESTA_CDN_STORAGE_PREFIX;
}

}  // namespace corvesta::cdn
