// network_uptime: the network's uptime percent from the backend (null when it gives none);
// task runtime.
#include <fmt/format.h>

#include "commands/catalog/profiles.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace corvesta::catalog {

namespace {

// Used for both refusals below, so a body that is not JSON and one of the wrong shape give the
// same text.
const std::string kBodyUnreadable = http::failure_text(http::Failure::Decode);

Result<json> network_uptime(const Args&, CommandContext& ctx) {
    std::string url = backend_url_as_is("/api/v2/servers/network-uptime");
    // No token is passed, so the answer does not depend on a sign-in. A failed request leaves here
    // with its own error, before the body is looked at.
    http::Response resp = CV_TRY(backend_get(ctx.state, url, std::nullopt));
    auto broken = [] { return fail(fmt::format("Битый ответ: {}", kBodyUnreadable)); };
    auto doc = jsonx::parse_strict(resp.body);
    if (!doc) return broken();
    std::optional<double> percent;
    if (!jsonx::Record("struct Body", {.array_at_least = 0}).opt("percent", percent).read(*doc))
        return broken();
    // A body without the percent is still a good answer: it gives null, which keeps "unknown"
    // apart from a real 0.
    if (!percent) return nullptr;
    return json(*percent);
}

}  // namespace

}  // namespace corvesta::catalog

CV_COMMAND_FAMILY(uptime) {
    using namespace corvesta::catalog;
    t.add("network_uptime", CommandMode::Task, network_uptime);
}
