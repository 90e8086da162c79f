// Recovery of an unconfirmed e-mail address with the token of a refused sign-in; commands run as
// tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::account {

struct EmailRecoveryResult {
    enum class Kind { Sent, AlreadyVerified, Expired, Rejected };
    Kind kind = Kind::Sent;
    std::string message;
    std::optional<uint64_t> retry_after_sec;  // Rejected only
};

ojson to_json(const EmailRecoveryResult& r);
// For the log line: kind and fields, readable.
std::string describe(const EmailRecoveryResult& r);

// The seconds of a Retry-After value: digits with one optional '+', blanks around; else none.
std::optional<uint64_t> retry_after_seconds(std::string_view value);

// The answer of a status other than 200..299, or the failure text that rejects the call.
Result<EmailRecoveryResult> map_refusal(long status, std::string_view body,
                                        std::optional<std::string> retry_after);

}  // namespace corvesta::account
