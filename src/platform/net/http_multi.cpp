/*
 * Runs many HTTP transfers at once on a few event-loop threads, the lanes, each driving one
 * libcurl multi handle through epoll. Other threads only append to a lane's queues under its mutex
 * and wake it through an eventfd; the loop takes the queues, starts transfers, runs posted work
 * and due timers, then feeds socket events and libcurl's timer back into libcurl. A transfer stays
 * on its lane from begin() to complete(), so its callbacks need no lock among themselves, and its
 * owner hears of the end through on_done. Handlers run with the mutex released, so they may start
 * or post more work on the same lane. The lanes share the loop's options by pointer, so the
 * options must outlive the lane threads.
 */
#include "platform/net/http_multi.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/net/curl_error.hpp"
#include "platform/net/speed_floor.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::http {

namespace {

using Clock = std::chrono::steady_clock;

// One transfer in flight on a lane.
struct Running {
    // The request and its handlers. libcurl holds raw pointers into this object (errbuf, tls, the
    // callbacks' user pointer), so it must stay at one heap address until the easy handle is
    // cleaned up.
    MultiTransfer t;
    CURL* h = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    // Headers of the response now arriving. They become final only when its first body byte comes
    // or the transfer ends well.
    Headers pending;
    TransferEnd end;
    TlsSetup tls;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Checked first in complete(), so an exception wins over the plain abort code libcurl reports
    // for it.
    std::string fault;  // what a callback of ours threw; the transfer ends with it
    std::optional<LowSpeed> low_speed;
    std::optional<SpeedFloor> speed_floor;
    // Set by keep_going() just before it aborts, so that complete() can tell a missed speed floor
    // from an owner's stop: libcurl reports both as the same abort.
    bool too_slow = false;

    // The handle must already be out of the multi handle here, which is why complete() removes it
    // before letting go of the object.
    ~Running() {
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
        if (h) curl_easy_cleanup(h);
    }

    // Tells the owner of the status and headers, once per transfer. The end of the headers is not
    // used as the signal, because a redirect or an interim response has headers too; libcurl
    // passes on no body for a redirect it follows, so the first body byte belongs to the final
    // response. A response without a body, such as a 204, gets here from complete() instead.
    bool finish_headers() {
        if (end.headers_received) return true;
        end.headers_received = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &end.status);
        if (t.on_headers && !t.on_headers(end.status, pending)) {
            end.stopped = true;
            return false;
        }
        return true;
    }

    // libcurl's callbacks: each turns an exception of ours into the transfer's end.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* r = static_cast<Running*>(user);
        // On an exception the answer is 0, which differs from the byte count libcurl expects, so
        // libcurl ends the transfer. An exception must not unwind through libcurl's C frames.
        return diag::at_c_edge("http-multi", r->fault, size_t(0),
                               [&] { return r->take_header(data, size * n); });
    }
    static size_t on_write(char* data, size_t size, size_t n, void* user) {
        auto* r = static_cast<Running*>(user);
        return diag::at_c_edge("http-multi", r->fault, size_t(0),
                               [&] { return r->take_body(data, size * n); });
    }
    static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* r = static_cast<Running*>(user);
        // Any answer but 0 makes libcurl abort, so 1 is the fallback when a handler throws.
        return diag::at_c_edge("http-multi", r->fault, 1, [&] { return r->keep_going(dlnow, ulnow); });
    }

    // Gets one whole header line per call. "Content-Type: text/html\r\n" is stored as
    // "content-type" with "text/html"; the blank line that closes the headers has no colon and is
    // skipped. The full size is returned even for skipped lines, since a smaller number would end
    // the transfer.
    size_t take_header(const char* data, size_t bytes) {
        std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            // A status line opens a new response (after a redirect or a 100 Continue), so headers
            // gathered from the one before are dropped.
            pending.clear();
            return bytes;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
                value.remove_suffix(1);
            pending.emplace_back(text::ascii_lower(line.substr(0, colon)), std::string(value));
        }
        return bytes;
    }

    // The headers are announced before the first chunk, so on_headers comes before on_body.
    // Returning 0 for a non-empty chunk makes libcurl fail the transfer; without an on_body the
    // bytes are accepted and dropped.
    size_t take_body(const char* data, size_t bytes) {
        if (!finish_headers()) return 0;
        if (t.on_body && !t.on_body(std::string_view(data, bytes))) {
            end.stopped = true;
            return 0;
        }
        return bytes;
    }

    // Reached from libcurl's progress callback and from ask_running(), with running totals rather
    // than increments. The owner is asked before the speed check, so a stop is reported as a stop
    // even when the transfer is also too slow. Bytes in both directions count: 300 down and 200 up
    // are measured as 500.
    int keep_going(curl_off_t dlnow, curl_off_t ulnow) {
        if (t.keep_going && !t.keep_going()) {
            end.stopped = true;
            return 1;
        }
        if (speed_floor && speed_floor->too_slow(Clock::now(), uint64_t(dlnow) + uint64_t(ulnow))) {
            too_slow = true;
            return 1;
        }
        return 0;
    }
};

}  // namespace

