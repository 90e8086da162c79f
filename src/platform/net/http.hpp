// The one HTTP client of the program (libcurl underneath); any thread, one request per call.
// Every request gets a connection of its own; no user agent is sent; TLS is checked against the
// built-in anchors only (never the system store), with optional SPKI pins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace corvesta::http {

using std::chrono::milliseconds;

// The lowest acceptable speed: fewer than bytes_per_second on average over any whole window
// fails the transfer as timed out.
struct LowSpeed {
    uint64_t bytes_per_second = 0;
    milliseconds window{0};
};

struct Timeouts {
    std::optional<milliseconds> connect;
    std::optional<milliseconds> read;   // longest wait for the next data
    std::optional<milliseconds> total;  // the whole request
    std::optional<LowSpeed> low_speed;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // When set, body bytes go here as they arrive instead of into Response::body; answer false
    // to stop the transfer. Called only for the final response's body.
    std::function<bool(std::string_view chunk)> on_body;
    // Called once the status and headers of the final response are known; answer false to stop.
    std::function<bool(long status, const Headers& headers)> on_headers;
    const runtime::CancelToken* cancel = nullptr;
    bool follow_redirects = true;
    // The most body bytes kept in Response::body (a larger answer fails with ErrorKind::TooLarge);
    // none: kDefaultMaxBody when buffering, no cap when on_body takes the bytes.
    std::optional<uint64_t> max_body;
    // This request's whole-request limit, replacing the client's.
    std::optional<milliseconds> total_timeout;
};

// Far above any real JSON answer; only a broken or hostile peer reaches it.
inline constexpr uint64_t kDefaultMaxBody = 64ull << 20;

struct Response {
    long status = 0;
    Headers headers;  // names in lower case
    std::string body;
    std::string effective_url;
    std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind {
    Connect,    // the connection could not be made
    Timeout,    // a connect, read-idle or whole-request limit ran out
    Tls,        // handshake or certificate check failed (pin mismatch included)
    Dns,        // the name did not resolve
    Cancelled,  // the request's cancel token fired
    Aborted,    // on_headers/on_body asked to stop
    Other,      // anything else: bad address, reset, truncated body...
    TooLarge,   // the body went over max_body
};

// The short name of a failure kind that the interface reads as a field: "refused" (the connection
// was not made), "timeout", "unresolved", "tls" or "other".
std::string_view failure_key(ErrorKind k);

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;            // the transport's description, for logs and messages
    bool after_headers = false;  // the final response's status and headers had arrived
    bool bad_address = false;    // the address could not be used at all (no request was made)
    bool redirect = false;       // a redirect could not be followed
};

// TLS settings of a client: the trust anchors and optional SPKI pins.
struct TlsConfig {
    std::optional<std::string> anchors_pem;  // none: the built-in anchors
    // SHA-256 of the leaf's SubjectPublicKeyInfo, standard base64 (44 characters). When not
    // empty, the leaf's key must be one of them after the chain check; a value that is not a
    // 32-byte digest matches nothing.
    std::vector<std::string> spki_pins;
    bool pinned() const { return !spki_pins.empty(); }
};

struct ClientOptions {
    Timeouts timeouts;
    TlsConfig tls;
    long max_idle_per_host = 0;  // 0: the library default (connections are per request anyway)
    // "HOST:PORT:ADDR:PORT" redirections handed to every request: a test seam (the command
    // shell's "--connect-to"), empty in the launcher.
    std::vector<std::string> connect_to;
};

class Client {
  public:
    explicit Client(ClientOptions o) : o_(std::move(o)) {}
    Expected<Response, Error> send(const Request& r) const;
    const ClientOptions& options() const { return o_; }

  private:
    ClientOptions o_;
};

// Where a request to `url` goes, as libcurl itself reads the address (its URL API with the flags
// a transfer uses): scheme and host in lower case, the port filled in from the scheme, and
// whether the authority carries user info. None when libcurl would refuse the address.
struct RequestTarget {
    std::string scheme, host;
    long port = 0;
    bool user_info = false;
};
std::optional<RequestTarget> request_target(std::string_view url);

// "401 Unauthorized", or "599 <unknown status code>".
std::string status_text(long status);

// Whether an answer with this status is worth asking for again after a pause: the server's own
// "later" (408, 425, 429) and its passing faults (500, 502, 503, 504).
bool passing_status(long status);

// The HTTP layer's own failure words, which user texts embed unchanged. Every such text comes
// from here so that callers matching on them ("error sending request", ...) see one spelling.
enum class Failure {
    Send,      // "error sending request": no response (connection, name, TLS, time-out)
    Body,      // "request or response body error": the body broke off
    Decode,    // "error decoding response body": the body is not the expected record
    Builder,   // "builder error": the request could not be made (bad address)
    Redirect,  // "error following redirect"
};
// The failure's text; with an address, " for url ({address})" follows (never for Decode).
std::string failure_text(Failure f, std::optional<std::string_view> url = std::nullopt);
// failure_text(failure_of(e), url).
std::string failure_text(const Error& e, std::string_view url);
// "HTTP 404 Not Found": a status outside 200-299 as the layer names it.
std::string status_failure_text(long status);

}  // namespace corvesta::http
