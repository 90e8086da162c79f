// Backend origin, request addresses and the HTTP client kinds; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/app_state.hpp"
#include "platform/net/http.hpp"

namespace corvesta {

// The backend origin, resolved anew on every call: $CORVESTA_LAUNCHER_BACKEND_URL taken as it
// stands (no trimming) when it is valid UTF-8 and either "https://…" or "http://" on a loopback
// host (127.0.0.0/8, [::1], localhost); else the built-in origin. A value refused for its form
// gets one "[config]" warning on standard error.
std::string backend_base_url();
// The built-in API origin (a build setting: "https://" and a host, no trailing '/').
std::string builtin_backend_origin();
// The origin without trailing '/' + "/api/v1/yggdrasil".
std::string yggdrasil_api_root();
// origin with every trailing '/' removed, then the path.
std::string backend_url_trimmed(std::string_view path);
// origin + path unchanged (an origin ending in '/' gives "//").
std::string backend_url_as_is(std::string_view path);
// {"Authorization", "Bearer <token>"}.
std::pair<std::string, std::string> bearer_header(std::string_view token);

// The documented time-outs of each kind of request. No kind is without limits: a request that
// would have had none gets the interface-request limits.
enum class ClientKind {
    Account,      // connect 20 s, read 30 s, 8 idle per host, TLS pins when configured
    Interface,    // connect 20 s, read 30 s
    Probe,        // connect 12 s, whole 12 s
    Launch,       // connect 10 s, read 30 s (build, manifest and file requests)
    Download,     // connect 20 s, read 60 s (update and menu-engine downloads)
    Report,       // connect 10 s, whole 15 s, TLS pins when configured (failure and new-menu health reports)
    UpdateCheck,  // whole 30 s
    UninstallFeedback,  // whole 7 s
    Default,            // the HTTP client's defaults, bounded: connect 20 s, read 30 s (the captcha, a
                        // launch's sign-in metadata with its own 5 s an attempt)
};

// Whether a client checks the pins of YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64.
enum class Pins {
    KindDefault,     // Account and Report: when configured; the others: off
    Off,             // default TLS
    WhenConfigured,  // the pinned configuration when the variable holds a pin (menu-engine
                     // download, GAME-token mint, broker renewal)
};

// The settings of a kind, with the state's network seams. Asking for pins reads the variable and
// prints its "[tls-pin]" lines, so build the options once per client.
http::ClientOptions client_options(AppState& st, ClientKind kind, Pins pins = Pins::KindDefault);
http::Client make_client(AppState& st, ClientKind kind, Pins pins = Pins::KindDefault);

}  // namespace corvesta
