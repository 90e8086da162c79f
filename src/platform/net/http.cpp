/*
 * Runs one blocking HTTP transfer per Client::send on a curl handle of its own, and turns curl
 * codes, statuses and errors into the program's own kinds and texts. The send call keeps a
 * Transfer on its stack, which the header, body, progress and TLS callbacks share while
 * curl_easy_perform runs. A callback that ends the transfer notes the reason there, because
 * libcurl reports just a general code; send reads those notes afterwards and builds the Error from
 * them. global_init has to run before a curl handle is made, so send and request_target call it
 * first.
 */
#include "platform/net/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/net/curl_error.hpp"
#include "platform/net/speed_floor.hpp"
#include "platform/net/tls.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace corvesta::http {

namespace {

using Clock = std::chrono::steady_clock;

// Lives for one send call. The callbacks run on the thread inside curl_easy_perform, so the fields
// need no lock, and send reads the flags after that call has returned.
struct Transfer {
    const Request* req;
    Response* resp;
    bool headers_done = false;
    bool stopped_by_callback = false;
    bool too_large = false;
    bool read_timed_out = false;
    bool too_slow = false;
    uint64_t max_body = 0;  // 0: no cap
    uint64_t body_bytes = 0;
    std::optional<milliseconds> read_timeout;
    // Starts when the transfer is set up, so the read limit also runs while the connection is
    // still being made.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_up = 0, last_down = 0;
    std::optional<SpeedFloor> speed_floor;
    Headers pending;  // headers of the response being received
    TlsSetup tls;
    CURL* handle = nullptr;
    std::string fault;  // what a callback of ours threw; the transfer ends with it
};

bool finish_headers(Transfer* t, CURL* h);

// libcurl passes one whole header line per call. A status line empties the pending block, a field
// line adds to it and a blank line closes it; returning anything but the line's length makes
// libcurl end the transfer with CURLE_WRITE_ERROR.
size_t take_header(Transfer* t, char* data, size_t size, size_t n) {
    t->last_activity = Clock::now();
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // After a followed 302 and then a 200, the first answer's headers are dropped here, so the
        // response holds those of the last hop.
        t->pending.clear();
        return size * n;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a header block: the final response's headers are known now, before any body
        // byte, unless this is an interim answer or a redirect that will be followed.
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        bool interim = status >= 100 && status < 200;
        // Without a Location header libcurl has nothing to follow, so such a 3xx counts as the
        // final response: a 304 is published at once, while a 302 with a Location waits for the
        // next hop.
        bool redirect = t->req->follow_redirects && status >= 300 && status < 400 &&
                        std::any_of(t->pending.begin(), t->pending.end(),
                                    [](const auto& kv) { return kv.first == "location"; });
        if (!interim && !redirect && !finish_headers(t, t->handle)) return 0;
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Names are lowered once here, so the search for "location" above and Response::header can
        // compare them exactly. "Content-Type: text/html" is kept as "content-type" and
        // "text/html".
        std::string name = text::ascii_lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        // A repeated header stays as separate entries in arrival order. Trailers that follow the
        // body also land here, but the response took its copy earlier and doesn't show them.
        t->pending.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

// Publishes the status and headers once, whichever caller comes first: the blank line in
// take_header, the first chunk in take_body, or send after the transfer. Later calls just answer
// true.
bool finish_headers(Transfer* t, CURL* h) {
    if (t->headers_done) return true;
    // Set before on_headers runs, so a handler that refuses or throws isn't called a second time.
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

// As with headers, a return other than the chunk's length ends the transfer. Headers are published
// before the chunk is handed on, so on_headers has run before on_body sees a byte.
size_t take_body(WriteCtx* w, char* data, size_t size, size_t n) {
    w->t->last_activity = Clock::now();
    if (!finish_headers(w->t, w->h)) return 0;
    std::string_view chunk(data, size * n);
    w->t->body_bytes += chunk.size();
    // Tested before delivery, so the chunk that crosses the cap is dropped whole. With a cap of 10
    // and two chunks of 6 bytes, the first is delivered and the second brings the count to 12 and
    // stops the transfer; exactly 10 bytes would pass.
    if (w->t->max_body && w->t->body_bytes > w->t->max_body) {
        w->t->too_large = true;
        return 0;
    }
    // With an on_body handler the response's own body stays empty.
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

// Also the read-idle limit: libcurl calls this at least about once a second, also while idle.
int keep_going(Transfer* t, curl_off_t dlnow, curl_off_t ulnow) {
    // A cancel sets no flag of its own: a nonzero return gives CURLE_ABORTED_BY_CALLBACK, which
    // classify reads as Cancelled. The two limits below end the transfer with the same code, so
    // they must set their flags to be told apart from it.
    if (t->req->cancel && t->req->cancel->cancelled()) return 1;
    auto now = Clock::now();
    // Bytes sent count as activity too, so a long upload doesn't run into the read limit while it
    // still moves.
    if (dlnow != t->last_down || ulnow != t->last_up) {
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_activity = now;
    }
    // The limit is noticed at the next call, not at the moment it passes: with 5000 ms allowed and
    // calls at 4.9 s and 5.9 s of silence, the transfer ends at 5.9 s.
    if (t->read_timeout && now - t->last_activity > *t->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    // Both directions are added together, so an upload can keep the transfer above the speed floor
    // while nothing is received.
    if (t->speed_floor && t->speed_floor->too_slow(now, uint64_t(dlnow) + uint64_t(ulnow))) {
        t->too_slow = true;
        return 1;
    }
    return 0;
}

// libcurl's callbacks: each turns an exception of ours into the transfer's end.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return diag::at_c_edge("http", t->fault, size_t(0), [&] { return take_header(t, data, size, n); });
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* w = static_cast<WriteCtx*>(user);
    return diag::at_c_edge("http", w->t->fault, size_t(0), [&] { return take_body(w, data, size, n); });
}

// The answer on an exception is 1 here, not 0 as in the two callbacks above: 0 tells libcurl to go
// on from a progress callback, but signals a short write from the others.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    return diag::at_c_edge("http", t->fault, 1, [&] { return keep_going(t, dlnow, ulnow); });
}

// The anchors of a client: its own PEM, else the built-in set.
Result<std::shared_ptr<const tls::TrustStore>> anchors_for(const TlsConfig& c) {
    // A client's own PEM that fails to load is returned as the error; the built-in set doesn't
    // step in for it.
    if (c.anchors_pem) return tls::store_for_pem(*c.anchors_pem);
    if (auto s = tls::builtin_store()) return s;
    return fail("встроенные сертификаты доверия не читаются");
}

std::vector<tls::Digest> pin_digests(const std::vector<std::string>& pins) {
    std::vector<tls::Digest> out;
    for (const auto& p : pins) {
        tls::Digest d{};
        if (auto raw = base64::decode_strict(p); raw && raw->size() == d.size())
            std::copy(raw->begin(), raw->end(), d.begin());
        else
            d.fill(0);  // matches no real key digest in practice: the pin stays in force, failing closed
        out.push_back(d);
    }
    return out;
}

}  // namespace

// CURLE_WRITE_ERROR falls to Other and CURLE_ABORTED_BY_CALLBACK to Cancelled, though our own
// callbacks cause both for several reasons. A caller with such flags must look at them before it
// uses this answer.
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

CURLcode install_tls_setup(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<TlsSetup*>(user);
    // An exception puts its text in the same failure field and gives the same code as anchors that
    // can't be made, so both reach the caller as a TLS error with a reason.
    return diag::at_c_edge("tls", t->verification.failure, CURLE_SSL_CACERT_BADFILE, [&] {
        // One transfer may open several TLS connections, for instance when a redirect leads to
        // another host; the anchors found for the first are reused for the rest.
        if (!t->verification.anchors) {
            auto anchors = anchors_for(*t->config);
            if (!anchors) {
                diag::error("tls", anchors.error());
                t->verification.failure = anchors.error();
                return CURLE_SSL_CACERT_BADFILE;
            }
            t->verification.anchors = *anchors;
        }
        // Passes the address of the verification, not a copy, so the TlsSetup must stay in place
        // while connections may use it. In send it belongs to the Transfer, which outlives the
        // curl handle.
        tls::install(ssl_ctx, &t->verification);
        return CURLE_OK;
    });
}

void global_init() {
    // Threads that arrive during the first call wait for it to finish. A failure is recorded and
    // not returned to the callers.
    static std::once_flag once;
    std::call_once(once, [] {
        if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            diag::error("http", fmt::format("libcurl не запустилась: {}", curl_easy_strerror(rc)));
    });
}

namespace {

// "host:port" of an address, for records that must not carry its path or query.
std::string endpoint_of(std::string_view address) {
    auto u = url::parse(address);
    if (!u) return "?";
    int port = u->port ? *u->port : url::default_port(u->scheme).value_or(0);
    return fmt::format("{}:{}", u->host, port);
}

// classify gives the codes listed here the kind Other, so the kind alone can't single them out and
// note_transfer_failure needs this second test.
bool library_fault(CURLcode c) {
    switch (c) {
        case CURLE_FAILED_INIT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_HTTP2:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string low_speed_text(const LowSpeed& floor) {
    return fmt::format("Operation too slow: less than {} bytes/sec for {} ms", floor.bytes_per_second,
                       floor.window.count());
}

// The TLS test reads the error's kind, not the curl code, because send sets the kind to Tls when
// the verification left a reason, whatever code libcurl returned.
void note_transfer_failure(const Error& e, CURLcode c, std::string_view address) {
    if (e.kind == ErrorKind::Tls)
        diag::error("tls", fmt::format("соединение с {} отклонено: {}", endpoint_of(address), e.text));
    else if (library_fault(c))
        diag::error("http", fmt::format("запрос к {} сорвался в libcurl: {}", endpoint_of(address), e.text));
}

// Gives a copy of the first match; for a header sent more than once, such as Set-Cookie, the later
// values have to be read from `headers` directly.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string n = text::ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) return v;
    return std::nullopt;
}

Expected<Response, Error> Client::send(const Request& r) const {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) {
        diag::error("http", "curl_easy_init: не удалось создать HTTP-клиент");
        return std::unexpected(Error{ErrorKind::Other, "не удалось создать HTTP-клиент"});
    }
    Response resp;
    Transfer t{};
    t.req = &r;
    t.resp = &resp;
    // The request's own cap wins, and 0 there means none. Otherwise a streamed body has no cap,
    // while one collected in memory gets the default.
    t.max_body = r.max_body ? *r.max_body : (r.on_body ? 0 : kDefaultMaxBody);
    t.read_timeout = o_.timeouts.read;
    t.tls.config = &o_.tls;
    t.tls.verification.pins = pin_digests(o_.tls.spki_pins);
    if (o_.timeouts.low_speed) t.speed_floor.emplace(*o_.timeouts.low_speed, Clock::now());
    t.handle = h;
    WriteCtx w{&t, h};
    // Zeroed so that an empty buffer afterwards means libcurl left no text. libcurl keeps the
    // pointer, so the buffer must live until the handle is cleaned up.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which isn't possible in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // HEAD needs CURLOPT_NOBODY: sent as a custom method, it would leave libcurl waiting for a
    // body that never comes.
    if (r.method == "HEAD")
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (r.method != "GET")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method != "GET" && r.method != "HEAD") {
        // libcurl keeps this pointer and makes no copy, so the request must stay unchanged until
        // the transfer ends. The explicit size lets a body hold zero bytes. This option also adds
        // a form Content-Type unless the request's headers set one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    const auto& to = o_.timeouts;
    if (to.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect->count()));
    // A limit on the request replaces the client's, even a shorter one; with neither set, the
    // transfer as a whole has no time limit.
    if (auto total = r.total_timeout ? r.total_timeout : to.total)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    if (o_.max_idle_per_host > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, o_.max_idle_per_host);
    // The system's CA file and folder are never read: the verify callback brings its own store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A resumed TLS session skips the certificate exchange, so the verify callback and its pins
    // would have nothing to check; without the cache each new connection makes a full handshake.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_tls_setup);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t.tls);
    curl_slist* connect_to = nullptr;
    // curl_slist_append copies the text, so temporary strings are fine, but libcurl keeps the list
    // itself by pointer. Both lists are therefore freed after the transfer.
    for (const auto& rule : o_.connect_to) connect_to = curl_slist_append(connect_to, rule.c_str());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : r.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    // A name with nothing after the colon removes a header libcurl would add itself. Without this,
    // a larger body could be held back while libcurl waits for a 100 Continue answer.
    if (r.method != "GET" && r.method != "HEAD") hdrs = curl_slist_append(hdrs, "Expect:");
    if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &w);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line cancelling, the read limit and the
    // speed floor would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(h);
    // Covers a successful transfer whose headers weren't published by a callback. The guard keeps
    // an exception from on_headers from skipping the clean-up below, and the changed code sends
    // its fault down the same path as one thrown during the transfer.
    if (rc == CURLE_OK && !diag::at_c_edge("http", t.fault, false, [&] { return finish_headers(&t, h); }) &&
        !t.fault.empty())
        rc = CURLE_WRITE_ERROR;
    char* eff = nullptr;
    // The address belongs to the handle, so it is copied before the clean-up frees it.
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) resp.effective_url = eff;
    curl_slist_free_all(hdrs);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(h);
    // Our own reasons come before libcurl's code, which is too general: a body over the cap ends
    // as CURLE_WRITE_ERROR, which classify would call Other, while the flag gives TooLarge. These
    // early returns also bypass note_transfer_failure, so they aren't recorded as library faults.
    if (rc != CURLE_OK) {
        if (!t.fault.empty())
            return std::unexpected(
                Error{ErrorKind::Other, fmt::format("сбой обработчика ответа: {}", t.fault), t.headers_done});
        if (t.stopped_by_callback)
            return std::unexpected(Error{ErrorKind::Aborted, "передача остановлена", t.headers_done});
        if (t.too_large)
            return std::unexpected(Error{ErrorKind::TooLarge,
                                         fmt::format("ответ больше {} байт — передача прервана", t.max_body),
                                         t.headers_done});
        // The flag is set only when a speed floor was made from low_speed, so the optional holds a
        // value here; the read limit below relies on its flag in the same way.
        if (t.too_slow)
            return std::unexpected(
                Error{ErrorKind::Timeout, low_speed_text(*o_.timeouts.low_speed), t.headers_done});
        if (t.read_timed_out)
            return std::unexpected(
                Error{ErrorKind::Timeout,
                      fmt::format("Operation timed out: no data for {} ms", t.read_timeout->count()),
                      t.headers_done});
        Error e{classify(rc), errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
        e.after_headers = t.headers_done;
        e.bad_address = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
        e.redirect = rc == CURLE_TOO_MANY_REDIRECTS;
        if (rc == CURLE_ABORTED_BY_CALLBACK) e.text = "отменено";
        // The verification's reason replaces libcurl's general handshake text. It is put in before
        // the failure is recorded, so the record and the caller get the same words.
        if (!t.tls.verification.failure.empty()) {
            e.kind = ErrorKind::Tls;
            e.text = t.tls.verification.failure;
        }
        note_transfer_failure(e, rc, r.url);
        return std::unexpected(std::move(e));
    }
    return resp;
}

// Uses libcurl's own parser, so the parts match what a transfer to this address would use.
// "Example.com/a" has no scheme and gives "http", "example.com" and 80.
std::optional<RequestTarget> request_target(std::string_view address) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    // The flags libcurl applies to CURLOPT_URL before a transfer.
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(address).c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocates each part, so it is copied and then released with curl_free; a part the
    // address lacks gives none.
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
        std::string out(v);
        curl_free(v);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // A scheme libcurl doesn't know passes the parser but has no default port, so such an address
    // gives a target only when it names a port itself.
    if (!scheme || !host || !port) return std::nullopt;
    RequestTarget t;
    t.scheme = text::ascii_lower(*scheme);
    t.host = text::ascii_lower(*host);
    t.port = std::strtol(port->c_str(), nullptr, 10);
    t.user_info = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value() ||
                  part(CURLUPART_OPTIONS).has_value();
    return t;
}

