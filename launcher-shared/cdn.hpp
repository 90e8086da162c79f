// CDN settings and mirror rules for immutable content; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvesta::cdn {

// Built-in settings (CMake cache values).
// The origin tried first for immutable content, also the one net_probe probes.
std::string primary_origin();
// The origin tried second.
std::string secondary_origin();
// The storage zone's host at the CDN provider.
std::string provider_host();
// The path prefix under which the provider's host serves the content ("/" + 28 characters).
std::string storage_prefix();

}  // namespace corvesta::cdn
