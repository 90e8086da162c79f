// The tagged answer of the sign-in commands (password, refresh, browser); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/json.hpp"

namespace corvesta::account {

// A session that was granted. A text field that is absent stays a key in the JSON with the value
// null, so a reader can count on all five keys being there.
struct LoginSuccess {
    std::optional<std::string> uuid;
    std::optional<std::string> username;
    std::optional<std::string> access_token;
    std::optional<std::string> client_token;
    int64_t expire = 0;  // milliseconds since the Unix epoch
    bool operator==(const LoginSuccess&) const = default;
};

// Carries no fields, so two of these compare equal whatever led to them.
struct LoginNeedsTwoFactor {
    bool operator==(const LoginNeedsTwoFactor&) const = default;
};

struct LoginOutdated {
    std::string minimum;
    std::string message;
    bool operator==(const LoginOutdated&) const = default;
};

// Refused because the address is unconfirmed. The message is required, while the token and masked
// address may be absent and are then written as null.
struct LoginEmailNotVerified {
    std::string message;
    std::optional<std::string> recovery_token;
    std::optional<std::string> masked_email;
    bool operator==(const LoginEmailNotVerified&) const = default;
};

struct LoginError {
    std::string message;
    bool operator==(const LoginError&) const = default;
};

using LoginResult =
    std::variant<LoginSuccess, LoginNeedsTwoFactor, LoginOutdated, LoginEmailNotVerified, LoginError>;

namespace login_result_detail {
// Keeps absent apart from empty: no value gives null, an empty string gives "".
inline ojson opt_text(const std::optional<std::string>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}
}  // namespace login_result_detail

// The value a command answers: {"kind": ..., "data": {...}} in that order, the data fields in
// their documented order; NeedsTwoFactor carries no "data".
inline ojson login_result_json(const LoginResult& r) {
    using login_result_detail::opt_text;
    ojson out = ojson::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Filled by the branches below but attached only after them, so "kind" is the first
            // key and "data" the second.
            ojson data = ojson::object();
            if constexpr (std::is_same_v<T, LoginSuccess>) {
                out["kind"] = "Success";
                data["uuid"] = opt_text(v.uuid);
                data["username"] = opt_text(v.username);
                data["accessToken"] = opt_text(v.access_token);
                data["clientToken"] = opt_text(v.client_token);
                data["expire"] = v.expire;
            } else if constexpr (std::is_same_v<T, LoginNeedsTwoFactor>) {
                out["kind"] = "NeedsTwoFactor";
                // Leaves only the visitor, before "data" is attached; the outer function still
                // returns the object holding "kind".
                return;
            } else if constexpr (std::is_same_v<T, LoginOutdated>) {
                out["kind"] = "Outdated";
                data["minimum"] = v.minimum;
                data["message"] = v.message;
            } else if constexpr (std::is_same_v<T, LoginEmailNotVerified>) {
                out["kind"] = "EmailNotVerified";
                data["message"] = v.message;
                data["recoveryToken"] = opt_text(v.recovery_token);
                data["maskedEmail"] = opt_text(v.masked_email);
            } else {
                // Reached by LoginError as the one remaining alternative. A type added to
                // LoginResult needs its own branch above, because one with a `message` field would
                // compile here and be reported as "Error".
                out["kind"] = "Error";
                data["message"] = v.message;
            }
            out["data"] = std::move(data);
        },
        r);
    return out;
}

// Compact text in the documented key order, e.g. {"kind":"NeedsTwoFactor"}.
inline std::string login_result_text(const LoginResult& r) {
    return jsonx::compact(login_result_json(r));
}

}  // namespace corvesta::account
