// fakenet: a loopback fake of the network's backend and CDN for tests (cpp-httplib on 127.0.0.1,
// plain HTTP or TLS with certificates made at run time). Test thread; handlers run on server threads.
//
// Typical integration test (the child reaches the fakes by the built-in host names):
//
//   fakenet::Server api(fakenet::Tls);                       // or fakenet::Server api; (plain)
//   api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json({{"servers", json::array()}}));
//   api.on("POST", "/api/v1/yggdrasil/authserver/authenticate", [](const fakenet::Seen& r) {
//       return fakenet::Reply::json({{"accessToken", "t"}}, r.body.empty() ? 400 : 200);
//   });
//   fakenet::Cdn cdn(fakenet::Tls);                          // content-addressed blobs
//   std::string hash = cdn.add_blob("bytes");                // served at cdn.blob_path(hash)
//   cdn.inject(cdn.blob_path(hash), fakenet::Reply::status_only(503), 1);  // first GET fails
//   TempHome home;
//   auto ca = fakenet::pki().write_ca(home.root() / "ca.pem");
//   auto env = home.env();
//   env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();      // https://127.0.0.1:PORT
//   ShellProcess sh(env, fakenet::shell_args(ca, {{fakenet::primary_cdn_host(), &cdn},
//                                                 {fakenet::secondary_cdn_host(), &cdn2}}));
//   ... sh.call(...) ...
//   EXPECT_EQ(api.count("/api/v2/servers/catalog"), 1u);
//   EXPECT_FALSE(api.requests().front().has_header("User-Agent"));
//
// Routes: on() exact path, on_prefix() path prefix, reply() a fixed answer, script() successive
// answers (the last repeats), serve_dir() files of a folder (Range honoured). The newest matching
// route wins; unknown paths answer 404 {"error":"not found"}. inject() puts a fault in front of a
// path for the next N requests. Every request that reached the HTTP layer is in requests() (in
// arrival order), also when its answer failed; a request refused in the TLS handshake is not.
//
// Faults a Reply can carry: delay before the status line, a slow body (chunk bytes, then a pause),
// a cut body (announces the whole length, sends fewer bytes, then closes — or resets with
// reset=true), a stall (never answers until the server stops). BlackHole is a port that accepts
// TCP connections and never reads or answers.
//
// TLS: pki() is the process-wide test CA; default_leaf() and second_leaf() are two leaf keys for the
// same names (localhost, 127.0.0.1, ::1, the built-in API and CDN hosts). A Server made with Tls
// presents default_leaf() unless given another credential. Pin values for
// YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64: default_leaf()->spki_sha256_base64().
//
// By hand: build/bin/fakenet --config FILE (see tests/fakenet/main.cpp for the file's form).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakenet/pki.hpp"
#include "support/independent_sha256.hpp"

namespace corvesta::fakenet {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// One request as the fake received it.
struct Seen {
    std::string method;
    std::string path;    // without the query, percent-decoded
    std::string target;  // as sent: path and query
    std::string query;   // without '?'
    std::string body;
    httplib::Headers headers;
    httplib::Params params;
    bool tls = false;
    int port = 0;  // the fake's port

    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const;
    // The body read as JSON (null when it is not JSON).
    json json_body() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    milliseconds delay{0};         // wait before the status line
    size_t chunk = 0;              // slow body: send this many bytes at a time...
    milliseconds chunk_delay{0};   // ...with this pause before each piece
    std::optional<size_t> cut_at;  // announce the whole length, send only the bytes before this offset, close
    bool reset = false;            // with cut_at: end with a TCP reset instead of a clean close
    bool stall = false;            // never answer (the connection is held until the server stops)

