/*
 * Turns answers of the account service into a session or a worded refusal for the sign-in
 * commands. A caller makes a client with one of the two factories and sends its request through
 * post_json. By the status that comes back it then hands the body either to read_auth_response and
 * session_from_auth_response, or to login_result_for_refusal. A request that fails on the way
 * yields an ExchangeError, which exchange_error_text puts into words. The functions share no
 * state, and none of them interprets the HTTP status, so choosing the branch is up to the caller.
 */
#include "commands/account/yggdrasil.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/account/device_identity.hpp"
#include "core/backend.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::account {

http::Client yggdrasil_client(AppState& st) {
    return make_client(st, ClientKind::Account);
}

http::Client yggdrasil_client_with_total(AppState& st, std::chrono::milliseconds total) {
    http::ClientOptions o = client_options(st, ClientKind::Account);
    o.timeouts.total = total;
    return http::Client(std::move(o));
}

Result<YggdrasilAuthResponse> read_auth_response(std::string_view text) {
    json v = CV_TRY(jsonx::parse_strict(text));
    YggdrasilAuthResponse out;
    // Reader for the nested object, handed to the outer record below. Neither key is required
    // here, so a profile without an id or a name still reads and leaves that optional empty.
    auto profile = [](const jsonx::Node& n) -> jsonx::RR<YggdrasilProfile> {
        YggdrasilProfile p;
        jsonx::Record r("struct YggdrasilProfile");
        r.opt("id", p.id).opt("name", p.name);
        CV_TRY_VOID(r.read(n));
        return p;
    };
    jsonx::Record f("struct YggdrasilAuthResponse");
    f.opt("accessToken", out.access_token)
        .opt("clientToken", out.client_token)
        .opt("selectedProfile", out.selected_profile, profile);
    CV_TRY_VOID(f.read(v));
    return out;
}

Result<YggdrasilErrorBody> read_error_body(std::string_view text) {
    json v = CV_TRY(jsonx::parse_strict(text));
    YggdrasilErrorBody out;
    jsonx::Record f("struct YggdrasilErrorBody");
    f.opt("error", out.error)
        .opt("errorMessage", out.error_message)
        .opt("cause", out.cause)
        .opt("recoveryToken", out.recovery_token)
        .opt("maskedEmail", out.masked_email);
    CV_TRY_VOID(f.read(v));
    return out;
}

namespace {

// Milliseconds since the epoch 15 minutes from now (900000 when the clock reads before it).
int64_t session_expire_now() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 900'000;
    // Whole seconds and the remainder are converted apart, dropping what is finer than a
    // millisecond: 1.234567 s gives 1000 + 234 + 900000 = 901234.
    auto secs = duration_cast<seconds>(since);
    auto ms = duration_cast<milliseconds>(since - secs);
    return secs.count() * 1000 + ms.count() + 900'000;
}

}  // namespace

LoginSuccess session_from_auth_response(const YggdrasilAuthResponse& a) {
    LoginSuccess s;
    // Without a selected profile the uuid and username keep their defaults, and the tokens are
    // still copied.
    if (a.selected_profile) {
        s.uuid = a.selected_profile->id;
        s.username = a.selected_profile->name;
    }
    s.access_token = a.access_token;
    s.client_token = a.client_token;
    s.expire = session_expire_now();
    return s;
}

namespace {
// Present and not blank: the untrimmed value.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
    // Trimming only decides whether the text counts: " a " comes back with its blanks, "  "
    // becomes nullopt.
    if (v && !text::trim_white_space(*v).empty()) return v;
    return std::nullopt;
}
}  // namespace

LoginResult login_result_for_refusal(std::string_view body) {
    auto eb = read_error_body(body);
    // A body that strict reading rejects, such as an HTML page, still ends as an ordinary sign-in
    // refusal, so the caller has no separate parse error to handle.
    if (!eb) return LoginError{"Неверный логин или пароль"};
    const std::string cause = eb->cause.value_or("");
    constexpr std::string_view kOutdated = "LauncherOutdated";
    if (eb->cause && cause == "NeedTotp") return LoginNeedsTwoFactor{};
    if (eb->cause && cause == "EmailNotVerified")
        return LoginEmailNotVerified{non_blank(eb->error_message).value_or("Почта не подтверждена"),
                                     non_blank(eb->recovery_token), non_blank(eb->masked_email)};
    // A prefix test, because more text may follow the word: "LauncherOutdated:1.2" and
    // "LauncherOutdated::1.2" both give "1.2", and the bare word gives an empty string.
    if (eb->cause && cause.starts_with(kOutdated)) {
        std::string_view rest = std::string_view(cause).substr(kOutdated.size());
        while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
        return LoginOutdated{std::string(rest), eb->error_message.value_or("")};
    }
    // Reached for an absent or unlisted cause. The longer errorMessage is preferred to error, and
    // the wrong-credentials text is the last resort.
    if (eb->error_message) return LoginError{*eb->error_message};
    if (eb->error) return LoginError{*eb->error};
    return LoginError{"Неверный логин или пароль"};
}

Expected<Exchange, ExchangeError> post_json(const http::Client& client, const std::string& url,
                                            const std::string& body, const runtime::CancelToken* cancel) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.cancel = cancel;
    // Set from the callback during send, so that a failure can be told apart as "no response" or
    // "response broke off while its body was read".
    bool headers = false;
    req.on_headers = [&](long, const http::Headers&) {
        headers = true;
        return true;
    };
    auto r = client.send(req);
    if (!r) return std::unexpected(ExchangeError{headers, r.error().text});
    // A 4xx or 5xx answer is a successful exchange here; its status and body go to the caller.
    return Exchange{r->status, lossy_utf8(r->body)};
}

std::string exchange_error_text(const ExchangeError& e) {
    return e.headers_arrived ? fmt::format("Не удалось прочитать ответ: {}", e.text)
                             : fmt::format("Нет связи с сервером: {}", e.text);
}

}  // namespace corvesta::account
