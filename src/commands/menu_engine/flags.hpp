// The new-menu ("B1") switches of a launch and the menu engine's part of the JVM options, with
// the new-menu health report; any thread (plain computations).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/build_runtime.hpp"
#include "commands/menu_engine/channel.hpp"
#include "commands/menu_engine/health.hpp"
#include "platform/json.hpp"

namespace corvesta::menu_engine {

struct B1Decision {
    bool enabled = false;  // mode "on" with the launcher feature "b1_flag"
    std::vector<std::string> properties;
    std::optional<std::string> message;
    std::optional<menu_engine::B1HealthReport> record;  // only for mode "on", with its one event
};

// `is_core_client_mod_path`: the file name of "mods/cvcoreclient….jar", else none.
std::optional<std::string> is_core_client_mod_path(std::string_view manifest_path);

// Milliseconds since the epoch now, 0 before it.
uint64_t epoch_millis_now();

// The switches of the build's b1 record. `manifest_paths` are the manifest's file paths (for the
// core client mod), `host` the menu-engine outcome's host text.
B1Decision decide_b1(const install::BuildRuntime& build, const std::vector<std::string>& manifest_paths,
                     std::string_view jre_platform_key, const std::optional<std::string>& host,
                     uint64_t now_ms);

// The outcome as the launch uses it: no host or properties but code "download_failed" when the
// engine reported nothing while the install could not deliver its files.
menu_engine::UihostOutcome adjust_uihost_outcome(menu_engine::UihostOutcome o, bool menu_engine_undelivered);

// Appends the B1 switches, then the menu engine's properties; for an engine that is not ready
// with a code, the menu engine and B1 switches go and "-Dcvcore.uihost.unavailable=<code>" ends
// the list. Updates the record's event.
void apply_b1_and_menu_engine(std::vector<std::string>& jvm, B1Decision& b1,
                              const menu_engine::UihostOutcome& outcome, const install::BuildRuntime& build);

}  // namespace corvesta::menu_engine
