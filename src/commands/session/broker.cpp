#include "commands/session/broker.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "commands/session/state_records.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "core/repeated_lines.hpp"
#include "core/startup_options.hpp"
#include "platform/crypto.hpp"
#include "platform/json_record.hpp"
#include "platform/net/loopback.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::session {

using namespace std::chrono_literals;
using text::trim_white_space;

namespace {

constexpr auto kReadWait = 5s;
constexpr auto kActionWait = 5s;
constexpr auto kWriteWait = 5s;
// No connection may hold its task longer than this, whatever the peer does.
constexpr auto kConnectionDeadline = 30s;
constexpr size_t kMaxActionBody = 1024;
constexpr int64_t kRenewWhenLeft = 149;
constexpr auto kMaxLifetime = 900s;
constexpr auto kMaxBackoff = 300s;

const BrokerClock& real_clock() {
    static const BrokerClock c;
    return c;
}

}  // namespace

// One broker's listener and what its connections share.
struct BrokerCore {
    std::string secret;
    uint16_t port = 0;
    loopback::StopHandle listening;
    std::shared_ptr<BrokerTokenState> state;
    http::Client client;
    std::shared_ptr<const BrokerClock> clock;
    std::shared_ptr<GameActionHook::Slot> actions;
    // Every token the game gets from here is masked in what the launcher shows of the game (the
    // game's own list) and in what it sends or keeps without a game at hand (the process's).
    std::shared_ptr<HandedSecrets> handed = std::make_shared<HandedSecrets>();
    std::shared_ptr<HandedSecrets> handed_by_process;
    void hand_out(std::string_view value) const {
        handed->add(value);
        if (handed_by_process) handed_by_process->add(value);
    }
    // The game this broker serves, once spawned (0 before): its connections, and those of the
    // processes below it (java run by a wrapper that stays), keep a place whatever crowd of the
    // player's own programs fills the rest.
    std::atomic<int32_t> game_pid{0};
    std::filesystem::path proc = "/proc";  // where the process table is read

    BrokerCore(http::Client c) : client(std::move(c)) {}
    const BrokerClock& clk() const { return clock ? *clock : real_clock(); }
    // A stopped broker keeps no token: it goes at once, or, while a request holds the token
    // state (a renewal may take its time), when that request ends.
    void stop() const {
        listening.stop();
        std::unique_lock lk(state->m, std::try_to_lock);
        if (lk.owns_lock()) forget_tokens();
    }
    bool stopped() const { return listening.stopped(); }
    // With the token state held.
    void forget_tokens() const {
        crypto::wipe(state->access_token);
        crypto::wipe(state->client_token);
        state->access_token.clear();
        state->client_token.clear();
    }
};

namespace {

using Deadline = loopback::Deadline;
using loopback::End;

// ---------------------------------------------------------------------------------------------
// Text helpers of the request.

std::vector<std::string_view> text_lines(std::string_view t) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < t.size()) out.push_back(t.substr(start));
            break;
        }
        out.push_back(t.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

bool same_secret(std::string_view given, std::string_view secret) {
    return crypto::equal_constant_time(given, secret);
}

bool authorised(std::string_view text, std::string_view secret) {
    for (std::string_view raw : text_lines(text)) {
        std::string_view line = trim_white_space(raw);
        if (line.size() > 512) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!text::ascii_iequal(trim_white_space(line.substr(0, colon)), "x-broker-secret")) continue;
        if (same_secret(trim_white_space(line.substr(colon + 1)), secret)) return true;
    }
    return false;
}

