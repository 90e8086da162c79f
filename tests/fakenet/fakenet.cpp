/*
 * Runs the loopback fakes: an httplib server on its own thread hands each request to handle(),
 * which records it, picks an injected fault, a matching route or a 404, and passes the resulting
 * Reply to send() for delays, cuts and stalls. The mutex m_ guards the routes, faults, request log
 * and stop flags, and cv_ wakes both tests waiting for requests and handlers held in a pause. Cdn
 * builds on this with one catch-all GET route over a map of path to content, under its own mutex.
 * BlackHole stands apart as a bare listening socket.
 */
#include "fakenet/fakenet.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/backend.hpp"
#include "launcher-shared/cdn.hpp"

namespace corvesta::fakenet {

namespace {

std::string host_of(const std::string& origin) {
    auto p = origin.find("://");
    return p == std::string::npos ? origin : origin.substr(p + 3);
}

// -1 marks a character that is not a hex digit; percent_decode relies on it to leave malformed
// escapes alone.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// httplib hands handlers the percent-decoded path; stored names are kept the same way.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist and be hex, otherwise the '%' is copied literally: "%2Fa" gives
        // "/a", while "100%" and "%zz" stay as they are. Skipping the two digits means the result
        // is not decoded again, so "%2541" becomes "%41".
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// has to check first, as serve_dir does.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Answers the port in host byte order, or -1 when the descriptor is not a socket, has no peer, or
// is not IPv4 or IPv6. socket_of depends on that -1, since it probes every kind of descriptor in
// the process.
int local_port_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

}  // namespace

// An absent header and an empty one both give "", so use has_header to tell them apart. httplib's
// header map ignores case in names.
std::string Seen::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

json Seen::json_body() const {
    // The false argument turns parse exceptions off; a failed parse then yields a discarded value,
    // which is turned into null here. A body of literal "null" gives the same result.
    json v = json::parse(body, nullptr, false);
    return v.is_discarded() ? json() : v;
}

Reply Reply::json(const nlohmann::json& v, int status) {
    Reply r;
    r.status = status;
    // dump() throws when a string in v is not valid UTF-8, so raw binary content belongs in
    // bytes() instead.
    r.body = v.dump();
    return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Reply Reply::bytes(std::string body, int status) {
    return text(std::move(body), status, "application/octet-stream");
}

Reply Reply::status_only(int status) {
    return text("", status);
}

Reply Reply::stalled() {
    Reply r;
    r.stall = true;
    return r;
}

Server::Server() {
    svr_ = std::make_unique<httplib::Server>();
    start();
}

Server::Server(TlsTag, std::shared_ptr<Credential> leaf)
    : leaf_(leaf ? std::move(leaf) : default_leaf()), tls_(true) {
    auto s = std::make_unique<httplib::SSLServer>(leaf_->cert(), leaf_->key());
    if (!s->is_valid()) throw std::runtime_error("fakenet: TLS server set-up failed");
    svr_ = std::move(s);
    start();
}

Server::~Server() {
    stop();
}

void Server::start() {
    // One handler serves every path and method, because routing is done in handle() against
    // routes_. Routes can therefore be added while the server is running. httplib also sends HEAD
    // requests to the Get handler.
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    svr_->Get(".*", h);
    svr_->Post(".*", h);
    svr_->Put(".*", h);
    svr_->Patch(".*", h);
    svr_->Delete(".*", h);
    svr_->Options(".*", h);
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fakenet: cannot bind 127.0.0.1");
    // Binding comes first so that port_ is known before the thread starts. The wait that follows
    // keeps the constructor from returning before the listen loop runs, so a stop() straight
    // afterwards finds a running server to stop.
    th_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::yield();
}

void Server::stop() {
    {
        // The flags change under m_, so a handler about to wait on cv_ cannot miss the wake-up. A
        // second call returns at once, which lets the destructor follow an explicit stop().
        std::lock_guard lk(m_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
    }
    // Held handlers must be released before the join below: the server thread ends only after its
    // workers do, and a stalled one would otherwise wait forever.
    cv_.notify_all();
    if (th_.joinable()) {
        svr_->stop();
        th_.join();
    }
}

std::string Server::origin() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::string Server::connect_to(const std::string& host, int port) const {
    return fmt::format("{}:{}:127.0.0.1:{}", host, port, port_);
}

void Server::add_route(Route r) {
    std::lock_guard lk(m_);
    routes_.push_back(std::move(r));
}

void Server::on(std::string method, std::string path, Handler h) {
    add_route({std::move(method), std::move(path), false, std::move(h)});
}

void Server::on_prefix(std::string method, std::string prefix, Handler h) {
    add_route({std::move(method), std::move(prefix), true, std::move(h)});
}

void Server::reply(std::string method, std::string path, Reply r) {
    on(std::move(method), std::move(path), [r = std::move(r)](const Seen&) { return r; });
}

void Server::script(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("fakenet: empty script");
    // handle() copies the handler for each request, so the counter lives behind a shared pointer;
    // a counter held by value would restart in each copy. The mutex is needed because requests may
    // run on several threads.
    auto state = std::make_shared<std::pair<std::mutex, size_t>>();
    on(std::move(method), std::move(path), [replies = std::move(replies), state](const Seen&) {
        std::lock_guard lk(state->first);
        // The index stops at the last reply: with two replies, the counter values 0, 1 and 2 pick
        // replies 0, 1 and 1.
        size_t i = std::min(state->second, replies.size() - 1);
        ++state->second;
        return replies[i];
    });
}

void Server::serve_dir(std::string prefix, fs::path dir) {
    on_prefix("GET", prefix, [prefix, dir = std::move(dir)](const Seen& s) {
        // relative_path() drops a leading slash, without which dir / rel would discard dir
        // altogether. With prefix "/files", the path "/files/a/b.json" leaves "/a/b.json" and
        // reads dir/a/b.json.
        fs::path rel = fs::path(s.path.substr(prefix.size())).relative_path();
        for (const auto& part : rel)
            if (part == "..") return Reply::json({{"error", "not found"}}, 404);
        fs::path file = dir / rel;
        std::error_code ec;
        // The error_code overload turns a failed lookup into a 404 rather than an exception.
        // Directories get a 404 as well. The file is read afresh for each request, so edits on
        // disk show up at once.
        if (!fs::is_regular_file(file, ec)) return Reply::json({{"error", "not found"}}, 404);
        Reply r = Reply::bytes(read_file(file));
        std::string ext = file.extension().string();
        if (ext == ".json")
            r.content_type = "application/json";
        else if (ext == ".txt")
            r.content_type = "text/plain";
        return r;
    });
}

void Server::inject(std::string path, Reply r, int times) {
    std::lock_guard lk(m_);
    // A new fault replaces any earlier one for the same path, including its remaining count. The
    // key is the decoded path without its query.
    faults_[std::move(path)] = Fault{std::move(r), times};
}

void Server::clear_faults() {
    std::lock_guard lk(m_);
    faults_.clear();
}

std::vector<Seen> Server::requests() const {
    std::lock_guard lk(m_);
    return seen_;
}

std::vector<Seen> Server::requests_to(const std::string& path) const {
    std::lock_guard lk(m_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
        if (s.path == path) out.push_back(s);
    return out;
}

size_t Server::count(const std::string& path) const {
    return requests_to(path).size();
}

void Server::clear_requests() {
    std::lock_guard lk(m_);
    seen_.clear();
}

bool Server::wait_for_requests(size_t n, milliseconds timeout) const {
    std::unique_lock lk(m_);
    // Counts what is in the log now, so it returns at once if enough requests have already
    // arrived, and clear_requests() starts the count again.
    return cv_.wait_for(lk, timeout, [&] { return seen_.size() >= n; });
}

bool Server::pause(milliseconds d) {
    std::unique_lock lk(m_);
    // wait_for answers the predicate's value, so running the full time gives true and a stop gives
    // false early. Other notifications on cv_ only cause the flag to be checked again.
    return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

int Server::socket_of(const httplib::Request& req) const {
    if (req.ssl) return SSL_get_fd(req.ssl);
    // Without TLS the request carries no descriptor here, so the process's open ones are searched
    // for the connection.
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d)) continue;
        // Both ports must match in this direction. A client in the same process holds a socket
        // with the two ports swapped, and resetting that one would cut the wrong end.
        if (local_port_of(fd, false) == port_ && local_port_of(fd, true) == req.remote_port) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

void Server::handle(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) s.query = req.target.substr(q + 1);
    s.body = req.body;
    s.headers = req.headers;
    s.params = req.params;
    s.tls = tls_;
    s.port = port_;
    std::optional<Reply> chosen;
    Handler handler;
    {
        std::lock_guard lk(m_);
        // Recorded before an answer is chosen, so a request whose reply is delayed, cut or stalled
        // still counts.
        seen_.push_back(s);
        // A count of 0 lets the request through to the routes, a positive one is used up, and a
        // negative one never runs out. A faulted request does not reach its handler, so a script()
        // does not advance.
        if (auto it = faults_.find(s.path); it != faults_.end() && it->second.left != 0) {
            chosen = it->second.reply;
            if (it->second.left > 0) --it->second.left;
        } else {
            std::string method = s.method == "HEAD" ? "GET" : s.method;
            // Walks from the newest route back, so a test can override an earlier or built-in
            // route by adding another.
            for (auto r = routes_.rbegin(); r != routes_.rend(); ++r) {
                if (r->method != "*" && r->method != method) continue;
                if (r->prefix ? s.path.starts_with(r->path) : s.path == r->path) {
                    handler = r->handler;
                    break;
                }
            }
        }
    }
    cv_.notify_all();
    // The handler runs after m_ is released, so it may call methods such as requests() or on()
    // without deadlock, and a slow one does not block other requests.
    if (!chosen) chosen = handler ? handler(s) : Reply::json({{"error", "not found"}}, 404);
    send(*chosen, req, res);
}

void Server::send(const Reply& r, const httplib::Request& req, httplib::Response& res) {
    if (r.stall) {
        // The wait releases m_, so other requests carry on while this handler thread is held. The
        // 503 merely lets the handler finish once the server stops.
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return stopping_; });
        res.status = 503;
        return;
    }
    if (r.delay.count() > 0 && !pause(r.delay)) {
        res.status = 503;
        return;
    }
    // A plain 200 is left to the server so that a Range request gets its 206 and partial body.
    res.status = r.status == 200 && !req.ranges.empty() ? -1 : r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    // cut_at is tested for presence, not value, so a cut at offset 0 counts and sends no body
    // bytes.
    bool shaped = r.cut_at || r.chunk > 0 || r.chunk_delay.count() > 0;
    if (!shaped) {
        res.set_content(r.body, r.content_type);
        return;
    }
    // httplib calls the provider after send() has returned, when the caller's Reply is gone; hence
    // the shared body and the copy of r. The request is held by pointer because it outlives the
    // writing of its response.
    auto body = std::make_shared<std::string>(r.body);
    const httplib::Request* rq = &req;
    res.set_content_provider(body->size(), r.content_type,
                             [this, body, r, rq](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t pos = offset, end = offset + length;
                                 while (pos < end) {
                                     // Offsets count from the start of the full body. With 10
                                     // bytes, cut_at 5 and chunk 2, the writes are 2, 2 and 1
                                     // bytes, then the cut. A cut_at at or past the end never
                                     // triggers, because the loop finishes first.
                                     if (r.cut_at && pos >= *r.cut_at) {
                                         // Dissolving the association of a connected TCP socket sends a reset
                                         // at once; the server's own later shutdown and close then find
                                         // nothing to send.
                                         if (r.reset) {
                                             int fd = socket_of(*rq);
                                             sockaddr unspec{};
                                             unspec.sa_family = AF_UNSPEC;
                                             if (fd >= 0) ::connect(fd, &unspec, sizeof unspec);
                                         }
                                         // Returning false makes httplib abandon the response and
                                         // close the connection short of the announced length.
                                         return false;
                                     }
                                     size_t n = end - pos;
                                     if (r.chunk > 0) n = std::min(n, r.chunk);
                                     if (r.cut_at) n = std::min(n, *r.cut_at - pos);
                                     if (r.chunk_delay.count() > 0 && !pause(r.chunk_delay)) return false;
                                     if (!sink.write(body->data() + pos, n)) return false;
                                     pos += n;
                                 }
                                 return true;
                             });
}

// ---- Cdn ----

Cdn::Cdn() : Server() {
    install();
}
Cdn::Cdn(TlsTag, std::shared_ptr<Credential> leaf) : Server(Tls, std::move(leaf)) {
    install();
}

void Cdn::install() {
    // Filled before the route exists, so no handler can be reading prefixes_ yet and no lock is
    // needed.
    prefixes_.push_back(percent_decode(cdn::storage_prefix()));
    // The route matches every GET path, yet routes added later to the same Cdn still win, being
    // newer.
    on_prefix("GET", "/", [this](const Seen& s) {
        std::string path = s.path;
        std::lock_guard lk(blobs_m_);
        // At most one prefix is removed, the first match in the order added; a path with none is
        // looked up as it stands.
        for (const auto& prefix : prefixes_) {
            if (path.starts_with(prefix)) {
                path = path.substr(prefix.size());
                break;
            }
        }
        auto it = blobs_.find(path);
        if (it == blobs_.end()) return Reply::json({{"error", "not found"}}, 404);
        return Reply::bytes(it->second);
    });
}

void Cdn::serve_under(std::string prefix) {
    while (prefix.ends_with("/")) prefix.pop_back();
    std::lock_guard lk(blobs_m_);
    // Trailing slashes are gone by now, so what remains after stripping keeps the leading slash
    // the map keys have: "/mirror/one/blobs/x" becomes "/blobs/x".
    prefixes_.push_back(percent_decode(prefix));
}

std::string Cdn::blob_path(const std::string& hash) {
    return fmt::format("/blobs/{}/{}.blob", hash.substr(0, 2), hash.substr(2));
}

std::string Cdn::add_blob(const std::string& content) {
    std::string h = sha256_hex(content);
    std::lock_guard lk(blobs_m_);
    blobs_[blob_path(h)] = content;
    return h;
}

std::string Cdn::add_site(const std::string& kind, const std::string& name, const std::string& content) {
    std::string h = sha256_hex(content);
    std::string path = fmt::format("/site/{}/{}/{}", kind, h, name);
    std::lock_guard lk(blobs_m_);
    // The key is decoded but the returned path is not: the name "a%20b" is stored as "a b", which
    // is what httplib hands the handler when a client requests the returned path.
    blobs_[percent_decode(path)] = content;
    return path;
}

// The hashes come in directory iteration order, which is unspecified, and two files with equal
// content give the same hash twice. A missing folder throws.
std::vector<std::string> Cdn::add_blob_dir(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(add_blob(read_file(e.path())));
    return out;
}

// ---- BlackHole ----

BlackHole::BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system chooses one, read back below. The kernel
    // completes connections into the listen backlog without any accept call.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0)
        throw std::runtime_error("fakenet: black hole set-up failed");
    port_ = local_port_of(fd_, false);
}

