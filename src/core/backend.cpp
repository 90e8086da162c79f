/*
 * Decides which backend the launcher talks to and builds the settings of its HTTP clients. The
 * address helpers all start from backend_base_url, which reads the environment on each call and
 * falls back to the built-in origin. client_options sets limits by kind, then adds TLS pins if
 * asked, then applies the state's network seams; make_client wraps the result in a client. The
 * only state kept here is the last refused address, held under a mutex.
 */
#include "core/backend.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/base64.hpp"
#include "platform/net/tls.hpp"
#include "platform/text.hpp"

#ifndef CORVESTA_BACKEND_ORIGIN
// Applies only when the build defines no origin. The built-in value is returned without the checks
// made on the environment variable.
#define CORVESTA_BACKEND_ORIGIN "https://api.corvesta.net"
#endif

namespace corvesta {

namespace {

// The prefix must be given in lower case, since only s is folded. Folding covers ASCII letters
// alone and so does not depend on the locale.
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
    // The bound includes the end of the text, so a trailing dot yields an empty last part and is
    // refused.
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        std::string_view p = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        // The digit and length checks above come first, so stoi cannot throw here.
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
    // An IPv6 literal contains colons itself, so its host ends at ']' and not at the first ':'.
    if (auth.starts_with("[")) {
        size_t close = auth.find(']');
        if (close == std::string_view::npos) return false;
        host = auth.substr(0, close + 1);
    } else {
        host = auth.substr(0, auth.find(':'));
    }
    // Whatever follows the host must be a ':' with at most five digits. Text such as
    // "localhost:1@x" leaves ":1@x" here and is refused.
    std::string_view port = auth.substr(host.size());
    if (!port.empty()) {
        if (port.front() != ':' || port.size() > 6) return false;
        if (port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    if (host == "[::1]") return true;
    // The exact length rules out longer hosts that only begin with "localhost".
    if (host.size() == 9 && starts_with_nocase(host, "localhost")) return true;
    return dotted_loopback(host);
}

// The origin is resolved on every request address, so the last refused value is remembered and a
// repeat of it stays silent. A different value is reported again.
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

constexpr const char* kPinsVariable = "YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64";

// The pins the text holds, in order, duplicates kept, each as its 44-character base64 text.
// Pieces are split at commas and Unicode white space; a piece that is not canonical standard
// base64 of exactly 32 bytes is skipped.
std::vector<std::string> parse_spki_pins(std::string_view text) {
    std::vector<std::string> pins;
    std::string piece;
    // Ends the current piece. Two separators in a row, as in "A, B", leave an empty piece, which
    // is ignored.
    auto flush = [&] {
        if (piece.empty()) return;
        if (auto raw = base64::decode_strict(piece); raw && raw->size() == 32) pins.push_back(piece);
        piece.clear();
    };
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        // Moves i past one whole code point, so multi-byte white space also separates and start to
        // i covers that character's bytes. The caller has already checked that the text is valid
        // UTF-8.
        char32_t cp = text::next_code_point(text, i);
        if (cp == ',' || text::is_unicode_white_space(cp))
            flush();
        else
            piece.append(text.substr(start, i - start));
    }
    // The last piece has no separator after it, so it is ended here.
    flush();
    return pins;
}

// The pinned TLS configuration (built-in anchors, standard chain check, then the leaf's SPKI
// against every pin) when the variable holds at least one pin; nothing otherwise, and the
// caller keeps the default TLS. Reads the variable and writes its "[tls-pin]" lines to standard
// error on every call.
std::optional<http::TlsConfig> pinned_tls_config() {
    const char* raw = std::getenv(kPinsVariable);
    if (!raw || !*raw) return std::nullopt;
    std::string value(raw);
    if (!text::is_valid_utf8(value)) return std::nullopt;
    std::vector<std::string> pins = parse_spki_pins(value);
    if (pins.empty()) {
        eprintln(fmt::format("[tls-pin] no valid SPKI sha256 hashes (32 bytes each) in {}", kPinsVariable));
        return std::nullopt;
    }
    if (pins.size() == 1) eprintln("[tls-pin] WARNING: only 1 SPKI pin; RFC 7469 рекомендует backup");
    if (!tls::builtin_store()) return std::nullopt;
    eprintln(fmt::format("[tls-pin] SPKI pinning enabled ({} pin(s))", pins.size()));
    http::TlsConfig c;
    c.spki_pins = std::move(pins);
    return c;
}

}  // namespace

std::string backend_base_url() {
    if (const char* v = std::getenv("CORVESTA_LAUNCHER_BACKEND_URL")) {
        std::string s(v);
        // Text that is not UTF-8 falls back silently; an empty value, by contrast, reaches
        // warn_refused.
        if (!text::is_valid_utf8(s)) return CORVESTA_BACKEND_ORIGIN;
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
// The path must bring its own leading '/', because the origin has lost all of its trailing ones.
std::string backend_url_trimmed(std::string_view path) {
    return trimmed_origin() + std::string(path);
}
std::string backend_url_as_is(std::string_view path) {
    return backend_base_url() + std::string(path);
}

std::pair<std::string, std::string> bearer_header(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

namespace {

// Downloads slower than this over a whole window are failed attempts: the retries and mirrors
// take over instead of a peer that trickles bytes holding a launch.
constexpr uint64_t kLowestBytesPerSecond = 1024;
constexpr std::chrono::seconds kLowSpeedWindow{60};
constexpr std::chrono::seconds kProbeLimit{12};

}  // namespace

// The kinds with a low-speed limit get no whole-request limit here, so a large transfer may run
// long as long as it keeps moving. At 1024 bytes a second over 60 seconds that means about 61440
// bytes a window.
http::ClientOptions client_options(AppState& st, ClientKind kind, Pins pins) {
    using std::chrono::seconds;
    const auto& seams = st.get<NetworkSeams>();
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
            // One value serves as both limits, so a test seam shortens the two together.
            t.connect = t.total = seams.probe_limit.value_or(kProbeLimit);
            break;
        case ClientKind::Launch:
            t.connect = seconds(10), t.read = seconds(30);
            t.low_speed =
                http::LowSpeed{kLowestBytesPerSecond, seams.low_speed_window.value_or(kLowSpeedWindow)};
            break;
        case ClientKind::Download:
            t.connect = seconds(20), t.read = seconds(60);
            t.low_speed =
                http::LowSpeed{kLowestBytesPerSecond, seams.low_speed_window.value_or(kLowSpeedWindow)};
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
    // Settles the kind's own choice first; an explicit Off or WhenConfigured from the caller is
    // left as given.
    if (pins == Pins::KindDefault)
        pins = kind == ClientKind::Account || kind == ClientKind::Report ? Pins::WhenConfigured : Pins::Off;
    if (pins == Pins::WhenConfigured) {
        // Without a usable pin configuration o.tls keeps its defaults and the client is still
        // built.
        if (auto tls = pinned_tls_config()) o.tls = std::move(*tls);
    }
    // Must come after the pin step, which replaces the whole of o.tls and would discard anchors
    // set earlier.
    o.tls.anchors_pem = seams.trust_anchors_pem;
    o.connect_to = seams.connect_to;
    return o;
}

http::Client make_client(AppState& st, ClientKind kind, Pins pins) {
    return http::Client(client_options(st, kind, pins));
}

}  // namespace corvesta