    static Reply json(const nlohmann::json& v, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static Reply bytes(std::string body, int status = 200);  // application/octet-stream
    static Reply status_only(int status);                    // empty body
    static Reply stalled();
};

using Handler = std::function<Reply(const Seen&)>;

struct TlsTag {};
inline constexpr TlsTag Tls{};

class Server {
  public:
    // Plain HTTP on 127.0.0.1, a port the system chooses; serving at once.
    Server();
    // TLS with the given credential (default_leaf() when none).
    explicit Server(TlsTag, std::shared_ptr<Credential> leaf = nullptr);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string origin() const;
    // A command-shell --connect-to rule sending HOST:PORT to this server.
    std::string connect_to(const std::string& host, int port = 443) const;

    void on(std::string method, std::string path, Handler h);  // method "*" matches any
    void on_prefix(std::string method, std::string prefix, Handler h);
    void reply(std::string method, std::string path, Reply r);
    void script(std::string method, std::string path, std::vector<Reply> replies);
    // Files under dir answer GET/HEAD prefix + relative path (Range honoured).
    void serve_dir(std::string prefix, fs::path dir);
    // The next `times` requests to this exact path (any method) get `r` instead (times < 0: always).
    void inject(std::string path, Reply r, int times = 1);
    void clear_faults();

    std::vector<Seen> requests() const;
    std::vector<Seen> requests_to(const std::string& path) const;
    size_t count(const std::string& path) const;
    void clear_requests();
    // Waits until at least n requests have arrived; false on time-out.
    bool wait_for_requests(size_t n, milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops serving (held stalls are released first); the destructor calls it.
    void stop();

  protected:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
    };
    void add_route(Route r);

  private:
    void start();
    void handle(const httplib::Request& req, httplib::Response& res);
    void send(const Reply& r, const httplib::Request& req, httplib::Response& res);
    bool pause(milliseconds d);  // false when the server is stopping
    int socket_of(const httplib::Request& req) const;

    std::unique_ptr<httplib::Server> svr_;
    std::shared_ptr<Credential> leaf_;
    bool tls_ = false;
    int port_ = 0;
    std::thread th_;
    bool stopped_ = false;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    struct Fault {
        Reply reply;
        int left;
    };
    std::map<std::string, Fault> faults_;
    std::vector<Seen> seen_;
};

// A CDN origin: content-addressed blobs at /blobs/<2 hex>/<62 hex>.blob and site files at
// /site/<kind>/<64 hex>/<name>, each also under the storage prefix.
class Cdn : public Server {
  public:
    Cdn();
    explicit Cdn(TlsTag, std::shared_ptr<Credential> leaf = nullptr);

    // Adds content; answers its lower-case SHA-256 hex.
    std::string add_blob(const std::string& content);
    // Adds a site file; answers its path "/site/<kind>/<hash>/<name>" (name as it stands in the path).
    std::string add_site(const std::string& kind, const std::string& name, const std::string& content);
    // Serves every file of a folder as a blob under its SHA-256; answers the hashes.
    std::vector<std::string> add_blob_dir(const fs::path& dir);
    static std::string blob_path(const std::string& hash);  // "/blobs/ab/cdef….blob"
    // Also serve the content under this path prefix (a mirror base such as "/mirror/one").
    void serve_under(std::string prefix);

  private:
    void install();
    mutable std::mutex blobs_m_;
    std::map<std::string, std::string> blobs_;  // path -> content
    std::vector<std::string> prefixes_;         // stripped before the lookup
};

// A listening port that never accepts: connections complete in the kernel and then hang.
class BlackHole {
  public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    int port() const { return port_; }
    std::string origin(const std::string& scheme = "http") const;
    std::string connect_to(const std::string& host, int port = 443) const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The built-in host names tests redirect with connect_to().
std::string primary_cdn_host();
std::string secondary_cdn_host();
std::string provider_cdn_host();
std::string backend_host();

using test::sha256_hex;
// Standard base64 with padding; empty when the text is not that.
std::string base64_decode(const std::string& s);

// command-shell arguments for a test: --trust-anchors CA_FILE, then one --connect-to per
// (built-in host, fake) pair, port 443.
std::vector<std::string> shell_args(const fs::path& ca_file,
                                    const std::vector<std::pair<std::string, const Server*>>& hosts);

}  // namespace corvesta::fakenet
