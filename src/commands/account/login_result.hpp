// The tagged answer of the sign-in commands (password, refresh, browser); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/json.hpp"

namespace corvesta::account {

struct LoginSuccess {
    std::optional<std::string> uuid;
    std::optional<std::string> username;
    std::optional<std::string> access_token;
    std::optional<std::string> client_token;
    int64_t expire = 0;  // milliseconds since the Unix epoch
    bool operator==(const LoginSuccess&) const = default;
};

struct LoginNeedsTwoFactor {
    bool operator==(const LoginNeedsTwoFactor&) const = default;
};

struct LoginOutdated {
    std::string minimum;
    std::string message;
    bool operator==(const LoginOutdated&) const = default;
};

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
template <class J>
J opt_text(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

// {"kind": ..., "data": {...}} with the data fields in their documented order when J keeps
// insertion order (ordered_json); NeedsTwoFactor carries no "data".
template <class J>
J encode(const LoginResult& r) {
    J out = J::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            J data = J::object();
            if constexpr (std::is_same_v<T, LoginSuccess>) {
                out["kind"] = "Success";
                data["uuid"] = opt_text<J>(v.uuid);
                data["username"] = opt_text<J>(v.username);
                data["accessToken"] = opt_text<J>(v.access_token);
                data["clientToken"] = opt_text<J>(v.client_token);
                data["expire"] = v.expire;
            } else if constexpr (std::is_same_v<T, LoginNeedsTwoFactor>) {
                out["kind"] = "NeedsTwoFactor";
                return;
            } else if constexpr (std::is_same_v<T, LoginOutdated>) {
                out["kind"] = "Outdated";
                data["minimum"] = v.minimum;
                data["message"] = v.message;
            } else if constexpr (std::is_same_v<T, LoginEmailNotVerified>) {
                out["kind"] = "EmailNotVerified";
                data["message"] = v.message;
                data["recoveryToken"] = opt_text<J>(v.recovery_token);
                data["maskedEmail"] = opt_text<J>(v.masked_email);
            } else {
                out["kind"] = "Error";
                data["message"] = v.message;
            }
            out["data"] = std::move(data);
        },
        r);
    return out;
}
}  // namespace login_result_detail

// The value a command answers.
inline json login_result_json(const LoginResult& r) {
    return login_result_detail::encode<json>(r);
}

// The same record with "kind" first and the data fields in the documented order.
inline ojson login_result_ordered(const LoginResult& r) {
    return login_result_detail::encode<ojson>(r);
}

// Compact text in the documented key order, e.g. {"kind":"NeedsTwoFactor"}.
inline std::string login_result_text(const LoginResult& r) {
    return login_result_ordered(r).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace corvesta::account
