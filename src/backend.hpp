// Backend origin, request addresses and the HTTP client kinds; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace corvesta {

// $CORVESTA_LAUNCHER_BACKEND_URL when set and valid UTF-8 (taken as is), else the built-in origin.
std::string backend_base_url();
// The built-in API origin (a build setting: "https://" and a host, no trailing '/').
std::string builtin_backend_origin();
// The origin without trailing '/' + "/api/v1/yggdrasil".
std::string yggdrasil_api_root();
// origin with every trailing '/' removed, then the path.
std::string backend_url_trimmed(std::string_view path);
// origin + path unchanged (an origin ending in '/' gives "//").
std::string backend_url_as_is(std::string_view path);

// The documented time-outs of each kind of request.
enum class ClientKind {
    Account,            // connect 20 s, read 30 s, 8 idle per host, TLS pins when configured
    Interface,          // connect 20 s, read 30 s
    Probe,              // connect 12 s, whole 12 s
    Launch,             // connect 10 s, read 30 s (build, manifest, file and sign-in metadata requests)
    Download,           // connect 20 s, read 60 s (update and menu-engine downloads)
    Report,             // connect 10 s, whole 15 s (failure and new-menu health reports)
    UpdateCheck,        // whole 30 s
    UninstallFeedback,  // whole 7 s
    Default,            // no time-outs
};

http::ClientOptions client_options(ClientKind kind);
http::Client make_client(ClientKind kind);

}  // namespace corvesta
