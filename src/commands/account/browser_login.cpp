/*
 * Runs the sign-in that is confirmed in the web browser. Start opens a loopback listener,
 * registers the login with the backend and parks the receiving end of a channel in the shared
 * slot; wait takes that receiver and blocks until the callback thread sends an outcome, the time
 * limit passes or the login is stopped. The slot holds one login at a time, and its mutex is
 * released before any blocking or stopping, so cancel or a new start can end a running wait.
 */
#include "commands/account/browser_login.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "commands/account/browser_login_callback.hpp"
#include "commands/account/device_identity.hpp"
#include "commands/account/device_identity_key.hpp"
#include "commands/account/device_identity_pem.hpp"
#include "commands/account/state_records.hpp"
#include "commands/account/yggdrasil.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/crypto.hpp"
#include "platform/json_record.hpp"
#include "platform/net/http.hpp"

namespace corvesta::account {

namespace {

// Applies to one browser_login_wait call and does not depend on expiresInSec, which start just
// passes to the interface.
constexpr auto kWaitLimit = std::chrono::seconds(360);

// Stopping only asks the listener to end; dropping the receiver drops any outcome it held.
void drop(std::optional<PendingBrowserLogin> p) {
    // Stopping also closes the channel, which wakes a wait that has already taken the receiver
    // out.
    if (p) p->listener.stop();
}

void cancel_pending(PendingBrowserLoginSlot& slot) {
    std::optional<PendingBrowserLogin> taken;
    {
        // The lock covers just the swap; stopping the listener and destroying the receiver happen
        // after it is released.
        std::lock_guard lk(slot.m);
        taken.swap(slot.login);
    }
    drop(std::move(taken));
}

struct StartResponse {
    std::string request_id, user_code, verification_url;
    uint64_t expires_in_sec = 0;
};

Result<StartResponse> read_start_response(std::string_view body) {
    json v = CV_TRY(jsonx::parse_strict(body));
    StartResponse r;
    jsonx::Record f("StartResponse");
    f.req("requestId", r.request_id)
        .req("userCode", r.user_code)
        .req("verificationUrl", r.verification_url)
        .req("expiresInSec", r.expires_in_sec);
    CV_TRY_VOID(f.read(v));
    return r;
}

std::string start_refusal(long status, std::string_view body) {
    // Tested before the status, so an outdated launcher gets its own message whatever code came
    // with it. Otherwise 429 asks for patience, 400 says the start failed and 503 says the server
    // is unavailable.
    if (body.find("LauncherOutdated") != std::string_view::npos)
        return "Лаунчер устарел — обновите его и попробуйте снова";
    if (status == 429) return "Слишком много попыток входа. Подождите минуту";
    if (status < 500 || status > 599) return "Не удалось начать вход через браузер";
    return "Сервер входа временно недоступен";
}

// A listener on 127.0.0.1 with a port the system chose.
Result<loopback::Listener> open_listener() {
    auto l = loopback::Listener::open(kCallbackAcceptQueue);
    if (l) return std::move(*l);
    bool bind = l.error().stage == loopback::Listener::OpenFailure::Stage::Bind;
    return fail(
        std::string(bind ? "Не удалось открыть локальный порт: " : "Не удалось узнать локальный порт: ") +
        l.error().text);
}

// PKCE S256: base64url without padding of SHA-256 over the verifier's bytes (43 characters).
Result<std::string> code_challenge(std::string_view verifier) {
    auto digest =
        CV_TRY(crypto::sha256({reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()}));
    std::string s = base64_encode(digest);
    // '+' and '/' have meanings of their own in URLs, so the URL alphabet replaces them. The
    // 32-byte digest gives 44 characters with one '=', which the next loop removes.
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

Result<ojson> browser_login_start(const Args&, CommandContext& ctx) {
    auto& slot = ctx.state.get<PendingBrowserLoginSlot>();
    // An earlier login is ended first, even if this start then fails; a wait on it returns as
    // cancelled.
    cancel_pending(slot);

    // Opened before the request because the backend must be told the port as redirectPort.
    loopback::Listener callback_listener = CV_TRY(open_listener());
    uint16_t port = callback_listener.port();

    // Two UUIDs of 36 characters give 72, within the 43 to 128 that PKCE allows, and hyphens are
    // permitted. The backend gets just the challenge now; the verifier goes out later with the
    // code exchange.
    std::string verifier = CV_TRY(crypto::new_uuid_hyphenated()) + CV_TRY(crypto::new_uuid_hyphenated());
    std::string challenge = CV_TRY(code_challenge(verifier));
    // Sent to the backend and kept in CallbackLogin, where a callback carrying a different state
    // is turned away.
    std::string state = CV_TRY(crypto::new_uuid_hyphenated());

    std::string client_token = CV_TRY(sign_in_client_token());
    json launcher = CV_TRY(sign_in_launcher_block(ctx.state, client_token));
    json body = {
        {"clientToken", client_token},
        {"codeChallenge", challenge},
        {"launcher", std::move(launcher)},
        {"redirectPort", port},
        {"state", state},
    };
    auto ex = account::post_json(account::yggdrasil_client(ctx.state),
                                 backend_url_as_is("/api/v1/yggdrasil/authserver/browser-login/start"),
                                 jsonx::compact(body));
    if (!ex) return fail(account::exchange_error_text(ex.error()));
    if (ex->status < 200 || ex->status > 299) {
        log_both(fmt::format("[browser-login] заявка не создана: HTTP {}: {}", http::status_text(ex->status),
                             log_excerpt(ex->body)));
        return fail(start_refusal(ex->status, ex->body));
    }
    // Read before the callback thread starts, so a malformed answer leaves no thread behind.
    auto started = read_start_response(ex->body);
    if (!started) return fail(fmt::format("Битый ответ сервера: {}", started.error()));

    // The sender goes to the callback thread and the receiver to the slot. The channel stores an
    // outcome, so a browser that returns before wait is called loses nothing.
    auto [tx, rx] = login_channel();
    ListenerHandle listener = CV_TRY(start_callback_server(
        std::move(callback_listener),
        CallbackLogin{state, started->request_id, verifier, make_client(ctx.state, ClientKind::Account)},
        std::move(tx)));
    log_both(fmt::format("[browser-login] заявка {} на порту {}, код {}", started->request_id, port,
                         started->user_code));

    std::optional<PendingBrowserLogin> overlapped;
    {
        std::lock_guard lk(slot.m);
        // Another start parked its login while this one ran: it is given up, so no listener runs
        // without a slot entry.
        overlapped.swap(slot.login);
        // Ids start at 1 and grow with each parked login, which lets a wait tell its own login
        // from a later one.
        slot.login = PendingBrowserLogin{++slot.next_id, std::move(rx), listener};
    }
    drop(std::move(overlapped));

    return ojson{{"verificationUrl", started->verification_url},
                 {"userCode", started->user_code},
                 {"expiresInSec", started->expires_in_sec}};
}

Result<ojson> browser_login_wait(const Args&, CommandContext& ctx) {
    auto& slot = ctx.state.get<PendingBrowserLoginSlot>();
    std::optional<LoginReceiver> rx;
    uint64_t id = 0;
    {
        std::lock_guard lk(slot.m);
        if (!slot.login) return fail("Вход через браузер не запускался");
        // The entry stays in the slot while its receiver is out, so a second wait is refused yet
        // cancel can still reach the listener.
        if (!slot.login->receiver) return fail("Ожидание подтверждения уже идёт");
        rx.swap(slot.login->receiver);
        id = slot.login->id;
    }
    // Waits without the lock; holding it would block cancel and start for up to 360 seconds.
    auto [end, value] = rx->wait_for(kWaitLimit);
    // Stands when the channel closes without a value, as after a cancel or a newer start.
    LoginResult outcome = LoginError{"Вход отменён"};
    if (end == WaitEnd::Value) {
        outcome = std::move(*value);
    } else if (end == WaitEnd::TimedOut) {
        outcome =
            LoginError{fmt::format("Не дождались подтверждения. Попробуйте ещё раз. Если сайт не пускает "
                                   "из-за неподтверждённой почты, "
                                   "на {} можно выслать письмо заново или указать другой адрес",
                                   CORVESTA_SITE_LOGIN_PAGE)};
    }
    // Only the login this wait belonged to is given up; a newer one stays.
    std::optional<PendingBrowserLogin> mine;
    {
        std::lock_guard lk(slot.m);
        // If login 1 was replaced by login 2 during the wait, the ids differ and login 2 is left
        // running. Otherwise the entry is removed after a timeout too, so trying again needs a new
        // start.
        if (slot.login && slot.login->id == id) mine.swap(slot.login);
    }
    drop(std::move(mine));
    return login_result_json(outcome);
}

Result<json> browser_login_cancel(const Args&, CommandContext& ctx) {
    // With nothing pending this does nothing and still answers null.
    cancel_pending(ctx.state.get<PendingBrowserLoginSlot>());
    return json(nullptr);
}

}  // namespace

}  // namespace corvesta::account

CV_COMMAND_FAMILY(browser_login) {
    using namespace corvesta::account;
    t.add("browser_login_start", CommandMode::Task, account::browser_login_start);
    t.add("browser_login_wait", CommandMode::Task, account::browser_login_wait);
    // Can run on the command thread because it takes the lock briefly and asks the listener to
    // stop without waiting for it.
    t.add("browser_login_cancel", CommandMode::Sync, account::browser_login_cancel);
}
