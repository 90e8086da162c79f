#include "commands/account/yggdrasil.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/account/device_identity.hpp"
#include "core/backend.hpp"
#include "platform/json.hpp"
#include "platform/os_error.hpp"

namespace corvesta::account {

using account::trim_white_space;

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
    jsonx::Fields f(v, "struct YggdrasilAuthResponse");
    CV_TRY_VOID(f.expect_object());
    YggdrasilAuthResponse out;
    out.access_token = CV_TRY(f.opt_str("accessToken"));
    out.client_token = CV_TRY(f.opt_str("clientToken"));
    if (const json* p = f.find("selectedProfile")) {
        jsonx::Fields pf(*p, "struct YggdrasilProfile");
        CV_TRY_VOID(pf.expect_object());
        out.selected_profile = YggdrasilProfile{CV_TRY(pf.opt_str("id")), CV_TRY(pf.opt_str("name"))};
    }
    return out;
}

Result<YggdrasilErrorBody> read_error_body(std::string_view text) {
    json v = CV_TRY(jsonx::parse_strict(text));
    jsonx::Fields f(v, "struct YggdrasilErrorBody");
    CV_TRY_VOID(f.expect_object());
    YggdrasilErrorBody out;
    out.error = CV_TRY(f.opt_str("error"));
    out.error_message = CV_TRY(f.opt_str("errorMessage"));
    out.cause = CV_TRY(f.opt_str("cause"));
    out.recovery_token = CV_TRY(f.opt_str("recoveryToken"));
    out.masked_email = CV_TRY(f.opt_str("maskedEmail"));
    return out;
}

int64_t session_expire_now() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 900'000;
    auto secs = duration_cast<seconds>(since);
    auto ms = duration_cast<milliseconds>(since - secs);
    return secs.count() * 1000 + ms.count() + 900'000;
}

LoginSuccess session_from_auth_response(const YggdrasilAuthResponse& a) {
    LoginSuccess s;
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
    if (v && !trim_white_space(*v).empty()) return v;
    return std::nullopt;
}
}  // namespace

LoginResult login_result_for_refusal(std::string_view body) {
    auto eb = read_error_body(body);
    if (!eb) return LoginError{"Неверный логин или пароль"};
    const std::string cause = eb->cause.value_or("");
    constexpr std::string_view kOutdated = "LauncherOutdated";
    if (eb->cause && cause == "NeedTotp") return LoginNeedsTwoFactor{};
    if (eb->cause && cause == "EmailNotVerified")
        return LoginEmailNotVerified{non_blank(eb->error_message).value_or("Почта не подтверждена"),
                                     non_blank(eb->recovery_token), non_blank(eb->masked_email)};
    if (eb->cause && cause.starts_with(kOutdated)) {
        std::string_view rest = std::string_view(cause).substr(kOutdated.size());
        while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
        return LoginOutdated{std::string(rest), eb->error_message.value_or("")};
    }
    if (eb->error_message) return LoginError{*eb->error_message};
    if (eb->error) return LoginError{*eb->error};
    return LoginError{"Неверный логин или пароль"};
}

std::expected<Exchange, ExchangeError> post_json(const http::Client& client, const std::string& url,
                                                 const std::string& body,
                                                 const runtime::CancelToken* cancel) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.cancel = cancel;
    bool headers = false;
    req.on_headers = [&](long, const http::Headers&) {
        headers = true;
        return true;
    };
    auto r = client.send(req);
    if (!r) return std::unexpected(ExchangeError{headers, r.error().text});
    return Exchange{r->status, lossy_utf8(r->body)};
}

std::string exchange_error_text(const ExchangeError& e) {
    return e.headers_arrived ? fmt::format("Не удалось прочитать ответ: {}", e.text)
                             : fmt::format("Нет связи с сервером: {}", e.text);
}

}  // namespace corvesta::account
