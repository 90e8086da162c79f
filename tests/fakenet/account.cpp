/*
 * Plays the account service for tests: it hands out proof-of-work captchas, checks a login by name
 * and password, and runs a login through the browser. The password route needs a captcha challenge
 * first and spends its token. The browser route goes from start, through the confirmation page and
 * its link to a local port, to exchange. Both end in the same account.session. The handlers share
 * one State, which remembers the challenges and browser logins still open.
 */
#include "fakenet/account.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "support/independent_sha256.hpp"

namespace corvesta::fakenet {

namespace {

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    std::string hex;
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    return hex;
}

// Gives 0 to limit - 1, and 0 for a limit of 0, where the remainder would be undefined.
uint64_t random_below(uint64_t limit) {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return limit == 0 ? 0 : v % limit;
}

std::string hmac_hex(const std::string& key, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// Leaves the single quote alone, so the result suits text and double-quoted attributes, which is
// how the confirmation page uses it.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

json refusal(const std::string& message, const std::string& cause = {}) {
    json body = {{"error", "ForbiddenOperationException"}, {"errorMessage", message}};
    if (!cause.empty()) body["cause"] = cause;
    return body;
}

// One browser login between start and exchange. state goes back unchanged in the callback link,
// and challenge is compared with the hash of the verifier that exchange receives.
struct PendingBrowser {
    std::string code, state, challenge, user_code;
    int port = 0;
};

struct State {
    explicit State(Account a) : account(std::move(a)) {}
    Account account;
    const std::string secret = random_hex(32);
    // Guards issued and browser. The handlers do not change account or secret, so those are read
    // without it.
    std::mutex m;
    std::set<std::string> issued;                   // challenge targets not yet spent
    std::map<std::string, PendingBrowser> browser;  // by requestId

    json challenge() {
        std::string salt = random_hex(12);
        // The + 1 makes captcha_max itself a possible answer, in line with maxnumber. The client
        // has to find the number by trying: with salt "ab" and number 7, the target is the SHA-256
        // of "ab7".
        uint64_t number = random_below(account.captcha_max + 1);
        std::string target = sha256_hex(salt + std::to_string(number));
        std::lock_guard lk(m);
        issued.insert(target);
        return {{"algorithm", "SHA-256"},
                {"challenge", target},
                {"salt", salt},
                {"maxnumber", account.captcha_max},
                {"signature", hmac_hex(secret, salt + ":" + target)},
                {"expires", nullptr}};
    }

    // A token is good once: its number solves a challenge this fake issued and has not seen spent.
    bool spend_token(const json& token) {
        std::string raw = base64_decode(token.is_string() ? token.get<std::string>() : "");
        // The parser is told not to throw; text that is not JSON gives a discarded value, which
        // fails the object test.
        json t = json::parse(raw, nullptr, false);
        if (!t.is_object()) return false;
        auto text = [&](const char* k) {
            return t.contains(k) && t[k].is_string() ? t[k].get<std::string>() : "";
        };
        if (!t.contains("number") || !t["number"].is_number_unsigned()) return false;
        std::string salt = text("salt"), target = text("challenge");
        if (hmac_hex(secret, salt + ":" + target) != text("signature")) return false;
        if (sha256_hex(salt + std::to_string(t["number"].get<uint64_t>())) != target) return false;
        // Looking up and spending are one erase under the lock, so of two requests with the same
        // token only one gets 1 back. A token that fails an earlier test spends nothing.
        std::lock_guard lk(m);
        return issued.erase(target) == 1;
    }
};

}  // namespace

void serve_account(Server& api, Account account) {
    // Each handler holds a share of the state, which keeps it alive after this function returns.
    auto st = std::make_shared<State>(std::move(account));
    // The start handler asks for origin() through this pointer when a request comes, so api must
    // still exist then.
    Server* server = &api;

    api.on("GET", "/api/v1/captcha/challenge", [st](const Seen&) { return Reply::json(st->challenge()); });

    api.on("POST", "/api/v1/yggdrasil/authserver/authenticate", [st](const Seen& s) {
        json body = s.json_body();
        if (!body.is_object()) return Reply::json(refusal("Неверный запрос"), 400);
        json launcher = body.value("launcher", json::object());
        // The token is spent before the password is looked at, so after a wrong password the
        // client needs a new challenge.
        if (!launcher.is_object() || !st->spend_token(launcher.value("captchaToken", json())))
            return Reply::json(refusal("Капча не пройдена, попробуйте ещё раз", "CaptchaInvalid"), 403);
        // A missing field reads as null, which equals no string, and so counts as wrong.
        if (body.value("username", json()) != st->account.username ||
            body.value("password", json()) != st->account.password)
            return Reply::json(refusal("Неверный логин или пароль"), 401);
        return Reply::json(st->account.session);
    });

    api.on("POST", "/api/v1/yggdrasil/authserver/browser-login/start", [st, server](const Seen& s) {
        json body = s.json_body();
        if (!body.is_object() || !body.value("redirectPort", json()).is_number_unsigned() ||
            !body.value("state", json()).is_string() || !body.value("codeChallenge", json()).is_string())
            return Reply::json(refusal("Неверный запрос"), 400);
        PendingBrowser p;
        p.port = body["redirectPort"].get<int>();
        p.state = body["state"].get<std::string>();
        p.challenge = body["codeChallenge"].get<std::string>();
        p.code = random_hex(16);
        // 1000 plus 0 to 8999 gives exactly four digits, with no leading zero.
        std::string digits = std::to_string(1000 + random_below(9000));
        p.user_code = fmt::format("DEMO-{}", digits);
        std::string id = random_hex(8);
        json answer = {{"requestId", id},
                       {"userCode", p.user_code},
                       {"verificationUrl", server->origin() + "/demo/verify?request=" + id},
                       {"expiresInSec", 360}};
        std::lock_guard lk(st->m);
        // p is moved from here, so the answer has to take its copy of user_code earlier.
        st->browser[id] = std::move(p);
        return Reply::json(answer);
    });

    // The network's confirmation page, as the player's browser shows it.
    api.on("GET", "/demo/verify", [st](const Seen& s) {
        std::string id;
        for (const auto& [k, v] : s.params)
            if (k == "request") id = v;
        // Held until the page is built, because p refers into the map and exchange may erase the
        // entry. Viewing does not use the login up, so the page can be reloaded.
        std::lock_guard lk(st->m);
        auto it = st->browser.find(id);
        if (it == st->browser.end())
            return Reply::text(
                "<!doctype html><meta charset=\"utf-8\"><p>Заявка на вход не найдена или уже "
                "использована.</p>",
                404, "text/html; charset=utf-8");
        const PendingBrowser& p = it->second;
        // The code is given out only in this link, so the client learns it by listening on the
        // port it named at start.
        std::string back =
            fmt::format("http://127.0.0.1:{}/callback?code={}&state={}", p.port, p.code, p.state);
        std::string page = fmt::format(
            "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Вход в Corvesta</title>"
            "<body style=\"font:16px "
            "system-ui;background:#08090c;color:#f2ece8;text-align:center;padding:60px\">"
            "<h1>Вход в лаунчер</h1><p>Код в лаунчере: <b>{}</b></p>"
            "<p><a href=\"{}\" style=\"color:#ff7a45\" data-confirm>Подтвердить вход как "
            "{}</a></p></body></html>",
            html_escape(p.user_code), html_escape(back), html_escape(st->account.username));
        return Reply::text(page, 200, "text/html; charset=utf-8");
    });

    api.on("POST", "/api/v1/yggdrasil/authserver/browser-login/exchange", [st](const Seen& s) {
        json body = s.json_body();
        auto text = [&](const char* k) {
            return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>()
                                                                               : "";
        };
        std::lock_guard lk(st->m);
        auto it = st->browser.find(text("requestId"));
        // The code shows that the link was followed, the verifier that the caller is the one who
        // began the login. On a mismatch the entry stays and can be tried again; success erases
        // it, so a login works once.
        if (it == st->browser.end() || it->second.code != text("code") ||
            test::base64url_sha256(text("codeVerifier")) != it->second.challenge)
            return Reply::json(refusal("Код не подошёл. Начните вход заново"), 400);
        st->browser.erase(it);
        return Reply::json(st->account.session);
    });
}

}  // namespace corvesta::fakenet
