/*
 * Performs blocking HTTP requests through libcurl, with a new easy handle for each call, and turns
 * the outcome into a Response or an Error. Client::send sets the options and enters
 * curl_easy_perform, during which libcurl calls back for header lines, body chunks and progress.
 * The callbacks work on one Transfer on send's stack: header lines gather in it and are published
 * once, either before the first body chunk is delivered or after a successful transfer that had no
 * body. The test seams are process-wide and changed without a lock, so they must be set before
 * requests start.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace corvesta::http {

namespace {

struct TestSeams {
    std::optional<std::string> anchors;
    std::vector<std::string> connect_to;
};
// The function-local static is built on first use and lives until the program ends, so the
// references handed out by the test accessors stay valid.
TestSeams& seams() {
    static TestSeams s;
    return s;
}

// libcurl's global setup has to be complete before a handle is made. With call_once, threads that
// send their first requests together wait for a single initialisation.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one send, reached by the callbacks through their user pointers. The request and
// response are borrowed and must outlive the transfer. stopped_by_callback is needed because
// libcurl reports a refusal by the caller as an ordinary write error.
struct Transfer {
    const Request* req;
    Response* resp;
    bool headers_done = false;
    bool stopped_by_callback = false;
    Headers pending;  // headers of the response being received
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Called by libcurl once per header line, line end included; "Content-Type: text/html\r\n" is
// stored as "content-type" and "text/html". It must return the full byte count, since any other
// number makes libcurl fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // Each response begins with its own status line, so after a redirect or an interim 1xx
        // answer the headers gathered so far belong to an earlier response and are dropped.
        t->pending.clear();
        return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends a header block has no colon and is passed over here.
    if (colon != std::string_view::npos) {
        std::string name = lower(std::string(line.substr(0, colon)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        t->pending.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

// Publishes status and headers to the response and asks on_headers whether to go on. headers_done
// lets both on_write and send call this while the caller's function runs at most once.
bool finish_headers(Transfer* t, CURL* h) {
    if (t->headers_done) return true;
    t->headers_done = true;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t->resp->status = status;
    t->resp->headers = t->pending;
    if (t->req->on_headers && !t->req->on_headers(status, t->resp->headers)) {
        t->stopped_by_callback = true;
        return false;
    }
    return true;
}

struct WriteCtx {
    Transfer* t;
    CURL* h;
};

// The headers are published before the first chunk, so on_headers has run before on_body sees
// data. Returning 0 for a non-empty chunk makes libcurl end the transfer with a write error.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* w = static_cast<WriteCtx*>(user);
    if (!finish_headers(w->t, w->h)) return 0;
    std::string_view chunk(data, size * n);
    if (w->t->req->on_body) {
        if (!w->t->req->on_body(chunk)) {
            w->t->stopped_by_callback = true;
            return 0;
        }
    } else {
        w->t->resp->body.append(chunk);
    }
    return size * n;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which classify maps to
// Cancelled. A request without a token is never cancelled here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->req->cancel && t->req->cancel->cancelled() ? 1 : 0;
}

ErrorKind classify(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::Dns;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return ErrorKind::Tls;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::Cancelled;
        default:
            return ErrorKind::Other;
    }
}

}  // namespace

// Stored names are already in lower case, so lowering the argument makes the lookup ignore case.
// With a repeated header the first value is returned.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string n = lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == n) return v;
    return std::nullopt;
}

std::expected<Response, Error> Client::send(const Request& r) const {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected(Error{ErrorKind::Other, "не удалось создать HTTP-клиент"});
    Response resp;
    Transfer t{&r, &resp, false, false, {}};
    WriteCtx w{&t, h};
    // libcurl writes here during the transfer, so the buffer has to live as long as the handle. It
    // stays empty when there is no detailed message.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which would be unsafe with requests running
    // on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // HEAD goes through NOBODY, not CUSTOMREQUEST: changing only the method's name would leave
    // libcurl waiting for a body that never comes.
    if (r.method == "HEAD")
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (r.method != "GET")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method != "GET" && r.method != "HEAD") {
        // libcurl keeps this pointer without copying the body; that holds because r outlives the
        // blocking call. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    const auto& to = o_.timeouts;
    if (to.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect->count()));
    if (to.total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(to.total->count()));
    // The read timeout is expressed as a stall rule: fail when the speed stays below 1 byte per
    // second for the given time. libcurl takes whole seconds here, so 2500 ms becomes 2 and 500
    // ms, which divides to 0, is raised to 1.
    if (to.read) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         std::max<long>(1, static_cast<long>(to.read->count() / 1000)));
    }
    if (o_.max_idle_per_host > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, o_.max_idle_per_host);
    // The client's own anchors win over the test seam; with neither set, libcurl's default trust
    // store stays in force.
    const std::optional<std::string>& anchors = o_.tls.anchors_pem ? o_.tls.anchors_pem : seams().anchors;
    curl_blob blob{};
    if (anchors) {
        blob.data = const_cast<char*>(anchors->data());
        blob.len = anchors->size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Several pins are joined in libcurl's list form, "sha256//A;sha256//B", where a match with
    // one of them is enough.
    std::string pins;
    for (const auto& p : o_.tls.spki_pins) pins += (pins.empty() ? "sha256//" : ";sha256//") + p;
    if (!pins.empty()) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pins.c_str());
    curl_slist* connect_to = nullptr;
    for (const auto& rule : seams().connect_to) connect_to = curl_slist_append(connect_to, rule.c_str());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : r.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    // An empty "Expect:" removes the header libcurl may add by itself to requests with a body, so
    // the body is sent without waiting for a 100 Continue answer.
    if (r.method != "GET" && r.method != "HEAD") hdrs = curl_slist_append(hdrs, "Expect:");
    if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &w);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(h);
    // A response without a body never reaches on_write, so its status and headers are published
    // here. After a body this call does nothing.
    if (rc == CURLE_OK) finish_headers(&t, h);
    // The returned string belongs to the handle and must be copied before the cleanup below.
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) resp.effective_url = eff;
    curl_slist_free_all(hdrs);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
        // Checked before classify, which would report the resulting write error as Other and hide
        // that the caller stopped the transfer.
        if (t.stopped_by_callback) return std::unexpected(Error{ErrorKind::Aborted, "передача остановлена"});
        Error e{classify(rc), errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
        if (rc == CURLE_ABORTED_BY_CALLBACK) e.text = "отменено";
        return std::unexpected(std::move(e));
    }
    return resp;
}

void set_test_trust_anchors(std::string pem) {
    seams().anchors = std::move(pem);
}
void add_test_connect_to(std::string rule) {
    seams().connect_to.push_back(std::move(rule));
}
const std::optional<std::string>& test_trust_anchors() {
    return seams().anchors;
}
const std::vector<std::string>& test_connect_to() {
    return seams().connect_to;
}

std::string status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"},
        {422, "Unprocessable Entity"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (auto [code, reason] : kReasons)
        if (code == status) return fmt::format("{} {}", code, reason);
    return fmt::format("{} <unknown status code>", status);
}

}  // namespace corvesta::http