BlackHole::~BlackHole() {
    if (fd_ >= 0) ::close(fd_);
}

std::string BlackHole::origin(const std::string& scheme) const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

std::string BlackHole::connect_to(const std::string& host, int port) const {
    return fmt::format("{}:{}:127.0.0.1:{}", host, port, port_);
}

// ---- names ----

std::string primary_cdn_host() {
    return host_of(cdn::primary_origin());
}
std::string secondary_cdn_host() {
    return host_of(cdn::secondary_origin());
}
std::string provider_cdn_host() {
    return cdn::provider_host();
}
std::string backend_host() {
    return host_of(builtin_backend_origin());
}

// The server pointers must not be null; they are used only during the call.
std::vector<std::string> shell_args(const fs::path& ca_file,
                                    const std::vector<std::pair<std::string, const Server*>>& hosts) {
    std::vector<std::string> out = {"--trust-anchors", ca_file.string()};
    for (const auto& [host, server] : hosts) {
        out.push_back("--connect-to");
        out.push_back(server->connect_to(host));
    }
    return out;
}

std::string base64_decode(const std::string& s) {
    if (s.empty() || s.size() % 4) return {};
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, so these are trimmed: "QQ==" decodes to 3
    // bytes, less 2 for padding, leaving "A".
    size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace corvesta::fakenet
