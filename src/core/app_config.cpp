/*
 * Fixes the version text from the build's CORVESTA_VERSION macro.
 */
#include "core/app_config.hpp"

namespace corvesta {

const std::string_view kAppVersion = CORVESTA_VERSION;

}  // namespace corvesta
