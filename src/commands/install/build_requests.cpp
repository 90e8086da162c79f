#include "commands/install/build_requests.hpp"

#include <thread>

#include <fmt/format.h>

#include "commands/install/progress.hpp"
#include "commands/session/token_access.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace corvesta::install {

std::string url_escape_component(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string error_chain_text(const std::vector<std::string>& chain) {
    if (chain.empty()) return {};
    std::string out = chain.front();
    std::string last = chain.front();
    for (size_t i = 1; i < chain.size() && i <= 6; ++i) {
        const std::string& c = chain[i];
        if (c.empty() || c == last) continue;
        out += " ← ";
        out += c;
        last = c;
    }
    return out;
}

namespace {

// The detail of a refused answer (the first useful member of a JSON object, else the body).
std::string failure_detail(std::string_view body) {
    if (auto v = jsonx::parse_lenient(body); v && v->is_object()) {
        for (const char* key : {"detail", "errorMessage", "message", "title", "error"}) {
            auto it = v->find(key);
            if (it == v->end() || !it->is_string()) continue;
            std::string_view t = text::trim_white_space(it->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        }
    }
    std::string collapsed = text::collapse_white_space(body);
    if (collapsed.empty()) return "сервер не вернул деталей";
    return text::cut_chars(collapsed, 200);
}

}  // namespace

LaunchError stage_failure_text(std::string_view stage, long status, std::string_view body) {
    std::string detail = failure_detail(body);
    log_both(fmt::format("[launch] отказ стадии «{}»: HTTP {}: {}", stage, status, detail));
    using R = LaunchError::Refusal;
    return LaunchError::refused(fmt::format("Стадия {}: {}", stage, detail), status,
                                status == 401 || status == 403 ? R::AuthExpired : R::None);
}

namespace {

// Whether an address means one host to every reader: no "\", no control character and no user
// info (which the transport would also turn into credentials of its own), and both our URL reader
// and the transport's take it.
bool unambiguous_address(std::string_view address) {
    for (unsigned char c : address)
        if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    auto ours = url::parse(address);
    auto theirs = http::request_target(address);
    return ours && theirs && ours->username.empty() && ours->password.empty() && !theirs->user_info;
}

// Whether the request may carry the bearer token: an unambiguous address with the same scheme,
// host and port as the backend, as both URL readers see them.
bool same_origin_as_backend(std::string_view address) {
    if (!unambiguous_address(address)) return false;
    auto ours = url::parse(address);
    auto theirs = http::request_target(address);
    auto backend = http::request_target(backend_base_url());
    if (!ours || !theirs || !backend) return false;
    // Both readers must name the backend's host: ours decides what the address means, the
    // transport's decides where the bytes go.
    const long our_port = ours->port.value_or(url::default_port(ours->scheme).value_or(0));
    return theirs->scheme == backend->scheme && theirs->host == backend->host &&
           theirs->port == backend->port && ours->scheme == backend->scheme &&
           text::ascii_iequal(ours->host, backend->host) && our_port == backend->port;
}

std::string kind_phrase(http::ErrorKind k) {
    switch (k) {
        case http::ErrorKind::Connect:
            return "не удалось подключиться";
        case http::ErrorKind::Timeout:
            return "время ожидания истекло";
        case http::ErrorKind::Tls:
            return "ошибка TLS";
        case http::ErrorKind::Dns:
            return "имя сервера не разрешилось";
        default:
            return "ошибка обмена с сервером";
    }
}

}  // namespace

std::vector<std::string> transport_chain(const http::Error& e) {
    return {kind_phrase(e.kind), e.text};
}

namespace {

// One transport failure of a request, as the retry rules see it.
struct TransportFailure {
    std::vector<std::string> chain;
    bool retryable = true;
    http::ErrorKind kind = http::ErrorKind::Other;
};

// `read_body_cancellable`: sends the request and reads the whole body, testing the cancel
// scope once the head arrived and after each chunk. Cancelled is answered as nullopt error.
std::expected<BodyAnswer, std::optional<TransportFailure>> read_body_cancellable(const http::Client& client,
                                                                                 http::Request req,
                                                                                 const CancelScope& cancel) {
    // An address the transport cannot even form is a request-building fault: never retried. So is
    // one that the transport may read as another host than we do, or that would make it send
    // credentials of its own.
    if (auto parsed = url::parse(req.url);
        !parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !unambiguous_address(req.url))
        return std::unexpected(TransportFailure{{"неверный адрес запроса", req.url}, false});
    runtime::CancelToken token;
    bool cancelled = false, too_big = false;
    std::string body;
    req.cancel = &token;
    req.on_headers = [&](long, const http::Headers&) {
        if (cancel.cancelled()) cancelled = true;
        return !cancelled;
    };
    req.on_body = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxBodyBytes) {
            too_big = true;
            return false;
        }
        body.append(chunk);
        if (cancel.cancelled()) cancelled = true;
        return !cancelled;
    };
    // The cancel watch: a cancel already in force wins over an answer that is ready.
    auto watch = runtime::Ticker::start("cancel-watch", std::chrono::milliseconds(250), [&cancel, token] {
                     if (cancel.cancelled()) token.cancel();
                     return true;
                 }).value_or(runtime::Ticker());
    auto resp = client.send(req);
    watch.stop();
    if (cancelled || token.cancelled() || cancel.cancelled()) return std::unexpected(std::nullopt);
    if (too_big)
        return std::unexpected(TransportFailure{
            {"ответ сервера слишком велик", fmt::format("больше {} байт", kMaxBodyBytes)}, false});
    if (!resp) {
        const http::Error& e = resp.error();
        if (e.kind == http::ErrorKind::Cancelled) return std::unexpected(std::nullopt);
        return std::unexpected(TransportFailure{transport_chain(e), true, e.kind});
    }
    return BodyAnswer{resp->status, lossy_utf8(body)};
}

}  // namespace

