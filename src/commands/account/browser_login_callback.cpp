#include "commands/account/browser_login_callback.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "commands/account/backend_request.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::account {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- channel ----

LoginSender::~LoginSender() {
    if (!s_) return;
    {
        std::lock_guard lk(s_->m);
        s_->closed = true;
    }
    s_->cv.notify_all();
}

bool LoginSender::send(LoginResult r) {
    std::lock_guard lk(s_->m);
    if (s_->closed || s_->receiver_gone || s_->value) return false;
    s_->value = std::move(r);
    s_->cv.notify_all();
    return true;
}

LoginReceiver::~LoginReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_gone = true;
    s_->value.reset();
}

std::pair<WaitEnd, std::optional<LoginResult>> LoginReceiver::wait_for(milliseconds limit) {
    std::unique_lock lk(s_->m);
    bool ended = s_->cv.wait_for(lk, limit, [&] { return s_->value || s_->closed; });
    if (s_->value) {
        auto v = std::move(s_->value);
        s_->value.reset();
        return {WaitEnd::Value, std::move(v)};
    }
    return {ended ? WaitEnd::Closed : WaitEnd::TimedOut, std::nullopt};
}

std::pair<LoginSender, LoginReceiver> login_channel() {
    auto s = std::make_shared<LoginChannelState>();
    return {LoginSender(s), LoginReceiver(s)};
}

// ---- stop handle ----

struct ListenerStop {
    std::atomic<bool> stopped{false};
    int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    runtime::CancelToken cancel;  // ends a running code exchange
    std::shared_ptr<LoginChannelState> channel;
    ~ListenerStop() {
        if (event_fd >= 0) ::close(event_fd);
    }
};

void ListenerHandle::stop() const {
    if (!s_) return;
    s_->stopped.store(true);
    uint64_t one = 1;
    if (s_->event_fd >= 0) (void)!::write(s_->event_fd, &one, sizeof one);
    s_->cancel.cancel();
    if (auto& ch = s_->channel) {
        {
            std::lock_guard lk(ch->m);
            ch->closed = true;
        }
        ch->cv.notify_all();
    }
}

// ---- pages and responses ----

namespace {

constexpr std::string_view kHead = R"(<!doctype html><html lang="ru"><meta charset="utf-8">)";
constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#"
    "14100e;"
    "color:#f2ece8;font:16px/1.5 system-ui,Segoe UI,Roboto,sans-serif}div{max-width:420px;padding:32px;"
    "text-align:center}h1{font-size:22px;margin:0 0 10px}p{margin:0;color:#b9aea6}";

std::string result_page(std::string_view title, std::string_view text) {
    return fmt::format("{}<title>{}</title><style>{}</style><div><h1>{}</h1><p>{}</p></div>", kHead, title,
                       kStyle, title, text);
}

}  // namespace

std::string_view notice_page() {
    static const std::string page =
        fmt::format("{}<title>Corvesta</title><body>Эта страница открывается лаунчером Corvesta.", kHead);
    return page;
}

std::string_view success_page() {
    static const std::string page =
        result_page("Вход подтверждён", "Можно закрыть вкладку и вернуться в лаунчер.");
    return page;
}

std::string_view failure_page() {
    static const std::string page =
        result_page("Вход не завершён", "Вернитесь в лаунчер и попробуйте ещё раз.");
    return page;
}

std::string listener_response(int status, std::string_view page) {
    std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
        status, reason, page.size(), page);
}

// ---- request line, routing, query ----

std::optional<std::string> callback_query(std::string_view line) {
    if (!line.starts_with("GET ")) return std::nullopt;
    std::string_view target = line.substr(4);
    target = target.substr(0, target.find(' '));
    if (target.starts_with("http://")) {
        size_t slash = target.find('/', 7);
        if (slash == std::string_view::npos) return std::nullopt;
        target.remove_prefix(slash);
    }
    constexpr std::string_view kPrefix = "/callback?";
    if (!target.starts_with(kPrefix)) return std::nullopt;
    return std::string(target.substr(kPrefix.size()));
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            out.push_back(' ');
        } else if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
            i += 2;
        } else {
            out.push_back(v[i]);
        }
    }
    return lossy_utf8(out);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view param =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && param.substr(0, eq) == name)
            return form_decode(param.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        start = amp + 1;
    }
}

