/*
 * Lets a user whose address is unconfirmed have the letter sent again or change the address, using
 * a recovery token. Both commands check their input locally, then share post_unverified_email,
 * which sends the request, turns the status into an EmailRecoveryResult and logs it. Outcomes the
 * user can act on are returned as values; connection trouble, server errors and unexpected
 * statuses fail the command. The JSON answer and the log text are two separate renderings of the
 * same result.
 */
#include "commands/account/unverified_email.hpp"

#include <charconv>

#include <fmt/format.h>

#include "commands/account/backend_request.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::account {

namespace {

constexpr std::string_view kExpiredText = "Ссылка истекла. Введите логин и пароль ещё раз";

struct ApiErrorBody {
    std::optional<std::string> error;  // trimmed, never empty
    std::optional<std::string> code;   // as sent, never blank
};

// An unreadable body counts as one with neither key.
ApiErrorBody read_error_body(std::string_view body) {
    auto parsed = jsonx::parse_strict(body);
    // An array, a bare string or broken JSON yields an empty record, so map_refusal falls back on
    // its own texts.
    if (!parsed || !parsed->is_object()) return {};
    std::optional<std::string> error, code;
    jsonx::Record f("struct ApiErrorBody");
    f.opt("error", error).opt("code", code);
    if (!f.read(*parsed)) return {};
    ApiErrorBody out;
    if (error) {
        std::string_view t = text::trim(*error);
        if (!t.empty()) out.error = std::string(t);
    }
    // Blankness is judged on the trimmed text but the original is kept, so a code with stray
    // blanks will not equal the one map_refusal looks for.
    if (code && !text::trim(*code).empty()) out.code = std::move(code);
    return out;
}

EmailRecoveryResult rejected(std::string message, std::optional<uint64_t> retry = std::nullopt) {
    return {EmailRecoveryResult::Kind::Rejected, std::move(message), retry};
}

// Header values count only when they are visible ASCII, blanks and tabs.
std::optional<std::string> kept_header_value(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    // One character outside the range discards the whole value; nothing is cut out or replaced.
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return v;
}

const char* kind_name(EmailRecoveryResult::Kind k) {
    switch (k) {
        case EmailRecoveryResult::Kind::Sent:
            return "Sent";
        case EmailRecoveryResult::Kind::AlreadyVerified:
            return "AlreadyVerified";
        case EmailRecoveryResult::Kind::Expired:
            return "Expired";
        case EmailRecoveryResult::Kind::Rejected:
            return "Rejected";
    }
    // Needed for a value outside the enumeration; the switch has no default.
    return "?";
}

}  // namespace

ojson to_json(const EmailRecoveryResult& r) {
    ojson out{{"kind", kind_name(r.kind)}};
    switch (r.kind) {
        // Sent has no "data" key at all, so a reader has to look at "kind" first.
        case EmailRecoveryResult::Kind::Sent:
            break;
        case EmailRecoveryResult::Kind::AlreadyVerified:
        case EmailRecoveryResult::Kind::Expired:
            out["data"] = {{"message", r.message}};
            break;
        case EmailRecoveryResult::Kind::Rejected:
            // retryAfterSec is present in every Rejected answer, as null when no delay is known.
            out["data"] = {{"message", r.message},
                           {"retryAfterSec", r.retry_after_sec ? ojson(*r.retry_after_sec) : ojson(nullptr)}};
            break;
    }
    return out;
}

std::string describe(const EmailRecoveryResult& r) {
    switch (r.kind) {
        case EmailRecoveryResult::Kind::Sent:
            return "Sent";
        case EmailRecoveryResult::Kind::AlreadyVerified:
        case EmailRecoveryResult::Kind::Expired:
            // Dumping the message as JSON quotes it and escapes line breaks, so server text cannot
            // split the log line.
            return fmt::format("{} {{ message: {} }}", kind_name(r.kind), json(r.message).dump());
        case EmailRecoveryResult::Kind::Rejected:
            return fmt::format("Rejected {{ message: {}, retryAfterSec: {} }}", json(r.message).dump(),
                               r.retry_after_sec ? std::to_string(*r.retry_after_sec) : "null");
    }
    return "?";
}

