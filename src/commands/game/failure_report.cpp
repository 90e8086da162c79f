/*
 * Turns one launcher failure into a JSON POST to the backend, with session secrets masked and the
 * home folder replaced before the text goes out. There are two ways in: report_failure parses the
 * caller's arguments, sends and turns a refusal into an error, while spawn_failure_report hands
 * the work to a background task whose failures show up just in the log. Both end in
 * post_failure_report, which builds its body through failure_report_body. The app state is read
 * beforehand, for the client and the secrets, so the posting itself works on values alone.
 */
#include "commands/game/failure_report.hpp"

#include <fmt/format.h>

#include "commands/game/crash_watch.hpp"
#include "commands/install/build_runtime.hpp"
#include "commands/session/state_records.hpp"
#include "core/app_config.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta::game {

namespace {

// Limits count characters, not bytes, and include the closing "…": a message of 600 characters
// goes out as its first 499 plus "…".
constexpr size_t kMessageChars = 500;
constexpr size_t kDetailChars = 4000;

// Replaces every non-overlapping occurrence of `form`, letter case ignored where lower-casing
// keeps the byte lengths, exactly otherwise.
std::string replace_form(const std::string& text, const std::string& form) {
    // An empty form would match at pos without moving it, and the loop below would never end.
    if (form.empty()) return text;
    std::string lt = text::to_lower_unicode(text);
    std::string lf = text::to_lower_unicode(form);
    // Offsets found in the folded copy cut the original text, so folding is used only if it leaves
    // both lengths unchanged. With form "/home/ann", the text "in /Home/Ann/x" matches at 3, pos
    // moves to 12 and the result is "in ~/x".
    bool folded = lt.size() == text.size() && lf.size() == form.size();
    const std::string& hay = folded ? lt : text;
    const std::string& needle = folded ? lf : form;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = hay.find(needle, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += '~';
        pos = at + needle.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// The search resumes after the inserted text, so doubling a backslash doesn't find its own output
// again: in a\b the match at 1 moves pos to 3. `from` must not be empty, since an empty match is
// found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// A missing text becomes an explicit null, so the body carries the same keys for every report.
json opt_json(const std::optional<std::string>& s) {
    return s ? json(*s) : json(nullptr);
}

// Without a known home folder the reports still go out, with their paths left as they are.
std::optional<std::string> home_text() {
    auto h = xdg::home_dir();
    if (!h) return std::nullopt;
    return path_text(*h);
}

}  // namespace

Result<FailureReport> read_failure_report(const json& v) {
    // A fault in an optional text names its field.
    auto text = [](std::string_view key) {
        return jsonx::prefixed(fmt::format("{}: ", key), jsonx::read_as<std::optional<std::string>>);
    };
    FailureReport r;
    jsonx::Record f("struct FailureReport");
    f.req("stage", r.stage)
        .req("code", r.code)
        .opt("phase", r.phase, text("phase"))
        .opt("message", r.message, text("message"))
        .opt("detail", r.detail, text("detail"))
        .opt("serverSlug", r.server_slug, text("serverSlug"))
        .opt("claimedUsername", r.claimed_username, text("claimedUsername"));
    CV_TRY_VOID(f.read(v));
    return r;
}

std::string scrub_home_dir(std::string_view input, const std::optional<std::string>& home, size_t limit) {
    std::string text(input);
    if (home) {
        std::string h(text::trim(*home));
        // A very short home, such as "/", would match all over ordinary text and turn every slash
        // into "~".
        if (h.size() >= 4) {
            text = replace_form(text, h);
            // The same folder may also appear with forward slashes, or with its backslashes
            // doubled as inside quoted JSON. For a home without backslashes all three forms are
            // the same.
            text = replace_form(text, replace_all(h, "\\", "/"));
            text = replace_form(text, replace_all(h, "\\", "\\\\"));
        }
    }
    std::string out(text::trim(text));
    if (out.size() > 31 && text::first_chars(out, limit).size() < out.size())
        out = std::string(text::first_chars(out, limit - 1)) + "…";
    return out;
}

std::string failure_report_body(const FailureReport& r, const std::optional<std::string>& home,
                                const LaunchSecrets& secrets) {
    auto masked = [&](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return mask_tokens(*s, secrets);
    };
    // Masking has to come before scrubbing: the cut at `limit` could split a secret, and the half
    // left over would no longer be recognised. A text that ends up empty is sent as null.
    auto scrubbed = [&](const std::optional<std::string>& s, size_t limit) -> json {
        if (!s) return nullptr;
        std::string t = scrub_home_dir(mask_tokens(*s, secrets), home, limit);
        return t.empty() ? json(nullptr) : json(t);
    };
    ojson body = ojson::object();
    // The short identifying fields are masked only; they are neither cut nor searched for the home
    // folder.
    body["stage"] = mask_tokens(r.stage, secrets);
    body["code"] = mask_tokens(r.code, secrets);
    body["phase"] = opt_json(masked(r.phase));
    body["message"] = scrubbed(r.message, kMessageChars);
    body["detail"] = scrubbed(r.detail, kDetailChars);
    body["serverSlug"] = opt_json(masked(r.server_slug));
    body["claimedUsername"] = opt_json(masked(r.claimed_username));
    body["launcherVersion"] = std::string(kAppVersion);
    body["os"] = "linux";
    // Texts may hold broken UTF-8, for example from a log tail; the replace handler substitutes
    // those bytes where the default one would throw.
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

namespace {

// Everything the process handed to its games, which a report's texts may have picked up.
LaunchSecrets handed_secrets(AppState& st) {
    return mask_values(st.get<session::HandedSecretsRecord>().list->values());
}

// Takes the client and secrets as arguments instead of the state, so it can run in a task that
// outlives the state. Both a transport error and a status outside 200 to 299 are logged and
// answered with false; nothing is retried.
bool post_failure_report(const http::Client& client, const FailureReport& r,
                         const std::optional<std::string>& token, const LaunchSecrets& secrets) {
    http::Request req;
    req.method = "POST";
    req.url = backend_url_trimmed("/api/v1/launcher/failures");
    req.headers = {{"Content-Type", "application/json"}};
    // A missing or blank token still sends the report, just without the authorisation header.
    if (token) {
        std::string_view t = text::trim(*token);
        if (!t.empty()) req.headers.push_back(bearer_header(t));
    }
    req.body = failure_report_body(r, home_text(), secrets);
    auto resp = client.send(req);
    if (!resp) {
        log_both(
            fmt::format("[failure-report] отчёт {}/{} не отправлен: {}", r.stage, r.code, resp.error().text));
        return false;
    }
    if (resp->status < 200 || resp->status > 299) {
        log_both(fmt::format("[failure-report] бэкенд не принял отчёт {}/{}: HTTP {}", r.stage, r.code,
                             resp->status));
        return false;
    }
    return true;
}

// Posts the report (connect 10 s, 15 s in all); answers whether the backend took it.
bool send_failure_report(AppState& st, const FailureReport& r, const std::optional<std::string>& token) {
    return post_failure_report(make_client(st, ClientKind::Report), r, token, handed_secrets(st));
}

}  // namespace

// Secrets are collected now, along with the client, so values handed to a game after this call are
// not masked in this report. The answer of the post is dropped.
void spawn_failure_report(AppState& st, FailureReport r, std::optional<std::string> token) {
    // The client is made here: the task may outlive the state.
    runtime::spawn([client = make_client(st, ClientKind::Report), r = std::move(r), token = std::move(token),
                    secrets = handed_secrets(st)] { post_failure_report(client, r, token, secrets); },
                   "failure-report");
}

// A malformed report or token ends the command before anything is sent. The caller learns only
// that the report was not taken; the cause is in the log.
Result<json> report_failure(const Args& a, CommandContext& ctx) {
    FailureReport r = CV_TRY(a.record("report", read_failure_report));
    auto token = CV_TRY(a.opt_text("accessToken"));
    if (!send_failure_report(ctx.state, r, token)) return fail("отчёт не принят");
    return json(nullptr);
}

}  // namespace corvesta::game

CV_COMMAND_FAMILY(failure_report) {
    t.add("report_failure", CommandMode::Task, game::report_failure);
}
