#include "commands/desktop/net_probe.hpp"

#include <chrono>
#include <limits>

#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/runtime.hpp"

namespace corvesta::desktop {

namespace {

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// One GET with no header of its own; the time runs until the response headers arrive and the
// body is not read. Any failure gives the empty outcome, silently.
ProbeOutcome probe_endpoint(const http::Client& client, const std::string& url) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    ProbeOutcome out;
    http::Request req;
    req.url = url;
    req.on_headers = [&](long status, const http::Headers&) {
        auto elapsed = Clock::now() - start;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        out.rtt_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);
        out.status = static_cast<uint16_t>(status);
        return false;  // the body is not needed
    };
    req.on_body = [](std::string_view) { return false; };
    auto r = client.send(req);
    if (!r && !out.status) out.failure = r.error().kind;
    if (r && !out.status) {
        // An answer without a body completes before the header callback had a reason to run.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        out.rtt_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);
        out.status = static_cast<uint16_t>(r->status);
    }
    return out;
}

ojson failure_json(const ProbeOutcome& o) {
    if (o.status || !o.failure) return nullptr;
    return std::string(http::failure_key(*o.failure));
}

// Probes the backend catalog and the CDN's probe file at the same time.
NetProbeResult run_net_probe(AppState& st) {
    NetProbeResult res;
    res.api_url = trim_slashes(backend_base_url());
    // The origin downloads try first, so the answer speaks of the host an install really used.
    res.cdn_url = cdn::mirror_origins().front();
    http::Client client = make_client(st, ClientKind::Probe, Pins::Off);
    std::string api = res.api_url + "/api/v2/servers/catalog";
    std::string cdn_probe = res.cdn_url + "/site/health/cdn-probe.txt";
    auto api_done = runtime::spawn_blocking([&client, api] { return probe_endpoint(client, api); });
    res.cdn = probe_endpoint(client, cdn_probe);
    res.api = api_done.get();
    return res;
}

}  // namespace

ojson to_ojson(const NetProbeResult& r) {
    ojson o = ojson::object();
    o["apiUrl"] = r.api_url;
    o["apiRttMs"] = r.api.rtt_ms ? ojson(*r.api.rtt_ms) : ojson(nullptr);
    o["apiStatus"] = r.api.status ? ojson(*r.api.status) : ojson(nullptr);
    o["apiOk"] = r.api.status && *r.api.status >= 200 && *r.api.status <= 299;
    o["cdnUrl"] = r.cdn_url;
    o["cdnRttMs"] = r.cdn.rtt_ms ? ojson(*r.cdn.rtt_ms) : ojson(nullptr);
    o["cdnStatus"] = r.cdn.status ? ojson(*r.cdn.status) : ojson(nullptr);
    o["cdnReachable"] = r.cdn.status.has_value();
    o["apiFailure"] = failure_json(r.api);
    o["cdnFailure"] = failure_json(r.cdn);
    return o;
}

namespace {

Result<ojson> net_probe(const Args&, CommandContext& ctx) {
    return to_ojson(run_net_probe(ctx.state));
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(net_probe) {
    using namespace corvesta::desktop;
    t.add("net_probe", corvesta::CommandMode::Task, net_probe);
}
