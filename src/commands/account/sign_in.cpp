/*
 * Signs a user in by password, renews a session and signs out, each time by posting JSON to the
 * backend. Refusals meant for the user come back as a LoginResult value, while transport failures
 * and broken session answers fail the command itself. Sign-out is the exception: once its
 * arguments are read, it logs a failed request and still answers null. Refresh also updates the
 * shared TokenRegistry, registering the old token as in flight before the request and linking it
 * to the new one before that registration ends.
 */
#include "commands/account/sign_in.hpp"

#include <fmt/format.h>

#include "commands/account/device_identity.hpp"
#include "commands/account/yggdrasil.hpp"
#include "commands/game/failure_report.hpp"
#include "commands/session/state_records.hpp"
#include "commands/session/token_registry.hpp"
#include "core/app_config.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::account {

namespace {

bool blank(std::string_view s) {
    return text::trim_white_space(s).empty();
}

// A 200 whose answer lacks a token is no session, whatever else it says.
Result<YggdrasilAuthResponse> read_session_answer(std::string_view body, bool need_client_token) {
    auto a = read_auth_response(body);
    if (!a) return fail(fmt::format("Битая сессия: {}", a.error()));
    // An empty token is refused like a missing one, so code after this check may dereference
    // access_token.
    if (!a->access_token || a->access_token->empty()) return fail("Битая сессия: в ответе нет accessToken");
    // Password sign-in asks for the client token as well; refresh passes false and accepts an
    // answer without it.
    if (need_client_token && (!a->client_token || a->client_token->empty()))
        return fail("Битая сессия: в ответе нет clientToken");
    return a;
}

// The authenticate request body: keys of every object in ascending byte order.
struct LoginFields {
    std::string login, password;
    std::optional<std::string> totp_code, captcha_token;
};

Result<LoginResult> login_with_password(AppState& state, const LoginFields& f) {
    // The two checks differ on purpose of input: a login of blanks is refused, but a password of
    // blanks is sent as typed, since only an empty one is rejected.
    if (blank(f.login) || f.password.empty()) return LoginError{"Пустой логин или пароль"};
    std::string client_token = CV_TRY(sign_in_client_token());
    // Built from the same client token that goes into the body below, so both parts of the request
    // agree on it.
    json launcher = CV_TRY(sign_in_launcher_block(state, client_token));
    launcher["captchaToken"] = opt_text_json(f.captcha_token);
    launcher["totpCode"] = opt_text_json(f.totp_code);
    json body = {
        {"agent", {{"name", "Minecraft"}, {"version", 1}}},
        {"clientToken", client_token},
        {"launcher", std::move(launcher)},
        {"password", f.password},
        {"requestUser", true},
        {"username", f.login},
    };
    auto ex = post_json(yggdrasil_client(state),
                        backend_url_as_is("/api/v1/yggdrasil/authserver/authenticate"), jsonx::compact(body));
    if (!ex) return fail(exchange_error_text(ex.error()));
    switch (ex->status) {
        case 200: {
            // A 200 with a missing token leaves here as a failed command, not as a LoginError.
            auto a = CV_TRY(read_session_answer(ex->body, true));
            return session_from_auth_response(a);
        }
        case 400:
        case 401:
        case 403:
            // These three statuses share one path: the body, not the status, decides which
            // LoginResult the caller gets.
            return login_result_for_refusal(ex->body);
        default:
            // Any other status, 500 for example, is still a LoginError value here, whereas
            // refresh_session fails the command for it.
            return LoginError{fmt::format("Сервер ответил HTTP {}", ex->status)};
    }
}

Result<ojson> auth_login(const Args& a, CommandContext& ctx) {
    LoginFields f{CV_TRY(a.text("login")), CV_TRY(a.text("password")), CV_TRY(a.opt_text("totpCode")),
                  CV_TRY(a.opt_text("captchaToken"))};
    return login_result_json(CV_TRY(login_with_password(ctx.state, f)));
}

}  // namespace

std::string refresh_rejection_message(std::string_view body) {
    // An unreadable body, or one with another cause, falls through to the general expiry text.
    auto eb = read_error_body(body);
    if (eb && eb->cause == "EmailNotVerified") return "Почта аккаунта больше не подтверждена — войди заново";
    return "Сессия истекла";
}

