// Failure reports to the backend ("/api/v1/launcher/failures"): the record, the one sender, the
// fire-and-forget entry point of native code and the `report_failure` command; task runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/game/output.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/json.hpp"

namespace corvesta::game {

struct FailureReport {
    std::string stage;
    std::string code;
    std::optional<std::string> phase;
    std::optional<std::string> message;
    std::optional<std::string> detail;
    std::optional<std::string> server_slug;
    std::optional<std::string> claimed_username;
};

// "stage" and "code" must be strings; the others strings, null or missing.
Result<FailureReport> read_failure_report(const json& v);

// Every known form of the home folder replaced by "~" (letter case ignored), trimmed, cut to
// `limit` characters with "…".
std::string scrub_home_dir(std::string_view text, const std::optional<std::string>& home, size_t limit);

// The compact request body with launcherVersion and os; the free texts scrubbed, and every
// text masked like crash texts (of `secrets` too, as mask_values gives them), so no session
// secret leaves in a report.
std::string failure_report_body(const FailureReport& r, const std::optional<std::string>& home,
                                const LaunchSecrets& secrets = {});

// The same in a task of its own; nobody waits for it.
void spawn_failure_report(AppState& st, FailureReport r, std::optional<std::string> token);

// `report_failure` ("report", "accessToken").
Result<json> report_failure(const Args& a, CommandContext& ctx);

}  // namespace corvesta::game
