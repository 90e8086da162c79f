// The network probe: net_probe times the backend catalog and the CDN's probe file; task runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/net/http.hpp"

namespace corvesta::desktop {

// One endpoint's answer: both set, or both empty when no response came.
struct ProbeOutcome {
    std::optional<uint64_t> rtt_ms;
    std::optional<uint16_t> status;
};

struct NetProbeResult {
    std::string api_url;
    ProbeOutcome api;
    std::string cdn_url;
    ProbeOutcome cdn;
};

// The answer record with its keys in their documented order.
ojson to_ojson(const NetProbeResult& r);

}  // namespace corvesta::desktop
