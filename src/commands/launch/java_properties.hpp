// The "-XshowSettings:properties" block a Java version probe prints; pure.
#pragma once

#include <string_view>

#include "platform/text.hpp"

namespace corvesta::launch {

// The JVM's own property names, as a "-XshowSettings:properties" block prints them.
inline constexpr std::string_view kJavaVersionProperty = "java.version";
inline constexpr std::string_view kJavaReleaseProperty = "java.specification.version";  // "17", "1.8"
inline constexpr std::string_view kJavaVendorProperty = "java.vendor";
inline constexpr std::string_view kOsArchProperty = "os.arch";

// Calls fn(name, value) for every "name = value" line of a "-XshowSettings:properties" block, in
// order. Lines are trimmed; the value is all that follows the first " = ".
template <class F>
void for_each_java_property(std::string_view text, F&& fn) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        line = text::trim(line);
        size_t eq = line.find(" = ");
        if (eq != std::string_view::npos) fn(line.substr(0, eq), line.substr(eq + 3));
    }
}

}  // namespace corvesta::launch