// ---- exchange ----

std::string log_excerpt(std::string_view s) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < 200; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

namespace {

// The errorMessage of the account service's error body, when the body is one.
std::optional<std::string> error_message_of(std::string_view body) {
    auto v = jsonx::parse_strict(body);
    if (!v || !v->is_object()) return std::nullopt;
    jsonx::Fields f(*v, "struct YggdrasilErrorBody");
    for (std::string_view key : {"error", "cause", "recoveryToken", "maskedEmail"})
        if (!f.opt_str(key)) return std::nullopt;
    auto m = f.opt_str("errorMessage");
    if (!m || !*m) return std::nullopt;
    return **m;
}

}  // namespace

std::string exchange_error_message(long status, std::string_view body) {
    if (status >= 500 && status <= 599) return "Сервер входа временно недоступен";
    if (auto m = error_message_of(body)) {
        std::string_view t = text::trim(*m);
        if (!t.empty()) return std::string(t);
    }
    return "Подтверждение не подошло. Начните вход заново";
}

namespace {

int64_t expire_in_15_minutes() {
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return std::max<int64_t>(now, 0) + 900'000;
}

Result<LoginSuccess> read_exchange_response(std::string_view text) {
    json v = CV_TRY(jsonx::parse_strict(text));
    jsonx::Fields f(v, "struct ExchangeResponse");
    CV_TRY_VOID(f.expect_object());
    LoginSuccess s;
    s.access_token = CV_TRY(f.opt_str("accessToken"));
    s.client_token = CV_TRY(f.opt_str("clientToken"));
    if (const json* p = f.find("selectedProfile")) {
        jsonx::Fields pf(*p, "struct ExchangeProfile");
        CV_TRY_VOID(pf.expect_object());
        s.uuid = CV_TRY(pf.opt_str("id"));
        s.username = CV_TRY(pf.opt_str("name"));
    }
    s.expire = expire_in_15_minutes();
    return s;
}

LoginResult exchange_code(const std::string& code, const CallbackLogin& login,
                          const runtime::CancelToken& cancel) {
    json body = {{"code", code},
                 {"codeVerifier", login.code_verifier},
                 {"requestId", login.request_id},
                 {"requestUser", true}};
    http::Request req = json_post(backend_url_as_is("/api/v1/yggdrasil/authserver/browser-login/exchange"),
                                  jsonx::compact(body));
    req.cancel = &cancel;
    auto reply = send_backend(login.client, std::move(req));
    if (!reply) {
        if (reply.error().stage == BackendFailure::NoAnswer)
            return LoginError{fmt::format("Нет связи с сервером: {}", reply.error().text)};
        return LoginError{fmt::format("Не удалось прочитать ответ: {}", reply.error().text)};
    }
    std::string text = lossy_utf8(reply->body);
    if (reply->status < 200 || reply->status > 299) {
        log_both(fmt::format("[browser-login] обмен кода не удался: HTTP {}: {}",
                             http::status_text(reply->status), log_excerpt(text)));
        return LoginError{exchange_error_message(reply->status, text)};
    }
    auto s = read_exchange_response(text);
    if (!s) return LoginError{fmt::format("Битая сессия: {}", s.error())};
    return *s;
}

// ---- sockets ----

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

constexpr auto kRequestLineLimit = std::chrono::seconds(10);
constexpr size_t kReadChunk = 1024;
constexpr size_t kMaxLineBytes = 8192;

enum class Ready { Yes, Stopped, TimedOut, Failed };

// Waits until fd has the event, the stop is signalled or the deadline passes.
Ready wait_ready(int fd, short events, const ListenerStop& stop, std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (stop.stopped.load()) return Ready::Stopped;
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Ready::TimedOut;
            timeout = static_cast<int>(std::min<long long>(left + 1, 60'000));
        }
        pollfd fds[2] = {{fd, events, 0}, {stop.event_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::Failed;
        }
        if (stop.stopped.load() || (fds[1].revents & POLLIN)) return Ready::Stopped;
        if (fds[0].revents) return Ready::Yes;
    }
}

enum class LineEnd { Line, Failed, Stopped };

// The request line: bytes up to the first CR LF, read in pieces of at most 1024 bytes, all
// within one 10-s deadline for the whole line, so a peer that trickles bytes cannot hold the
// listener longer than that.
std::pair<LineEnd, std::string> read_request_line(int fd, const ListenerStop& stop) {
    auto deadline = Clock::now() + kRequestLineLimit;
    std::string buf;
    for (;;) {
        Ready r = wait_ready(fd, POLLIN, stop, deadline);
        if (r == Ready::Stopped) return {LineEnd::Stopped, {}};
        if (r != Ready::Yes) return {LineEnd::Failed, {}};
        char chunk[kReadChunk];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return {LineEnd::Failed, {}};
        buf.append(chunk, static_cast<size_t>(n));
        if (buf.size() < 2) continue;
        if (size_t crlf = buf.find("\r\n"); crlf != std::string::npos)
            return {LineEnd::Line, lossy_utf8(std::string_view(buf).substr(0, crlf))};
        if (buf.size() > kMaxLineBytes) return {LineEnd::Failed, {}};
    }
}

// One response in one piece; a failure to write is not reported. Afterwards the rest of the
// request is read and dropped for a moment, so that closing with unread bytes does not reset
// the connection before the peer has read the answer.
void answer(int fd, int status, std::string_view page, const ListenerStop& stop) {
    std::string resp = listener_response(status, page);
    auto deadline = Clock::now() + kRequestLineLimit;
    size_t sent = 0;
    while (sent < resp.size()) {
        ssize_t n = ::send(fd, resp.data() + sent, resp.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_ready(fd, POLLOUT, stop, deadline) == Ready::Yes)
            continue;
        return;
    }
    ::shutdown(fd, SHUT_WR);
    auto linger_end = Clock::now() + milliseconds(1000);
    size_t drained = 0;
    while (drained < 256 * 1024 && wait_ready(fd, POLLIN, stop, linger_end) == Ready::Yes) {
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

bool is_resource_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void browser_login_callback_server(Fd listener, CallbackLogin login, LoginSender tx,
                                   std::shared_ptr<ListenerStop> stop) {
    for (;;) {
        if (wait_ready(listener.get(), POLLIN, *stop, std::nullopt) != Ready::Yes) return;
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.get() < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            log_both(fmt::format("[browser-login] accept: {}", os_error_text(err)));
            // Out of descriptors the socket stays readable; pause instead of spinning on it.
            if (is_resource_shortage(err) &&
                wait_ready(stop->event_fd, POLLIN, *stop, Clock::now() + milliseconds(200)) == Ready::Stopped)
                return;
            continue;
        }
        auto [end, line] = read_request_line(conn.get(), *stop);
        if (end == LineEnd::Stopped) return;
        if (end == LineEnd::Failed) {
            answer(conn.get(), 400, notice_page(), *stop);
            continue;
        }
        auto query = callback_query(line);
        if (!query) {
            answer(conn.get(), 404, notice_page(), *stop);
            continue;
        }
        auto code = query_param(*query, "code");
        auto state = query_param(*query, "state");
        if (!state || !crypto::equal_constant_time(*state, login.state)) {
            log_both("[browser-login] callback с чужим state — игнорируем");
            answer(conn.get(), 400, notice_page(), *stop);
            continue;
        }
        if (!code || code->empty()) continue;  // closed unanswered; the login goes on
        LoginResult outcome = exchange_code(*code, login, stop->cancel);
        if (stop->stopped.load()) return;
        bool success = std::holds_alternative<LoginSuccess>(outcome);
        answer(conn.get(), 200, success ? success_page() : failure_page(), *stop);
        tx.send(std::move(outcome));
        return;
    }
}

}  // namespace

Result<ListenerHandle> start_callback_server(int listen_fd, CallbackLogin login, LoginSender tx) {
    auto stop = std::make_shared<ListenerStop>();
    if (stop->event_fd < 0) {
        int err = errno;
        ::close(listen_fd);
        return fail(fmt::format("Не удалось открыть локальный порт: {}", os_error_text(err)));
    }
    stop->channel = tx.state();
    runtime::spawn(
        [fd = std::make_shared<Fd>(listen_fd), login = std::move(login),
         tx = std::make_shared<LoginSender>(std::move(tx)), stop]() mutable {
            browser_login_callback_server(std::move(*fd), std::move(login), std::move(*tx), stop);
        },
        "browser_login_callback_server");
    return ListenerHandle(stop);
}

}  // namespace corvesta::account
