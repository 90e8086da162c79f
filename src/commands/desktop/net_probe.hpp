// The network probe: net_probe times the backend catalog and the CDN's probe file; task runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/net/http.hpp"

namespace corvesta::desktop {

// One endpoint's answer: both set, or both empty when no response came; then `failure` says
// why, so that a refused connection is not shown as a time-out.
struct ProbeOutcome {
    std::optional<uint64_t> rtt_ms;
    std::optional<uint16_t> status;
    std::optional<http::ErrorKind> failure;
};

struct NetProbeResult {
    std::string api_url;
    ProbeOutcome api;
    std::string cdn_url;
    ProbeOutcome cdn;
};

// The answer record with its keys in their documented order, then "apiFailure" and
// "cdnFailure": "refused", "timeout", "unresolved", "tls" or "other" when no response came, else
// null.
ojson to_ojson(const NetProbeResult& r);

}  // namespace corvesta::desktop