namespace {
// The lane whose loop runs on this thread, if any: work it gives itself needs no wake-up, since
// the loop looks for new work before it waits.
thread_local const void* current_lane = nullptr;
}  // namespace

// One event-loop thread with its own multi handle, and so its own connection pool: transfers on
// different lanes do not share connections.
struct MultiLoop::Lane {
    const ClientOptions* options = nullptr;
    CURLM* multi = nullptr;
    std::thread th;
    // Guards stop, the three queues (posted, to_start, to_time) and wake_pending. The loop uses
    // the other members without it, so other threads must not touch them while it runs.
    std::mutex m;
    bool stop = false;
    std::deque<std::function<void()>> posted;
    std::deque<MultiTransfer> to_start;
    std::multimap<Clock::time_point, std::function<void()>> timers;  // touched on the lane only
    // Timers asked for through post_after(), waiting for the loop to move them into timers.
    std::vector<std::pair<Clock::time_point, std::function<void()>>> to_time;
    // Keyed by easy handle. An entry is made only after the handle has joined the multi handle,
    // and complete() takes both away together.
    std::map<CURL*, std::unique_ptr<Running>> running;
    // libcurl is told which socket is ready (its socket interface): a received chunk costs the
    // transfer it belongs to, not a look at every transfer of the lane.
    int epoll_fd = -1;
    int wake_fd = -1;                           // an eventfd: posted work, a stop
    bool wake_pending = false;                  // under m: a wake-up is on its way
    // Set and cleared by on_timer(); empty means libcurl wants no timer.
    std::optional<Clock::time_point> curl_due;  // libcurl's own timer
    Clock::time_point next_ask{};               // when every transfer is next asked to keep going
    bool told_wait_fault = false;

    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // After the thread has ended; libcurl may still tell its sockets' removal.
    ~Lane() {
        if (multi) curl_multi_cleanup(multi);
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    // Called under m. The eventfd is written once until the loop takes the work: more posts ride
    // on that wake-up.
    void wake_locked() {
        // Ten posts in a row cost one write: the first sets the flag, the other nine find it set.
        // The loop clears it under the same lock in which it takes the queues, so a later post
        // writes again and cannot be missed.
        if (wake_pending) return;
        wake_pending = true;
        wake();
    }

    // libcurl calls this when its interest in a socket changes; the epoll set mirrors that
    // interest.
    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* l = static_cast<Lane*>(user);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(l->epoll_fd, EPOLL_CTL_DEL, s, nullptr);  // gone already when closed
            return 0;
        }
        epoll_event ev{};
        ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        ev.data.fd = s;
        // Changing comes first and adding only on ENOENT, since no separate record is kept of
        // which sockets are in the set. A descriptor that was closed has left the set by itself,
        // so a reused number is simply added anew.
        if (::epoll_ctl(l->epoll_fd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
            ::epoll_ctl(l->epoll_fd, EPOLL_CTL_ADD, s, &ev);
        return 0;
    }
    // libcurl keeps one timer per multi handle: each call replaces the last, and a negative value
    // removes it. A value of 0 makes it due at once; the loop serves it on its next check rather
    // than here, because libcurl must not be re-entered from its own callback.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* l = static_cast<Lane*>(user);
        if (timeout_ms < 0)
            l->curl_due.reset();
        else
            l->curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    void act(curl_socket_t s, int flags) {
        int still = 0;
        note_multi_fault("curl_multi_socket_action", curl_multi_socket_action(multi, s, flags, &still));
    }
    void take_ended() {
        int left = 0;
        // The handle and result are read from msg before complete() runs, because removing the
        // handle makes msg invalid. The queue is read until it is empty, as one socket event can
        // end several transfers on a shared connection.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
    }
    // libcurl asks a transfer only when its socket or timer fires: a transfer that hears nothing
    // is asked here, once a second, and ended as its own progress callback would end it.
    void ask_running() {
        // Collected first and ended afterwards: complete() erases from running, which would break
        // the iteration above it.
        std::vector<CURL*> stopping;
        for (auto& [h, r] : running) {
            curl_off_t down = 0, up = 0;
            curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
            curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
            Running* run = r.get();
            if (diag::at_c_edge("http-multi", run->fault, 1, [&] { return run->keep_going(down, up); }))
                stopping.push_back(h);
        }
        for (CURL* h : stopping) complete(h, CURLE_ABORTED_BY_CALLBACK);
    }

    // A fault of the multi handle itself; told once until the calls work again, since the loop
    // would repeat it every turn.
    CURLMcode last_fault = CURLM_OK;
    // Successful calls must be passed in too, as they reset the memory: the results A, A, OK, A
    // are logged twice, A, A, A once.
    void note_multi_fault(const char* call, CURLMcode mc) {
        if (mc != CURLM_OK && mc != last_fault)
            diag::error("http-multi", fmt::format("{}: {}", call, curl_multi_strerror(mc)));
        last_fault = mc;
    }

    // Runs on the lane thread. No network traffic happens here: adding the handle makes libcurl
    // set its timer through on_timer(), and the loop serves that timer. If the set-up fails,
    // on_done is called from here and nothing enters running.
    void begin(MultiTransfer t) {
        auto r = std::make_unique<Running>();
        r->t = std::move(t);
        CURL* h = curl_easy_init();
        if (!h) {
            diag::error("http-multi", "curl_easy_init: не удалось создать HTTP-передачу");
            r->end.error = Error{ErrorKind::Other, "не удалось создать HTTP-передачу"};
            if (r->t.on_done) diag::run_guarded("http-multi", [&] { r->t.on_done(r->end); });
            return;
        }
        r->h = h;
        curl_easy_setopt(h, CURLOPT_URL, r->t.url.c_str());
        curl_easy_setopt(h, CURLOPT_PRIVATE, r.get());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->errbuf);
        // Keeps libcurl from using signals for time-outs, which does not work in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // The same limit is set for redirects, so a server cannot send a transfer on to another
        // scheme such as file or ftp.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        // Together with multiplexing on the multi handle, a new transfer waits to learn whether a
        // connection being made to the same host can carry it, instead of opening one more.
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        const auto& to = options->timeouts;
        if (to.connect)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect->count()));
        // The transfer's own limit replaces the client's, even when it is longer; with neither, no
        // whole-transfer limit is set.
        auto total = r->t.total_timeout ? r->t.total_timeout : to.total;
        if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
        if (to.low_speed) {
            r->low_speed = to.low_speed;
            // The floor is measured by our own code because libcurl's single low-speed setting is
            // taken by the read limit below.
            r->speed_floor.emplace(*to.low_speed, Clock::now());
        }
        if (to.read) {
            // The read limit is expressed as less than 1 byte per second for a number of whole
            // seconds: 2500 ms becomes 2 s, and 400 ms is raised to 1 s, since 0 would switch the
            // check off.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             std::max<long>(1, static_cast<long>(to.read->count() / 1000)));
        }
        // The same anchors as every other client, made once per process: the system's CA file and
        // folder are never read, and no connection parses a certificate bundle of its own.
        r->tls.config = &options->tls;
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_tls_setup);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &r->tls);
        for (const auto& rule : options->connect_to)
            r->connect_to = curl_slist_append(r->connect_to, rule.c_str());
        // libcurl keeps the pointer to this list and to the header list without copying them, so
        // Running owns both until the handle is gone.
        if (r->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, r->connect_to);
        for (const auto& [k, v] : r->t.headers)
            r->headers = curl_slist_append(r->headers, (k + ": " + v).c_str());
        if (r->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, r->headers);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Running::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, r.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Running::on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, r.get());
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Running::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, r.get());
        // Progress calls are off by default; without this line on_progress() would not be called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
            diag::error("http-multi", fmt::format("curl_multi_add_handle: {}", curl_multi_strerror(mc)));
            r->end.error = Error{ErrorKind::Other, "не удалось начать HTTP-передачу"};
            if (r->t.on_done) diag::run_guarded("http-multi", [&] { r->t.on_done(r->end); });
            return;
        }
        // Moving the unique_ptr leaves the Running object where it is, so the pointers given to
        // libcurl stay good.
        running.emplace(h, std::move(r));
    }

    // The one way out for a transfer that had started, whether libcurl, ask_running() or a
    // shutdown ends it. A handle no longer in running is ignored, so on_done is not called twice.
    void complete(CURL* h, CURLcode rc) {
        auto it = running.find(h);
        if (it == running.end()) return;
        std::unique_ptr<Running> r = std::move(it->second);
        // Erased before any handler is called, so handlers find running without this transfer.
        running.erase(it);
        curl_multi_remove_handle(multi, h);
        if (rc == CURLE_OK)
            diag::at_c_edge("http-multi", r->fault, false, [&] { return r->finish_headers(); });
        // The order picks the most exact cause: our own exception, then the speed floor, then a
        // stop by the owner or a shutdown, and only then libcurl's code. The middle two would
        // otherwise show up as a bare "aborted by callback".
        if (!r->fault.empty()) {
            r->end.error = Error{ErrorKind::Other, fmt::format("сбой обработчика ответа: {}", r->fault)};
        } else if (rc != CURLE_OK && r->too_slow) {
            r->end.error = Error{ErrorKind::Timeout, low_speed_text(*r->low_speed)};
        } else if (rc != CURLE_OK && r->end.stopped) {
            r->end.error = Error{ErrorKind::Aborted, "передача остановлена"};
        } else if (rc != CURLE_OK) {
            r->end.error =
                Error{classify(rc), r->errbuf[0] ? std::string(r->errbuf) : curl_easy_strerror(rc)};
            // The certificate check's own words replace libcurl's more general text, and the kind
            // becomes Tls whatever code came back.
            if (!r->tls.verification.failure.empty())
                r->end.error = Error{ErrorKind::Tls, r->tls.verification.failure};
            note_transfer_failure(*r->end.error, rc, r->t.url);
            // A transfer can break after the status line but before any body. The owner then still
            // learns the status: a 503 cut off at that point ends with an error, status 503 and
            // headers_received set, though on_headers was not called.
            if (!r->end.headers_received) {
                long status = 0;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                if (status > 0) {
                    r->end.status = status;
                    r->end.headers_received = true;
                }
            }
        }
        // Both are taken out of Running because the next step destroys it.
        auto done = std::move(r->t.on_done);
        TransferEnd end = r->end;
        r.reset();  // the handle is gone before the owner hears of the end
        if (done) diag::run_guarded("http-multi", [&] { done(end); });
    }

    void loop() {
        current_lane = this;
        std::array<epoll_event, 64> events{};
        for (;;) {
            // The queues are swapped into locals so that the lock is not held while they run: a
            // handler that calls start() or post() on this lane would otherwise lock a mutex its
            // own thread holds.
            std::deque<std::function<void()>> work;
            std::deque<MultiTransfer> starts;
            {
                std::lock_guard lk(m);
                // Checked before the swap, so transfers not yet taken stay in to_start, where the
                // shutdown finds and ends them.
                if (stop) break;
                work.swap(posted);
                starts.swap(to_start);
                for (auto& [due, fn] : to_time) timers.emplace(due, std::move(fn));
                to_time.clear();
                wake_pending = false;
            }
            // New transfers begin before posted work runs, whatever order the two were asked for
            // in.
            for (auto& t : starts) begin(std::move(t));
            for (auto& fn : work) diag::run_guarded("http-multi", fn);
            auto now = Clock::now();
            // The time is read once before the loop, and a timer set by a handler goes to to_time
            // first. A handler that re-arms itself with no delay therefore runs once per turn and
            // cannot hold the lane here.
            while (!timers.empty() && timers.begin()->first <= now) {
                auto fn = std::move(timers.begin()->second);
                timers.erase(timers.begin());
                diag::run_guarded("http-multi", fn);
            }
            if (curl_due && *curl_due <= Clock::now()) {
                // Cleared before the call, because libcurl may set a new timer from inside it;
                // clearing afterwards would lose that one.
                curl_due.reset();
                act(CURL_SOCKET_TIMEOUT, 0);
            }
            now = Clock::now();
            if (now >= next_ask) {
                next_ask = now + std::chrono::seconds(1);
                ask_running();
            }
            take_ended();
            // The wait ends at the earliest of three times: the next round of questions, the next
            // posted timer, libcurl's timer. With 249.6 ms left, the count is cut to 249 and
            // raised to 250; a time well past gives 0.
            auto until = next_ask;
            if (!timers.empty()) until = std::min(until, timers.begin()->first);
            if (curl_due) until = std::min(until, *curl_due);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // Rounded up: a wait that ends just short of a timer would only turn the loop idly.
            int wait_ms = static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 1000));
            {
                std::lock_guard lk(m);
                if (stop) break;
                // Handlers run since the swap may have queued work on this lane without a wake-up;
                // sleeping now would leave it until the wait ran out.
                if (!posted.empty() || !to_start.empty() || !to_time.empty()) wait_ms = 0;
            }
            int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms);
            if (n < 0) {
                if (errno != EINTR && !told_wait_fault)
                    diag::error("http-multi", fmt::format("epoll_wait: {}", os_error_text(errno)));
                told_wait_fault = told_wait_fault || errno != EINTR;
                n = 0;
            }
            for (int k = 0; k < n; ++k) {
                const epoll_event& ev = events[static_cast<size_t>(k)];
                if (ev.data.fd == wake_fd) {
                    // One read sets the eventfd's counter back to zero however many writes it
                    // holds. Left unread, it would stay ready and every later wait would return at
                    // once.
                    uint64_t count = 0;
                    (void)!::read(wake_fd, &count, sizeof count);
                    continue;
                }
                // Errors and hang-ups are passed on as well, so that libcurl looks at the socket
                // and ends the transfer itself.
                int flags = ((ev.events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                            ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                            ((ev.events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
                act(ev.data.fd, flags);
            }
            take_ended();
        }
        end_running();
    }

    // Shut down: every transfer still running hears of its end.
    void end_running() {
        while (!running.empty()) {
            CURL* h = running.begin()->first;
            // Makes complete() report a stop instead of libcurl's abort text. complete() erases
            // the entry, so the loop takes the first one each time.
            running.begin()->second->end.stopped = true;
            complete(h, CURLE_ABORTED_BY_CALLBACK);
        }
        timers.clear();
    }

    // The loop failed fatally: the lane takes no more work, and every transfer on it or waiting
    // for it ends with an error instead of waiting forever.
    void fail_lane() {
        std::deque<MultiTransfer> waiting;
        {
            std::lock_guard lk(m);
            // Set under the same lock that empties the queue: a transfer is either in waiting and
            // ended below, or comes later and is ended by start().
            stop = true;
            waiting.swap(to_start);
        }
        end_running();
        for (auto& t : waiting) end_unstarted(t);
    }

    // For a transfer that never got a handle: the owner gets the same "stopped" end as one cut off
    // while running.
    static void end_unstarted(MultiTransfer& t) {
        TransferEnd end;
        end.error = Error{ErrorKind::Aborted, "передача остановлена"};
        end.stopped = true;
        if (t.on_done) diag::run_guarded("http-multi", [&] { t.on_done(end); });
    }
};

// Every lane is built before the first thread starts, so lanes_ does not change while lane threads
// read it. A lane count of 0 becomes 1, which the modulo in start() and the post calls relies on.
MultiLoop::MultiLoop(ClientOptions options, size_t lanes) : options_(std::move(options)) {
    global_init();
    lanes = std::max<size_t>(1, lanes);
    for (size_t i = 0; i < lanes; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->options = &options_;
        lane->multi = curl_multi_init();
        if (!lane->multi) diag::error("http-multi", "curl_multi_init: не удалось создать пул передач");
        curl_multi_setopt(lane->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(lane->multi, CURLMOPT_SOCKETFUNCTION, &Lane::on_socket);
        curl_multi_setopt(lane->multi, CURLMOPT_SOCKETDATA, lane.get());
        curl_multi_setopt(lane->multi, CURLMOPT_TIMERFUNCTION, &Lane::on_timer);
        curl_multi_setopt(lane->multi, CURLMOPT_TIMERDATA, lane.get());
        lane->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        lane->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The loop tells a wake-up from a libcurl socket by this descriptor.
        ev.data.fd = lane->wake_fd;
        if (lane->epoll_fd < 0 || lane->wake_fd < 0 ||
            ::epoll_ctl(lane->epoll_fd, EPOLL_CTL_ADD, lane->wake_fd, &ev) != 0) {
            int err = errno;
            lanes_.push_back(std::move(lane));
            throw std::runtime_error(fmt::format("поток HTTP-передач не запустился: {}", os_error_text(err)));
        }
        lanes_.push_back(std::move(lane));
    }
    for (auto& lane : lanes_) {
        auto started = runtime::start_thread(
            "http-lane", [l = lane.get()] { l->loop(); },
            [l = lane.get()](const std::string&) { l->fail_lane(); });
        if (!started)
            throw std::runtime_error(fmt::format("поток HTTP-передач не запустился: {}", started.error()));
        lane->th = std::move(*started);
    }
}

// Must not run on a lane's own thread, since it joins them all. Every lane is told to stop before
// the first join, so they wind down side by side.
MultiLoop::~MultiLoop() {
    for (auto& lane : lanes_) {
        {
            std::lock_guard lk(lane->m);
            lane->stop = true;
        }
        lane->wake();
    }
    for (auto& lane : lanes_) {
        // After the join nothing else runs on this lane, so its queues are read without the lock.
        if (lane->th.joinable()) lane->th.join();
        // Transfers asked for after the stop still hear of their end; posted work is dropped.
        for (auto& t : lane->to_start) Lane::end_unstarted(t);
        lane->to_start.clear();
        lane->posted.clear();
        lane->to_time.clear();
    }
}

size_t MultiLoop::lanes() const {
    return lanes_.size();
}

// The index of the lane whose thread is calling, or none on any other thread and on a lane of
// another MultiLoop.
std::optional<size_t> MultiLoop::lane_here() const {
    for (size_t i = 0; i < lanes_.size(); ++i)
        if (current_lane == lanes_[i].get()) return i;
    return std::nullopt;
}

// Any lane number will do: with 4 lanes, 5 means lane 1. On a lane that has stopped, on_done is
// called before this returns, on the caller's thread, so the caller must not hold a lock that
// on_done takes.
void MultiLoop::start(size_t lane, MultiTransfer t) {
    Lane& l = *lanes_[lane % lanes_.size()];
    {
        std::lock_guard lk(l.m);
        if (!l.stop) {
            l.to_start.push_back(std::move(t));
            if (current_lane != &l) l.wake_locked();
            return;
        }
    }
    Lane::end_unstarted(t);  // a lane that failed takes no more work
}

// The work runs on the lane's thread, even when called from there: it is queued, not run in place.
// Unlike start(), a stopped lane gives no sign; the work is kept and later dropped without
// running.
void MultiLoop::post(size_t lane, std::function<void()> fn) {
    Lane& l = *lanes_[lane % lanes_.size()];
    {
        std::lock_guard lk(l.m);
        l.posted.push_back(std::move(fn));
        if (current_lane != &l) l.wake_locked();
    }
}

void MultiLoop::post_after(size_t lane, std::chrono::milliseconds delay, std::function<void()> fn) {
    Lane& l = *lanes_[lane % lanes_.size()];
    {
        std::lock_guard lk(l.m);
        // The delay counts from this call, not from when the loop picks the timer up. It is the
        // earliest moment: a busy lane runs the work later.
        l.to_time.emplace_back(Clock::now() + delay, std::move(fn));
        if (current_lane != &l) l.wake_locked();
    }
}

}  // namespace corvesta::http