// `await_cancel_or_token_change`: the cancel is looked at before every look at the token chain,
// so a cancel in force wins over a token that was replaced in the same instant.
TokenWait await_cancel_or_token_change(CommandContext& ctx, const CancelScope& cancel,
                                       std::string_view bearer, const std::string& used) {
    auto newer =
        session::await_token_replacement(ctx.state, bearer, used, [&cancel] { return cancel.cancelled(); });
    if (cancel.cancelled()) return TokenWait::Cancelled;
    return newer ? TokenWait::Newer : TokenWait::None;
}

LaunchExpected<BodyAnswer> authed_get_body(CommandContext& ctx, const http::Client& client,
                                           const std::string& url, std::string_view bearer,
                                           std::string_view stage, int attempts, const CancelScope& cancel) {
    log_both(fmt::format("[launch] {}: GET {}", stage, url));
    http::ClientOptions opts = client.options();
    opts.timeouts.total = std::chrono::seconds(300);
    http::Client timed(opts);
    const bool send_token = same_origin_as_backend(url);
    for (;;) {  // one series of attempts; a token change starts a new one
        std::chrono::milliseconds pause =
            ctx.state.get<NetworkSeams>().retry_pause.value_or(std::chrono::milliseconds(800));
        bool restart = false;
        for (int attempt = 1; attempt <= attempts && !restart; ++attempt) {
            if (cancel.cancelled()) return launch_fail(LaunchError::cancelled());
            std::string token = session::resolve_current_token(ctx.state, bearer);
            http::Request req;
            req.url = url;
            if (send_token) req.headers.emplace_back("Authorization", "Bearer " + token);
            auto answer = read_body_cancellable(timed, std::move(req), cancel);
            if (answer || !answer.error() || attempt == attempts || !answer.error()->retryable)
                progress_retry_done(ctx.state);
            if (!answer) {
                if (!answer.error()) return launch_fail(LaunchError::cancelled());
                const TransportFailure& f = *answer.error();
                std::string chain = error_chain_text(f.chain);
                if (attempt < attempts && f.retryable) {
                    log_both(fmt::format("[launch] {}: попытка {}/{} сорвалась ({}) — повтор через {} мс",
                                         stage, attempt, attempts, chain, pause.count()));
                    // The player sees the retry while it waits and runs, not a stage that stands still.
                    progress_retry(ctx.state, {attempt + 1, attempts, f.chain.front()});
                    std::this_thread::sleep_for(pause);
                    pause = std::min(pause * 3, std::chrono::milliseconds(8000));
                    continue;
                }
                log_both(fmt::format("[launch] {}: связь не далась: {}: {}", stage, url, chain));
                progress_request_failed(ctx.state, http::failure_key(f.kind));
                return launch_fail(LaunchError::network(fmt::format("{} ({}): {}", stage, url, chain)));
            }
            if (answer->status == 401) {
                switch (await_cancel_or_token_change(ctx, cancel, bearer, token)) {
                    case TokenWait::Cancelled:
                        return launch_fail(LaunchError::cancelled());
                    case TokenWait::Newer:
                        log_both(fmt::format(
                            "[launch] {}: токен сменился посреди запроса — повтор с действующим", stage));
                        restart = true;
                        continue;
                    case TokenWait::None:
                        break;
                }
            }
            if (answer->status < 200 || answer->status > 299) {
                log_both(fmt::format("[launch] {}: HTTP {}, body[..300]: {}", stage, answer->status,
                                     text::first_chars(answer->body, 300)));
                return launch_fail(stage_failure_text(stage, answer->status, answer->body));
            }
            log_both(
                fmt::format("[launch] {}: HTTP {}, {} байт", stage, answer->status, answer->body.size()));
            return std::move(*answer);
        }
        if (!restart) break;
    }
    // Not reached: the last attempt always answers.
    return launch_fail(LaunchError::network(fmt::format("{} ({}): нет попыток", stage, url)));
}

LaunchError parse_failure(std::string_view stage, const std::string& url, long status,
                          std::string_view reader_error, std::string_view body) {
    std::string head(text::first_chars(body, 300));
    log_both(fmt::format("[launch] {}: разбор ответа не удался url={} err={} body[..300]: {}", stage, url,
                         reader_error, head));
    return LaunchError::network(
        fmt::format("json parse ({}, {}, HTTP {}): {}; body: {}", stage, url, status, reader_error, head));
}

}  // namespace corvesta::install