// Kinds without a key of their own, such as Cancelled, Aborted and TooLarge, share "other".
std::string_view failure_key(ErrorKind k) {
    switch (k) {
        case ErrorKind::Connect:
            // What a peer's refusal gives (also a route refused on the way), unlike a time-out,
            // where nothing answered at all.
            return "refused";
        case ErrorKind::Timeout:
            return "timeout";
        case ErrorKind::Dns:
            return "unresolved";
        case ErrorKind::Tls:
            return "tls";
        default:
            return "other";
    }
}

// Picks single codes, not the whole 5xx range: 503 may pass with time, while 501 counts as
// lasting.
bool passing_status(long status) {
    switch (status) {
        case 408:
        case 425:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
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
    // A code outside the table still gets a text: 404 gives "404 Not Found", 418 gives "418
    // <unknown status code>".
    for (auto [code, reason] : kReasons)
        if (code == status) return fmt::format("{} {}", code, reason);
    return fmt::format("{} <unknown status code>", status);
}

std::string failure_text(Failure f, std::optional<std::string_view> url) {
    std::string_view words;
    switch (f) {
        case Failure::Send:
            words = "error sending request";
            break;
        case Failure::Body:
            words = "request or response body error";
            break;
        case Failure::Decode:
            return "error decoding response body";
        case Failure::Builder:
            words = "builder error";
            break;
        case Failure::Redirect:
            words = "error following redirect";
            break;
    }
    if (!url) return std::string(words);
    return fmt::format("{} for url ({})", words, *url);
}

namespace {

// Which of those a transport error is.
Failure failure_of(const Error& e) {
    // The order matters: a bad address or too many redirects is named as such before the headers
    // are considered. After those, a time-out during the body gives Body, and one before the
    // headers were published gives Send.
    if (e.bad_address) return Failure::Builder;
    if (e.redirect) return Failure::Redirect;
    if (e.after_headers) return Failure::Body;
    return Failure::Send;
}

}  // namespace

std::string failure_text(const Error& e, std::string_view url) {
    Failure f = failure_of(e);
    // The request was never made for a bad address, so there is no address to name either.
    if (f == Failure::Builder) return failure_text(f);
    return failure_text(f, url);
}

std::string status_failure_text(long status) {
    return "HTTP " + status_text(status);
}

}  // namespace corvesta::http
