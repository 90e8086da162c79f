// The load history: per server and build version, how long the last game starts took, kept in
// config/game-load-history.json of the default data folder; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game/run_state.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/result.hpp"

namespace corvesta::game {

inline constexpr size_t kRunsPerKey = 5;
inline constexpr size_t kHistoryKeys = 64;

struct HistoryEntry {
    uint64_t at = 0;
    std::vector<LoadRun> runs;
};

using LoadHistory = std::map<std::string, HistoryEntry>;

// "{SLUG}@{label}": slug trimmed and ASCII upper-cased, label trimmed.
std::string load_history_key(std::string_view slug, std::string_view version_label);

// "game-load-history.json" in the checked config folder (checked_config_dir), made with `create`
// for a writer.
Result<std::filesystem::path> load_history_path(bool create = false);

// Never fails: an unreadable file is an empty history; one that does not parse is moved aside
// to "game-load-history.json.bad" (logged) and counts as empty.
LoadHistory read_load_history(const std::filesystem::path& path);

// Files the run under its key (limits kept) and rewrites the file; errors are answered.
Status append_load_run_at(const std::filesystem::path& path, std::string_view slug,
                          std::string_view version_label, const LoadRun& run, uint64_t now_unix);

// The same on the default history file; a failure is only logged.
void append_load_run(std::string_view slug, std::string_view version_label, const LoadRun& run);

// The runs (1..600000 ms) of the key that the expectation is computed from: the last five.
std::vector<LoadRun> recent_valid_runs(const LoadHistory& h, const std::string& key);

// Expected load times from recent runs; none when there are none.
std::optional<ExpectedLoad> expected_from_runs(const std::vector<LoadRun>& runs);

// `game_load_history`: the recent runs of the current monitor.
Result<ojson> game_load_history(const Args& a, CommandContext& ctx);

}  // namespace corvesta::game
