// CDN settings and mirror rules for immutable content; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta::cdn {

// Built-in settings (CMake cache values).
// The first CDN origin.
std::string primary_origin();
// The second CDN origin.
std::string secondary_origin();
// The two origins in the order cdn_mirror_candidates tries them: the second, then the first.
// net_probe probes the front one.
std::vector<std::string> mirror_origins();
// The storage zone's host at the CDN provider.
std::string provider_host();
// The path prefix under which the provider's host serves the content ("/" + 28 characters).
std::string storage_prefix();

// True when the address names immutable content (a blob or a hashed site file) over https on
// port 443 of one of the three CDN hosts, with no credentials and a query of only "version"/"v".
bool is_immutable_cdn_url(std::string_view address);

// The addresses to try, in order: for an immutable CDN address the same address on the second
// and then the first origin (the address asked about is not added itself); for any other
// address that address alone, byte for byte. Never empty.
std::vector<std::string> cdn_mirror_candidates(std::string_view address);

// The address's path and query on a mirror base (the base's own path kept as a prefix, no
// fragment); none when either does not parse as http(s).
std::optional<std::string> mirror_attempt_url(std::string_view address, std::string_view base);

}  // namespace corvesta::cdn