// "+12" and "12" are numbers; nothing else.
std::optional<uint64_t> decimal(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

std::optional<uint64_t> content_length(std::string_view header_text) {
    for (std::string_view raw : text_lines(header_text)) {
        std::string_view line = trim_white_space(raw);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!text::ascii_iequal(trim_white_space(line.substr(0, colon)), "content-length")) continue;
        return decimal(trim_white_space(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::string_view token_reason(int status) {
    return status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Not Found";
}

std::string_view action_reason(int status) {
    return status == 200 ? "OK" : status == 400 ? "Bad Request" : "Error";
}

json broker_bad_request() {
    return {{"code", "bad_request"}, {"ok", false}, {"v", 1}};
}

// ---------------------------------------------------------------------------------------------
// HTTP exchanges of the broker (mint and renewal).

struct Answer {
    long status = 0;  // 0: no response headers
    std::string body;
    std::optional<std::string> error;  // transport failure, before or after the headers
};

Answer exchange(const http::Client& client, http::Request req) {
    Answer a;
    req.on_headers = [&](long status, const http::Headers&) {
        a.status = status;
        return true;
    };
    auto r = client.send(req);
    if (!r) {
        a.error = r.error().text;
        return a;
    }
    a.status = r->status;
    a.body = lossy_utf8(r->body);
    return a;
}

http::Client with_total(const http::Client& c, std::chrono::milliseconds total) {
    http::ClientOptions o = c.options();
    o.timeouts.total = total;
    return http::Client(std::move(o));
}

struct MintResp {
    std::string access_token, client_token;
    uint64_t expires_in_sec = 0;
};

Result<MintResp> read_mint_resp(std::string_view text) {
    json v = CV_TRY(jsonx::parse_strict(text));
    MintResp m;
    jsonx::Record f("struct MintResp", {.array_at_least = 3, .long_array_as_short = true});
    f.req("accessToken", m.access_token)
        .req("clientToken", m.client_token)
        .req("expiresInSec", m.expires_in_sec);
    CV_TRY_VOID(f.read(v));
    return m;
}

std::expected<MintResp, MintError> mint(const std::string& access_token, std::string_view slug,
                                        const http::Client& client, const runtime::CancelToken* cancel) {
    http::Request req;
    req.method = "POST";
    req.url = yggdrasil_api_root() + "/sessionserver/mint?profileSlug=" + escape_slug(slug);
    req.headers = {{"Authorization", "Bearer " + access_token}};
    req.cancel = cancel;
    http::Client c = with_total(client, 30s);
    auto failed = [](std::string text) {
        return std::unexpected(MintError{MintError::Kind::Failed, 0, std::move(text)});
    };
    bool retried = false;
    for (;;) {
        Answer a = exchange(c, req);
        if (a.status == 0) {
            if (retried || (cancel && cancel->cancelled()))
                return failed(fmt::format("mint запрос: {}", *a.error));
            log_both(fmt::format("[launch] mint повтор после сбоя запроса: {}", *a.error));
        } else if (a.status >= 500 && a.status <= 599) {
            if (retried) return failed(fmt::format("mint HTTP {}", http::status_text(a.status)));
            log_both(fmt::format("[launch] mint повтор после HTTP {}", http::status_text(a.status)));
        } else if (a.status == 401 || a.status == 403) {
            return std::unexpected(MintError{MintError::Kind::Rejected, a.status,
                                             fmt::format("mint HTTP {}", http::status_text(a.status))});
        } else if (a.status < 200 || a.status > 299) {
            return failed(fmt::format("mint HTTP {}", http::status_text(a.status)));
        } else {
            if (a.error) return failed(fmt::format("mint JSON: {}", *a.error));
            auto m = read_mint_resp(a.body);
            if (!m) return failed(fmt::format("mint JSON: {}", m.error()));
            return *m;
        }
        retried = true;
        if (cancel ? cancel->sleep_for(1s) : (std::this_thread::sleep_for(1s), false))
            return failed("mint запрос: отменено");
    }
}

// ---------------------------------------------------------------------------------------------
// Token route.

Status renew(BrokerCore& core, BrokerTokenState& s) {
    http::Request req;
    req.method = "POST";
    req.url = yggdrasil_api_root() + "/authserver/refresh";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = jsonx::compact(json{{"accessToken", s.access_token}, {"clientToken", s.client_token}});
    Answer a = exchange(with_total(core.client, 10s), req);
    if (a.status == 0) return fail(fmt::format("refresh запрос: {}", *a.error));
    if (a.status < 200 || a.status > 299)
        return fail(fmt::format("refresh HTTP {}", http::status_text(a.status)));
    if (a.error) return fail(fmt::format("refresh JSON: {}", *a.error));
    auto read = [&]() -> Result<std::pair<std::string, std::string>> {
        json v = CV_TRY(jsonx::parse_strict(a.body));
        std::pair<std::string, std::string> tokens;
        jsonx::Record f("struct RefreshResp");
        f.req("accessToken", tokens.first).req("clientToken", tokens.second);
        CV_TRY_VOID(f.read(v));
        return tokens;
    };
    auto pair = read();
    if (!pair) return fail(fmt::format("refresh JSON: {}", pair.error()));
    const BrokerClock& clk = core.clk();
    // Known as a secret before the game can have it.
    core.hand_out(pair->first);
    s.access_token = std::move(pair->first);
    s.client_token = std::move(pair->second);
    s.expires_mono = clk.mono_now() + kMaxLifetime;
    s.expires_wall = clk.wall_now() + kMaxLifetime;
    s.stale = false;
    s.backoff = 20s;
    s.next_refresh_at = clk.mono_now();
    return {};
}

void after_failed_renewal(const BrokerClock& clk, BrokerTokenState& s) {
    s.stale = true;
    auto since = clk.wall_now().time_since_epoch();
    int64_t p = 100;
    if (since.count() >= 0) {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
        p = 75 + nanos % 51;
    }
    auto wait = std::chrono::seconds(std::max<int64_t>(1, s.backoff.count() * p / 100));
    s.next_refresh_at = clk.mono_now() + wait;
    s.backoff = std::min<std::chrono::seconds>(s.backoff * 2, kMaxBackoff);
}

int64_t broker_token_seconds_left(const BrokerTokenState& s, const BrokerClock& clock);
std::string broker_response(int status, std::string_view reason, std::string_view body);
GameActionDecision decide_game_action(const GameActionHook::Slot& slot, const GameActionRequest& r);
void signal_game_ready(const GameActionHook::Slot& slot, uint16_t launch_tag);

std::string token_answer(BrokerCore& core) {
    BrokerTokenState& s = *core.state;
    std::lock_guard lk(s.m);
    const BrokerClock& clk = core.clk();
    int64_t left = broker_token_seconds_left(s, clk);
    if (left <= kRenewWhenLeft && clk.mono_now() >= s.next_refresh_at) {
        if (auto r = renew(core, s); !r) {
            after_failed_renewal(clk, s);
            eprintln(fmt::format("[session_broker] refresh не удался, отдаём текущий токен: {}", r.error()));
        }
    }
    json body = {{"accessToken", s.access_token},
                 {"expiresInSec", std::max<int64_t>(0, broker_token_seconds_left(s, clk))},
                 {"stale", s.stale}};
    return jsonx::compact(body);
}

// ---------------------------------------------------------------------------------------------
// Action route.

std::string debug_reason(const std::optional<std::string>& r) {
    return r ? fmt::format("Some({})", json(*r).dump()) : std::string("None");
}

// The failure text of an answer that did not go out; none when a stop cut it off.
std::optional<std::string> write_failure(const loopback::Outcome& w) {
    if (w.ok() || w.end == End::Stopped) return std::nullopt;
    return fmt::format("write: {}",
                       w.end == End::Failed ? os_error_text(w.err) : "ответ не ушёл за отведённое время");
}

std::optional<std::string> action_route(BrokerCore& core, loopback::Connection& conn, std::string collected,
                                        Deadline conn_deadline) {
    Deadline d = std::min(runtime::Clock::now() + kActionWait, conn_deadline);
    auto head_ended = [](std::string_view b) { return b.find("\r\n\r\n") != std::string_view::npos; };
    std::optional<std::string> body;
    loopback::Outcome r = conn.read_until(collected, head_ended, loopback::kMaxHead, d);
    if (r.ok()) {
        size_t end = collected.find("\r\n\r\n") + 4;
        auto len = content_length(lossy_utf8(std::string_view(collected).substr(0, end)));
        if (len && *len <= kMaxActionBody) {
            r = conn.read_to(collected, end + *len, d);
            if (r.ok()) body = collected.substr(end, *len);
        }
    }
    if (r.end == End::Stopped) return std::nullopt;  // the broker ended meanwhile
    GameActionDecision decision;
    if (body) {
        decision = decide_game_action(*core.actions, {core.port, *body, core.clk().mono_now()});
    } else {
        decision.status = 400;
        decision.answer = broker_bad_request();
    }
    std::string answer = jsonx::compact(decision.answer);
    if (decision.accepted) {
        const auto& acc = *decision.accepted;
        log_both(fmt::format("[game-action] просьба игры: {} {} ({})", acc.action, acc.when,
                             debug_reason(acc.reason)));
        if (acc.notify) acc.notify();
    } else {
        log_both(fmt::format("[game-action] просьба игры → {} {}", decision.status, answer));
    }
    std::string out = broker_response(decision.status, action_reason(decision.status), answer);
    if (auto w = conn.write_all(out, std::min(runtime::Clock::now() + kWriteWait, conn_deadline)); !w.ok())
        return write_failure(w);
    // Let the game finish sending before the close, so it reads the answer instead of a reset.
    conn.finish(500ms, 8 * 1024);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// One connection.

// A token, ready, 401 or 404 answer.
std::optional<std::string> write_broker_response(loopback::Connection& conn, int status,
                                                 std::string_view body, Deadline conn_deadline) {
    return write_failure(conn.write_all(broker_response(status, token_reason(status), body),
                                        std::min(runtime::Clock::now() + kWriteWait, conn_deadline)));
}

// "GET /token" with nothing after the path but a query or the protocol.
bool is_token_line(std::string_view line) {
    constexpr std::string_view kLine = "GET /token";
    if (!line.starts_with(kLine)) return false;
    std::string_view rest = line.substr(kLine.size());
    return rest.empty() || rest.front() == ' ' || rest.front() == '?';
}

bool is_ready_line(std::string_view line) {
    return line == "POST /game/ready" || line.starts_with("POST /game/ready ");
}

// The request line: the text up to the first LF, without a CR just before it.
std::string request_line_of(std::string_view bytes) {
    std::string_view line = bytes;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return lossy_utf8(line);
}

// What a broker connection is waited for: the head, to its blank line, the first 8192 bytes
// or the read wait; for the ready route also the body its head declares (at most the action
// limit, within a wait of its own), so the answer and the close never cut off a client that is
// still writing. All of it is gathered before any thread is given to the connection, and the
// secret is looked at as soon as it is in.
loopback::Gather broker_gather() {
    Deadline head_until = runtime::Clock::now() + kReadWait;
    std::optional<Deadline> body_until;
    return [head_until, body_until](std::string_view b) mutable -> std::optional<loopback::Await> {
        auto end = loopback::header_end(b);
        if (!end) return loopback::Await{loopback::kMaxHead, head_until};
        if (!is_ready_line(request_line_of(b))) return std::nullopt;
        auto len = content_length(lossy_utf8(b.substr(0, *end)));
        if (!len) return std::nullopt;
        size_t want = *end + static_cast<size_t>(std::min<uint64_t>(*len, kMaxActionBody));
        if (b.size() >= want) return std::nullopt;
        if (!body_until) body_until = runtime::Clock::now() + kReadWait;
        return loopback::Await{want, *body_until};
    };
}

std::optional<std::string> handle_broker_connection(BrokerCore& core, loopback::Gathered& req) {
    Deadline conn_deadline = req.accepted + kConnectionDeadline;
    loopback::Connection& conn = req.conn;
    // Only a read error or nothing at all in time is a failure; a head that stopped short is
    // routed as far as it came.
    const loopback::Outcome& head = req.read;
    if (head.end == End::Failed) return fmt::format("read: {}", os_error_text(head.err));
    if (head.end == End::TimedOut && req.bytes.empty()) return "read: запрос не пришёл за отведённое время";
    std::string request_line = request_line_of(req.bytes);

    enum class Route { Token, Ready, Action, None } route = Route::None;
    if (is_token_line(request_line))
        route = Route::Token;
    else if (is_ready_line(request_line))
        route = Route::Ready;
    else if (request_line == "POST /game/action" || request_line.starts_with("POST /game/action "))
        route = Route::Action;

    auto answer = [&](int status, std::string_view body) {
        return write_broker_response(conn, status, body, conn_deadline);
    };
    if (route == Route::None || core.stopped()) return answer(404, "{}");
    if (!authorised(lossy_utf8(req.bytes), core.secret)) return answer(401, "{}");
    switch (route) {
        case Route::Token: {
            std::string body = token_answer(core);
            if (core.stopped()) {
                std::lock_guard lk(core.state->m);
                core.forget_tokens();
                return answer(404, "{}");
            }
            return answer(200, body);
        }
        case Route::Ready:
            signal_game_ready(*core.actions, core.port);
            return answer(200, "{}");
        case Route::Action:
            // Only the game, which knows the secret, gets this far: the rest of its request
            // is read on the broker's own worker.
            return action_route(core, conn, std::move(req.bytes), conn_deadline);
        case Route::None:
            break;
    }
    return std::nullopt;
}

// Connections held at once of the player's own programs, and apart from them of other users'; a
// new one past its limit is turned away, and the game's own are told apart and kept.
constexpr size_t kMaxBrokerConnections = 512;
constexpr size_t kMaxOtherUsersConnections = 256;
// Token renewals may wait on the account service; a second worker keeps the rest answering.
constexpr size_t kBrokerWorkers = 2;

void session_broker_accept_loop(const std::shared_ptr<BrokerCore>& core, loopback::Listener& listener) {
    // Local peers cause these lines at any rate: each goes out at most once a second, with a count.
    RepeatedLines peer_lines(eprintln);
    loopback::Serving how;
    how.max_connections = kMaxBrokerConnections;
    how.max_others = kMaxOtherUsersConnections;
    how.workers = kBrokerWorkers;
    how.gather = broker_gather;
    how.favoured_sockets = [&core] {
        return loopback::process_tree_sockets(core->game_pid.load(), core->proc);
    };
    how.on_request = [&core, &peer_lines](loopback::Gathered& req) {
        if (auto err = handle_broker_connection(*core, req))
            peer_lines.write(fmt::format("[session_broker] conn: {}", *err));
        return true;
    };
    how.on_accept_failure = [&peer_lines](const std::string& err) {
        peer_lines.write(fmt::format("[session_broker] accept: {}", err));
    };
    how.on_refused = [&peer_lines](bool own) {
        peer_lines.write(own ? "[session_broker] conn: соединений слишком много — новое отклонено, "
                               "ждущие сохраняют места"
                             : "[session_broker] conn: соединений других пользователей слишком много — "
                               "новое отклонено");
    };
    listener.serve(how);
    std::lock_guard lk(core->state->m);
    core->forget_tokens();
}

}  // namespace

void FifoMutex::lock() {
    std::unique_lock lk(m_);
    uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
    std::lock_guard lk(m_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
}

void FifoMutex::unlock() {
    {
        std::lock_guard lk(m_);
        ++serving_;
    }
    cv_.notify_all();
}

namespace {

// Whole seconds left before the GAME token expires, the smaller of both clocks' readings.
int64_t broker_token_seconds_left(const BrokerTokenState& s, const BrokerClock& clock) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    int64_t mono = duration_cast<seconds>(s.expires_mono - clock.mono_now()).count();
    int64_t wall = duration_cast<seconds>(s.expires_wall - clock.wall_now()).count();
    return std::min(mono, wall);
}

}  // namespace

std::string escape_slug(std::string_view slug) {
    std::string out;
    for (unsigned char c : slug) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}"
std::string broker_response(int status, std::string_view reason, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, reason, body.size(), body);
}

}  // namespace

void GameActionHook::set_handler(GameActionHandler h) {
    std::lock_guard lk(slot_->m);
    slot_->handler = std::move(h);
}

void GameActionHook::set_ready_handler(GameReadyHandler h) {
    std::lock_guard lk(slot_->m);
    slot_->ready = std::move(h);
}

GameActionDecision GameActionHook::decide(const GameActionRequest& r) const {
    return decide_game_action(*slot_, r);
}

namespace {

GameActionDecision decide_game_action(const GameActionHook::Slot& slot, const GameActionRequest& r) {
    GameActionHandler h;
    {
        std::lock_guard lk(slot.m);
        h = slot.handler;
    }
    if (h) return h(r);
    GameActionDecision d;
    d.answer = {{"code", "stale"}, {"ok", false}, {"v", 1}};
    return d;
}

void signal_game_ready(const GameActionHook::Slot& slot, uint16_t launch_tag) {
    GameReadyHandler h;
    {
        std::lock_guard lk(slot.m);
        h = slot.ready;
    }
    if (h) h(launch_tag);
}

}  // namespace

Expected<SessionBroker, MintError> start_session_broker(AppState& state, const std::string& access_token,
                                                        std::string_view slug, http::Client client,
                                                        BrokerOptions opts) {
    auto failed = [](std::string text) {
        return std::unexpected(MintError{MintError::Kind::Failed, 0, std::move(text)});
    };
    MintResp m = CV_TRY(mint(access_token, slug, client, opts.cancel));

    auto core = std::make_shared<BrokerCore>(std::move(client));
    core->clock = opts.clock;
    const BrokerClock& clk = core->clk();
    auto lifetime = std::chrono::seconds(std::min<uint64_t>(m.expires_in_sec, 900));
    auto st = std::make_shared<BrokerTokenState>();
    st->access_token = m.access_token;
    st->client_token = m.client_token;
    auto mono = clk.mono_now();
    auto wall = clk.wall_now();
    st->expires_mono = mono + lifetime;
    st->expires_wall = wall + lifetime;
    st->next_refresh_at = mono;
    core->state = st;
    auto secret = crypto::new_uuid_simple();
    if (!secret) return failed(secret.error());
    core->secret = std::move(*secret);
    core->actions = state.get<GameActionHook>().slot();
    core->handed_by_process = state.get<HandedSecretsRecord>().list;
    core->hand_out(m.access_token);
    core->hand_out(core->secret);
    core->proc = state.get<MachineFacts>().at("/proc");

    // A deep accept queue: a churn of local connections must not make the game's connect wait.
    auto listener = loopback::Listener::open(1024);
    if (!listener) {
        const auto& e = listener.error();
        bool bind = e.stage == loopback::Listener::OpenFailure::Stage::Bind;
        return failed(std::string(bind ? "bind брокера: " : "local_addr: ") + e.text);
    }
    core->port = listener->port();
    core->listening = listener->stop_handle();
    {
        auto& reg = state.get<SessionBrokers>();
        std::lock_guard lk(reg.m);
        reg.live[core->port] = core;
    }
    // Its own thread: the shared pool's commands and downloads never wait behind its peers. A
    // listener that fails still forgets its tokens, as one that stops does.
    auto started = runtime::start_detached(
        "session-broker",
        [core, listener = std::make_shared<loopback::Listener>(std::move(*listener))] {
            session_broker_accept_loop(core, *listener);
        },
        [core](const std::string&) {
            std::lock_guard lk(core->state->m);
            core->forget_tokens();
        });
    if (!started) {
        stop_session_broker(state, core->port);
        return failed(fmt::format("поток брокера не запустился: {}", started.error()));
    }
    return SessionBroker{core->secret, m.access_token, st, core->port, core->handed};
}

void stop_session_broker(AppState& state, uint16_t port) {
    std::shared_ptr<BrokerCore> core;
    {
        auto& reg = state.get<SessionBrokers>();
        std::lock_guard lk(reg.m);
        auto it = reg.live.find(port);
        if (it == reg.live.end()) return;
        core = std::move(it->second);
        reg.live.erase(it);
    }
    core->stop();
}

void retire_session_brokers(AppState& state, std::optional<uint16_t> keep) {
    std::vector<std::shared_ptr<BrokerCore>> gone;
    {
        auto& reg = state.get<SessionBrokers>();
        std::lock_guard lk(reg.m);
        for (auto it = reg.live.begin(); it != reg.live.end();) {
            if (keep && it->first == *keep) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second));
            it = reg.live.erase(it);
        }
    }
    for (auto& c : gone) c->stop();
}

void note_session_broker_game(AppState& state, uint16_t port, int32_t pid) {
    auto& reg = state.get<SessionBrokers>();
    std::lock_guard lk(reg.m);
    if (auto it = reg.live.find(port); it != reg.live.end()) it->second->game_pid.store(pid);
}

bool session_broker_running(AppState& state, uint16_t port) {
    auto& reg = state.get<SessionBrokers>();
    std::lock_guard lk(reg.m);
    return reg.live.contains(port);
}

}  // namespace corvesta::session
