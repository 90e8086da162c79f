// The one HTTP client of the program (libcurl underneath); any thread, one request per call.
#pragma once

#include <chrono>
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

struct Timeouts {
    std::optional<milliseconds> connect;
    std::optional<milliseconds> read;   // longest wait for the next data
    std::optional<milliseconds> total;  // the whole request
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
};

struct Response {
    long status = 0;
    Headers headers;  // names in lower case
    std::string body;
    std::string effective_url;
    std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind { Connect, Timeout, Tls, Dns, Cancelled, Aborted, Other };

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;  // the transport's description, for logs and messages
};

// TLS settings of a client: the trust anchors and optional SPKI pins (sha256, base64).
struct TlsConfig {
    std::optional<std::string> anchors_pem;  // none: the built-in anchors
    std::vector<std::string> spki_pins;
};

struct ClientOptions {
    Timeouts timeouts;
    TlsConfig tls;
    long max_idle_per_host = 0;  // 0: the library default
};

class Client {
  public:
    explicit Client(ClientOptions o) : o_(std::move(o)) {}
    std::expected<Response, Error> send(const Request& r) const;
    const ClientOptions& options() const { return o_; }

  private:
    ClientOptions o_;
};

// Test seams, set only by the command shell before any request: a PEM set replacing the
// built-in anchors, and "HOST:PORT:ADDR:PORT" redirections handed to every request.
void set_test_trust_anchors(std::string pem);
void add_test_connect_to(std::string rule);
const std::optional<std::string>& test_trust_anchors();
const std::vector<std::string>& test_connect_to();

// "401 Unauthorized", or "599 <unknown status code>".
std::string status_text(long status);

}  // namespace corvesta::http
