#include "core/backend.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "commands/account/tls_pinning.hpp"
#include "core/launcher_log.hpp"
#include "platform/os_error.hpp"

#ifndef CORVESTA_BACKEND_ORIGIN
#define CORVESTA_BACKEND_ORIGIN "https://api.corvesta.net"
#endif

namespace corvesta {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool dotted_loopback(std::string_view host) {
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        std::string_view p = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        if (std::stoi(std::string(p)) > 255) return false;
        if (parts == 0 && p != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    return parts == 4;
}

// The authority after "http://" is exactly a loopback host with an optional port. Checked on the
// raw text, so that no parser difference can let another host through.
bool http_loopback(std::string_view origin) {
    std::string_view rest = origin.substr(7);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = auth;
    if (auth.starts_with("[")) {
        size_t close = auth.find(']');
        if (close == std::string_view::npos) return false;
        host = auth.substr(0, close + 1);
    } else {
        host = auth.substr(0, auth.find(':'));
    }
    std::string_view port = auth.substr(host.size());
    if (!port.empty()) {
        if (port.front() != ':' || port.size() > 6) return false;
        if (port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    if (host == "[::1]") return true;
    if (host.size() == 9 && starts_with_nocase(host, "localhost")) return true;
    return dotted_loopback(host);
}

void warn_refused(const std::string& value) {
    static std::mutex m;
    static std::optional<std::string> last;
    std::lock_guard lk(m);
    if (last == value) return;
    last = value;
    eprintln(fmt::format(
        "[config] CORVESTA_LAUNCHER_BACKEND_URL не принят: нужен https:// (или http:// на 127.0.0.1, [::1], "
        "localhost) — используется встроенный адрес {}",
        CORVESTA_BACKEND_ORIGIN));
}

std::string trimmed_origin() {
    std::string o = backend_base_url();
    while (!o.empty() && o.back() == '/') o.pop_back();
    return o;
}

}  // namespace

std::string backend_base_url() {
    if (const char* v = std::getenv("CORVESTA_LAUNCHER_BACKEND_URL")) {
        std::string s(v);
        if (lossy_utf8(s) != s) return CORVESTA_BACKEND_ORIGIN;
        if (starts_with_nocase(s, "https://") || (starts_with_nocase(s, "http://") && http_loopback(s)))
            return s;
        warn_refused(s);
    }
    return CORVESTA_BACKEND_ORIGIN;
}

std::string builtin_backend_origin() {
    return CORVESTA_BACKEND_ORIGIN;
}

std::string yggdrasil_api_root() {
    return trimmed_origin() + "/api/v1/yggdrasil";
}
std::string backend_url_trimmed(std::string_view path) {
    return trimmed_origin() + std::string(path);
}
std::string backend_url_as_is(std::string_view path) {
    return backend_base_url() + std::string(path);
}

std::pair<std::string, std::string> bearer_header(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

http::ClientOptions client_options(ClientKind kind, Pins pins) {
    using std::chrono::seconds;
    http::ClientOptions o;
    auto& t = o.timeouts;
    switch (kind) {
        case ClientKind::Account:
            t.connect = seconds(20), t.read = seconds(30);
            o.max_idle_per_host = 8;
            break;
        case ClientKind::Interface:
        case ClientKind::Default:
            t.connect = seconds(20), t.read = seconds(30);
            break;
        case ClientKind::Probe:
            t.connect = seconds(12), t.total = seconds(12);
            break;
        case ClientKind::Launch:
            t.connect = seconds(10), t.read = seconds(30);
            break;
        case ClientKind::Download:
            t.connect = seconds(20), t.read = seconds(60);
            break;
        case ClientKind::Report:
            t.connect = seconds(10), t.total = seconds(15);
            break;
        case ClientKind::UpdateCheck:
            t.total = seconds(30);
            break;
        case ClientKind::UninstallFeedback:
            t.total = seconds(7);
            break;
    }
    if (pins == Pins::KindDefault)
        pins = kind == ClientKind::Account || kind == ClientKind::Report ? Pins::WhenConfigured : Pins::Off;
    if (pins == Pins::WhenConfigured) {
        if (auto tls = account::tls_client_config()) o.tls = std::move(*tls);
    }
    return o;
}

http::Client make_client(ClientKind kind, Pins pins) {
    return http::Client(client_options(kind, pins));
}

}  // namespace corvesta
