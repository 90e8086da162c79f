#include "commands/account/browser_login_callback.hpp"

#include <fmt/format.h>

#include "commands/account/backend_request.hpp"
#include "commands/account/yggdrasil.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "core/repeated_lines.hpp"
#include "platform/crypto.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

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
    loopback::StopHandle listening;
    runtime::CancelToken cancel;  // ends a running code exchange
    std::shared_ptr<LoginChannelState> channel;
};

void ListenerHandle::stop() const {
    if (!s_) return;
    s_->listening.stop();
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

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view param =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && param.substr(0, eq) == name)
            return url::form_decode(param.substr(eq + 1));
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

std::string exchange_error_message(long status, std::string_view body) {
    if (status >= 500 && status <= 599) return "Сервер входа временно недоступен";
    if (auto b = read_error_body(body); b && b->error_message) {
        std::string_view t = text::trim(*b->error_message);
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

struct ExchangeProfile {
    std::optional<std::string> id, name;
};

jsonx::RR<ExchangeProfile> read_exchange_profile(const jsonx::Node& n) {
    ExchangeProfile p;
    jsonx::Record r("struct ExchangeProfile");
    r.opt("id", p.id).opt("name", p.name);
    CV_TRY_VOID(r.read(n));
    return p;
}

Result<LoginSuccess> read_exchange_response(std::string_view text) {
    json v = CV_TRY(jsonx::parse_strict(text));
    LoginSuccess s;
    std::optional<ExchangeProfile> profile;
    jsonx::Record f("struct ExchangeResponse");
    f.opt("accessToken", s.access_token)
        .opt("clientToken", s.client_token)
        .opt("selectedProfile", profile, read_exchange_profile);
    CV_TRY_VOID(f.read(v));
    if (profile) {
        s.uuid = std::move(profile->id);
        s.username = std::move(profile->name);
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

// ---- the listener task ----

using loopback::End;

constexpr auto kRequestLineLimit = std::chrono::seconds(10);
// A browser opens a few spare connections; the player's own programs may hold this many
// besides, and other users' peers that many apart, before new ones are turned away.
constexpr size_t kMaxCallbackConnections = 256;
constexpr size_t kMaxOtherUsersConnections = 64;
// Past the player's places, this many of the player's new connections wait for their first
// bytes, so one program's idle crowd cannot shut the browser out: a request that comes takes the
// place of the connection that has sent nothing the longest.
constexpr size_t kPlayersWaitingConnections = 64;

// One response in one piece; a failure to write is not reported. Afterwards the rest of the
// request is read and dropped for a moment (by the listener, holding no thread), so that
// closing with unread bytes does not reset the connection before the peer has read the answer.
void answer(loopback::Gathered& req, int status, std::string_view page) {
    if (req.conn.write_all(listener_response(status, page), Clock::now() + kRequestLineLimit).ok())
        req.linger = loopback::Gathered::Linger{milliseconds(1000), 256 * 1024};
}

// The request line: the bytes up to the first CR LF, within one 10-s deadline for the whole
// line, so that a peer that trickles bytes cannot hold its connection longer than that. Every
// connection is read at once, so a silent one delays no other.
loopback::Gather request_line_gather() {
    loopback::Deadline until = Clock::now() + kRequestLineLimit;
    return [until](std::string_view b) -> std::optional<loopback::Await> {
        if (b.find("\r\n") != std::string_view::npos) return std::nullopt;
        return loopback::Await{loopback::kMaxHead, until};
    };
}

// One request whose line is in (or could not be read), in the order they complete; false once
// the listener is done (its callback came, or it was stopped).
bool serve_request(loopback::Gathered& req, const CallbackLogin& login, LoginSender& tx,
                   const ListenerStop& stop, RepeatedLines& peer_lines) {
    if (stop.listening.stopped()) return false;
    if (!req.read.ok()) {
        answer(req, 400, notice_page());
        return true;
    }
    const std::string& head = req.bytes;
    auto query = callback_query(lossy_utf8(std::string_view(head).substr(0, head.find("\r\n"))));
    if (!query) {
        answer(req, 404, notice_page());
        return true;
    }
    auto code = query_param(*query, "code");
    auto state = query_param(*query, "state");
    if (!state || !crypto::equal_constant_time(*state, login.state)) {
        peer_lines.write("[browser-login] callback с чужим state — игнорируем");
        answer(req, 400, notice_page());
        return true;
    }
    if (!code || code->empty()) return true;  // closed unanswered; the login goes on
    LoginResult outcome = exchange_code(*code, login, stop.cancel);
    if (stop.listening.stopped()) return false;
    bool success = std::holds_alternative<LoginSuccess>(outcome);
    answer(req, 200, success ? success_page() : failure_page());
    tx.send(std::move(outcome));
    return false;
}

void browser_login_callback_server(loopback::Listener listener, CallbackLogin login, LoginSender tx,
                                   std::shared_ptr<ListenerStop> stop) {
    // Any local peer can send these lines again and again; a flood of them must not fill the log.
    RepeatedLines peer_lines(log_both);
    loopback::Serving how;
    how.max_connections = kMaxCallbackConnections;
    how.max_others = kMaxOtherUsersConnections;
    how.own_waiting = kPlayersWaitingConnections;
    // Requests are served one at a time, as they complete: one code exchange, then the end.
    how.workers = 1;
    how.gather = request_line_gather;
    how.on_request = [&](loopback::Gathered& req) {
        return serve_request(req, login, tx, *stop, peer_lines);
    };
    how.on_accept_failure = [&peer_lines](const std::string& err) {
        peer_lines.write(fmt::format("[browser-login] accept: {}", err));
    };
    how.on_refused = [&peer_lines](bool own) {
        peer_lines.write(own ? "[browser-login] соединений слишком много — новое отклонено"
                             : "[browser-login] соединений других пользователей слишком много — новое "
                               "отклонено");
    };
    how.on_evicted = [&peer_lines] {
        peer_lines.write(
            "[browser-login] соединений слишком много — молчавшее дольше всех закрыто ради "
            "пришедшего запроса");
    };
    listener.serve(how);
}

}  // namespace

Result<ListenerHandle> start_callback_server(loopback::Listener listener, CallbackLogin login,
                                             LoginSender tx) {
    auto stop = std::make_shared<ListenerStop>();
    stop->listening = listener.stop_handle();
    stop->channel = tx.state();
    // Its own thread: the shared pool's commands never wait behind the listener's peers.
    auto started = runtime::start_detached(
        "browser_login_callback_server",
        [listener = std::make_shared<loopback::Listener>(std::move(listener)), login = std::move(login),
         tx = std::make_shared<LoginSender>(std::move(tx)), stop]() mutable {
            browser_login_callback_server(std::move(*listener), std::move(login), std::move(*tx), stop);
        });
    if (!started) return fail(fmt::format("Не удалось запустить ожидание входа: {}", started.error()));
    return ListenerHandle(stop);
}

}  // namespace corvesta::account
