/*
 * Serialises a B1 health report to JSON and posts it to the backend under the server's slug. A
 * caller can send it on its own thread and wait for the exchange, or hand it to a spawned task;
 * both ways end in the same posting function. Failures are written to the log and never returned,
 * and nothing is sent a second time.
 */
#include "commands/menu_engine/health.hpp"

#include <fmt/format.h>

#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::menu_engine {

namespace {

// Percent-encodes every byte outside letters, digits, '_' and '-', so a slug stays one path
// segment: "a/b" becomes "a%2Fb". The unsigned char keeps bytes from 0x80 up at two hex digits.
std::string escape_path_part(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::string b1_health_body(const B1HealthReport& r) {
    ojson body = ojson::object();
    // The client key is present even without a name, as null, whereas a missing host leaves its
    // key out.
    body["client"] = r.client ? ojson(*r.client) : ojson(nullptr);
    if (r.host) body["host"] = *r.host;
    body["packBuild"] = r.pack_build;
    body["line"] = r.line;
    ojson platform = ojson::object();
    platform["os"] = r.platform_os;
    platform["arch"] = r.platform_arch;
    body["spec"] = std::move(platform);  // the backend's key for the platform block
    ojson events = ojson::array();
    for (const auto& e : r.events) {
        ojson ev = ojson::object();
        ev["kind"] = e.kind;
        ev["code"] = e.code;
        ev["at"] = e.at;
        events.push_back(std::move(ev));
    }
    body["events"] = std::move(events);
    // The replace handler substitutes invalid UTF-8 in the strings; the default one would throw.
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

namespace {

void post_b1_health(const http::Client& client, const std::string& slug, const B1HealthReport& r,
                    const std::string& token) {
    http::Request req;
    req.method = "POST";
    req.url = backend_url_trimmed(fmt::format("/api/v2/servers/{}/client/b1-health", escape_path_part(slug)));
    req.headers = {{"Content-Type", "application/json"}};
    std::string_view t = text::trim(token);
    // A blank token sends the request without an authorization header.
    if (!t.empty()) req.headers.push_back(bearer_header(t));
    req.body = b1_health_body(r);
    auto resp = client.send(req);
    // The first case got no response at all; the second got one with a status outside 200 to 299.
    if (!resp)
        log_both(fmt::format("[b1] «ожидаем Б1» не отправлено: {}", resp.error().text));
    else if (resp->status < 200 || resp->status > 299)
        log_both(
            fmt::format("[b1] «ожидаем Б1» не принято бэкендом: HTTP {}", http::status_text(resp->status)));
}

}  // namespace

void send_b1_health(AppState& st, const std::string& slug, const B1HealthReport& r,
                    const std::string& token) {
    post_b1_health(make_client(st, ClientKind::Report), slug, r, token);
}

// Returns without waiting for the exchange. The lambda owns the slug, report and token, so nothing
// of the caller's has to stay alive.
void report_b1_health(AppState& st, std::string slug, B1HealthReport r, std::string token) {
    // The client is made here: the task may outlive the state.
    runtime::spawn([client = make_client(st, ClientKind::Report), slug = std::move(slug), r = std::move(r),
                    token = std::move(token)] { post_b1_health(client, slug, r, token); },
                   "b1-health");
}

}  // namespace corvesta::menu_engine