std::optional<uint64_t> retry_after_seconds(std::string_view value) {
    std::string_view v = text::trim(value);
    // Only one sign is removed: " +120 " gives 120, while "++5", "-3" and the date form of the
    // header fail the digit check below.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Digits alone do not guarantee a fit: 99999999999999999999 exceeds 64 bits and gives no value
    // instead of a wrapped number.
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

// Expects a status outside 200..299, since a success passed in would end as the generic failure.
// The server's own text is preferred, with a fixed one standing in when the body has none. The
// delay is read for 429 alone and ignored for other statuses.
Result<EmailRecoveryResult> map_refusal(long status, std::string_view body,
                                        std::optional<std::string> retry_after) {
    using Kind = EmailRecoveryResult::Kind;
    ApiErrorBody e = read_error_body(body);
    if (status == 400) return rejected(e.error.value_or("Сервер отклонил запрос"));
    if (status == 401)
        return EmailRecoveryResult{Kind::Expired, e.error.value_or(std::string(kExpiredText)), {}};
    if (status == 409) {
        // The code is tried first because it does not depend on wording; an absent code compares
        // unequal. The message is then empty if the server sent none.
        if (e.code == "EMAIL_ALREADY_VERIFIED")
            return EmailRecoveryResult{Kind::AlreadyVerified, e.error.value_or(""), {}};
        if (!e.error) return rejected("Сервер отклонил запрос");
        // Recognises the same case by its wording when the code did not match. Lowering the text
        // first lets a capitalised sentence match the lower-case phrase.
        if (text::to_lower_unicode(*e.error).find("уже подтвержден") != std::string::npos)
            return EmailRecoveryResult{Kind::AlreadyVerified, *e.error, {}};
        return rejected(*e.error);
    }
    if (status == 429)
        return rejected(e.error.value_or("Слишком много попыток. Попробуйте позже"),
                        retry_after ? retry_after_seconds(*retry_after) : std::nullopt);
    if (status >= 500 && status <= 599) return fail("Сервер временно недоступен, попробуйте позже");
    // Covers what is left, such as 404, and also redirects like 302, which arrive here because the
    // request does not follow them.
    return fail(fmt::format("Сервер ответил HTTP {}", status));
}

namespace {

// POSTs the body to ".../api/v2/auth/unverified/<action>" and maps the answer.
Result<EmailRecoveryResult> post_unverified_email(AppState& st, const json& body, std::string_view action) {
    http::Request req = json_post(backend_url_trimmed("/api/v2/auth/unverified/" + std::string(action)),
                                  jsonx::compact(body));
    // A redirect would carry the recovery token elsewhere; the status is answered as it stands.
    req.follow_redirects = false;
    auto reply = send_backend(make_client(st, ClientKind::Interface), std::move(req));
    if (!reply) {
        // Separates a server that gave no answer from a reply that broke off or could not be read,
        // so the user gets a different text for each.
        if (reply.error().stage == BackendFailure::NoAnswer)
            return fail(fmt::format("Нет связи с сервером: {}", reply.error().text));
        return fail(fmt::format("Не удалось прочитать ответ: {}", reply.error().text));
    }
    // Starts out as Sent, which is the outcome for any 2xx; the body of a success is not examined.
    Result<EmailRecoveryResult> outcome = EmailRecoveryResult{};
    // The body is made valid UTF-8 first, because its text may end up in JSON output and in the
    // log.
    if (reply->status < 200 || reply->status > 299)
        outcome = map_refusal(reply->status, lossy_utf8(reply->body),
                              kept_header_value(reply->header("retry-after")));
    // Logs failures as well as results, but only once an HTTP status exists; the two transport
    // errors above return before it.
    log_both(fmt::format("[email-recovery] {}: HTTP {} -> {}", action, reply->status,
                         outcome ? describe(*outcome) : "ошибка: " + outcome.error()));
    return outcome;
}

Result<ojson> unverified_email_resend(const Args& a, CommandContext& ctx) {
    std::string token = CV_TRY(a.text("recoveryToken"));
    // A blank token is answered as Expired without a request, with the same text as a 401 that
    // brings no message, so the user is sent back to sign in.
    if (text::trim(token).empty())
        return to_json({EmailRecoveryResult::Kind::Expired, std::string(kExpiredText), {}});
    auto outcome = CV_TRY(post_unverified_email(ctx.state, json{{"recoveryToken", token}}, "resend"));
    return to_json(outcome);
}

Result<ojson> unverified_email_change(const Args& a, CommandContext& ctx) {
    std::string token = CV_TRY(a.text("recoveryToken"));
    std::string email = CV_TRY(a.text("email"));
    if (text::trim(token).empty())
        return to_json({EmailRecoveryResult::Kind::Expired, std::string(kExpiredText), {}});
    // A view into `email`, copied into a string for the body. The address is sent trimmed, whereas
    // the token goes out exactly as received.
    std::string_view trimmed = text::trim(email);
    // The token is checked before the address, so with both blank the answer is Expired, not this
    // rejection.
    if (trimmed.empty()) return to_json(rejected("Укажите новый адрес почты"));
    auto outcome = CV_TRY(post_unverified_email(
        ctx.state, json{{"email", std::string(trimmed)}, {"recoveryToken", token}}, "change-email"));
    return to_json(outcome);
}

}  // namespace

}  // namespace corvesta::account

CV_COMMAND_FAMILY(unverified_email) {
    using namespace corvesta::account;
    t.add("unverified_email_resend", CommandMode::Task, account::unverified_email_resend);
    t.add("unverified_email_change", CommandMode::Task, account::unverified_email_change);
}
