// The build's own version and one newer than it, so that a release changes one line and no test.
#pragma once

#include <string>

#include "core/app_config.hpp"

namespace corvesta::test {

inline std::string built_version() {
    return std::string(kAppVersion);
}

// The build's version with its last number raised by one ("0.5.17" gives "0.5.18").
inline std::string newer_version() {
    std::string v = built_version();
    size_t last = v.find_last_of('.') + 1;  // 0 when there is no dot
    return v.substr(0, last) + std::to_string(std::stoul(v.substr(last)) + 1);
}

}  // namespace corvesta::test
