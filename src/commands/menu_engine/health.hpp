// The new-menu health report of one launch, posted once its game has started; task runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"

namespace corvesta::menu_engine {

struct B1HealthEvent {
    std::string kind;  // "expected", "skipped"
    std::string code;
    uint64_t at = 0;  // ms since the Unix epoch
};

struct B1HealthReport {
    std::optional<std::string> client;
    std::optional<std::string> host;
    std::string pack_build;
    std::string line;
    std::string platform_os = "linux";
    std::string platform_arch;
    std::vector<B1HealthEvent> events;
};

// The request body: "client", "host" (only when present), "packBuild", "line", the platform's os
// and arch, "events".
std::string b1_health_body(const B1HealthReport& r);

// Posts the report and logs a failure; blocking.
void send_b1_health(AppState& st, const std::string& slug, const B1HealthReport& r, const std::string& token);
// The same as a detached task.
void report_b1_health(AppState& st, std::string slug, B1HealthReport r, std::string token);

}  // namespace corvesta::menu_engine
