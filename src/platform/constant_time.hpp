// Comparing secrets without leaking where they differ; any thread.
#pragma once

#include <string_view>

namespace corvesta::constant_time {

// Byte-for-byte equality whose time does not depend on where the texts differ (broker
// secrets, sign-in states); only the length of `expected` can be learnt from it.
bool equal(std::string_view given, std::string_view expected);

}  // namespace corvesta::constant_time
