/*
 * Supplies the backend's address and the HTTP time-outs for request code. The address is looked up
 * in the environment on each call and falls back to the compiled-in origin; the URL helpers build
 * on that result, with trailing slashes removed or left alone. The client options are a separate
 * table keyed by the kind of request.
 */
#include "backend.hpp"

#include <cstdlib>

#include "platform/os_error.hpp"

#ifndef CORVESTA_BACKEND_ORIGIN
#define CORVESTA_BACKEND_ORIGIN "https://api.corvesta.net"
#endif

namespace corvesta {

std::string backend_base_url() {
    if (const char* v = std::getenv("CORVESTA_LAUNCHER_BACKEND_URL")) {
        std::string s(v);
        // lossy_utf8 alters a string that is not valid UTF-8, so a difference rejects the variable
        // and the built-in origin is used.
        if (lossy_utf8(s) == s) return s;
    }
    return CORVESTA_BACKEND_ORIGIN;
}

std::string builtin_backend_origin() {
    return CORVESTA_BACKEND_ORIGIN;
}

namespace {
std::string trimmed_origin() {
    std::string o = backend_base_url();
    while (!o.empty() && o.back() == '/') o.pop_back();
    return o;
}
}  // namespace

std::string yggdrasil_api_root() {
    return trimmed_origin() + "/api/v1/yggdrasil";
}
std::string backend_url_trimmed(std::string_view path) {
    return trimmed_origin() + std::string(path);
}
std::string backend_url_as_is(std::string_view path) {
    return backend_base_url() + std::string(path);
}

http::ClientOptions client_options(ClientKind kind) {
    using std::chrono::seconds;
    // Fields a case does not set keep the defaults of http::ClientOptions: Report sets no read
    // limit, UpdateCheck no connect limit.
    http::ClientOptions o;
    auto& t = o.timeouts;
    switch (kind) {
        case ClientKind::Account:
            t.connect = seconds(20), t.read = seconds(30);
            o.max_idle_per_host = 8;
            break;
        case ClientKind::Interface:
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
        case ClientKind::Default:
            break;
    }
    return o;
}

http::Client make_client(ClientKind kind) {
    return http::Client(client_options(kind));
}

}  // namespace corvesta
