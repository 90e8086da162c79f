// The platform key of this launcher and the platform whose Java runtime a build uses; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/launch_error.hpp"

namespace corvesta::install {

// "linux-x64".
std::string platform_key();

// The key whose Java runtime a build with this Java major uses, or the refusal of old builds on
// ARM Linux.
LaunchExpected<std::string> check_platform_support(std::string_view key, int32_t java_major);

}  // namespace corvesta::install