json refresh_rejection_report(long status, std::string_view body,
                              const std::optional<std::string>& username) {
    auto eb = read_error_body(body);
    // With an unreadable body the defaults stand, so the report is still built, with the code
    // REFRESH_REJECTED and an empty reason.
    YggdrasilErrorBody e = eb ? *eb : YggdrasilErrorBody{};
    // The longer message wins over the short error name. A 403 with only error "Forbidden" gives
    // the text "HTTP 403: Forbidden".
    std::string reason = e.error_message ? *e.error_message : e.error ? *e.error : std::string();
    json claimed = nullptr;
    // A missing or blank name stays null, so the report does not claim an empty user name.
    if (username && !blank(*username)) claimed = *username;
    return {
        {"stage", "AUTH"},
        {"code", e.cause == "EmailNotVerified" ? "EMAIL_NOT_VERIFIED" : "REFRESH_REJECTED"},
        {"phase", nullptr},
        {"message", fmt::format("HTTP {}: {}", status, reason)},
        {"detail", nullptr},
        {"serverSlug", nullptr},
        {"claimedUsername", claimed},
        {"launcherVersion", kAppVersion},
        {"os", "linux"},
    };
}

namespace {

// A rejected refresh is reported in the background, without a token.
void report_refresh_rejection(AppState& st, long status, std::string_view body,
                              const std::optional<std::string>& username) {
    // The JSON goes through the failure-report reader first, and nothing is sent if that reader
    // does not accept it.
    auto report = game::read_failure_report(refresh_rejection_report(status, body, username));
    if (report) game::spawn_failure_report(st, std::move(*report), std::nullopt);
}

}  // namespace

Result<ojson> refresh_session(const Args& a, CommandContext& ctx) {
    std::string access = CV_TRY(a.text("accessToken"));
    std::string client = CV_TRY(a.text("clientToken"));
    auto username = CV_TRY(a.opt_text("username"));
    // Checked before the registry is touched, so a blank token is never registered as in flight.
    if (blank(access) || blank(client)) return login_result_json(LoginError{"Пустые токены"});

    json body = {{"accessToken", access}, {"clientToken", client}, {"requestUser", true}};
    std::string url = backend_url_as_is("/api/v1/yggdrasil/authserver/refresh");
    http::Client c = yggdrasil_client(ctx.state);
    auto& registry = ctx.state.get<session::TokenRegistry>();
    // The registration ends on every way out, also when the task is abandoned mid-request.
    session::RefreshInFlight in_flight(registry, access);

    auto ex = post_json(c, url, jsonx::compact(body));
    if (!ex) return fail(exchange_error_text(ex.error()));
    if (ex->status == 200) {
        auto answer = CV_TRY(read_session_answer(ex->body, false));
        LoginSuccess s = session_from_auth_response(answer);
        // Recorded before the in-flight registration ends, so a waiter sees one or the other.
        registry.record_token_alias(access, *answer.access_token);
        return login_result_json(s);
    }
    if (ex->status == 401 || ex->status == 403) {
        auto eb = read_error_body(ex->body);
        // A 401 or 403 counts as a rejected session only when its body names an error. One with an
        // HTML page, say, drops to the failure at the end, so the user is not told that the
        // session has expired.
        if (eb && eb->error && !blank(*eb->error)) {
            std::string message = refresh_rejection_message(ex->body);
            log_both(fmt::format("[auth] обмен токена отвергнут: HTTP {}: {}", ex->status, message));
            report_refresh_rejection(ctx.state, ex->status, ex->body, username);
            return login_result_json(LoginError{message});
        }
    }
    return fail(fmt::format("Сервер авторизации недоступен: HTTP {}", ex->status));
}

namespace {

// Answers null whether or not the server confirmed the sign-out, so its result says nothing about
// the token's state on the server. Only an argument that cannot be read fails the command.
Result<json> invalidate_session(const Args& a, CommandContext& ctx) {
    std::string access = CV_TRY(a.text("accessToken"));
    std::string client = CV_TRY(a.text("clientToken"));
    // Without an access token there is nothing to invalidate, so no request is made; a blank
    // client token does not stop it.
    if (blank(access)) return nullptr;
    json body = {{"accessToken", access}, {"clientToken", client}};
    // The ten-second total limit bounds how long a silent server can hold up signing out.
    auto ex = post_json(yggdrasil_client_with_total(ctx.state, std::chrono::seconds(10)),
                        backend_url_as_is("/api/v1/yggdrasil/authserver/invalidate"), jsonx::compact(body));
    if (!ex)
        log_both(fmt::format("[auth] выход на сервере не отправлен: {}", ex.error().text));
    else if (ex->status < 200 || ex->status > 299)
        log_both(
            fmt::format("[auth] выход на сервере не подтверждён: HTTP {}", http::status_text(ex->status)));
    return nullptr;
}

}  // namespace

}  // namespace corvesta::account

CV_COMMAND_FAMILY(sign_in) {
    using namespace corvesta::account;
    t.add("auth_login", CommandMode::Task, account::auth_login);
    t.add("refresh_session", CommandMode::Task, account::refresh_session);
    t.add("invalidate_session", CommandMode::Task, account::invalidate_session);
}
