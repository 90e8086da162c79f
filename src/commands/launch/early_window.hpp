// The loader's early loading window: the mode and its state file early-window.json, the lock
// around it, the fml.toml line rules, and the commands early_window_status and
// early_window_set_mode; any thread (the commands run on the thread that serves commands).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

enum class EarlyWindowMode : uint8_t { Off = 0, Trial = 1, Kept = 2, Failed = 3 };

// Wire names "off", "trial", "kept", "failed".
std::string_view write_early_window_mode(EarlyWindowMode m);
// "unknown variant `x`, expected one of `off`, `trial`, `kept`, `failed`" for any other text.
Result<EarlyWindowMode> parse_early_window_mode(std::string_view name);

// The content of early-window.json.
struct State {
    EarlyWindowMode mode = EarlyWindowMode::Off;
    // Build slug -> the build's own earlyWindowControl line (without its ending), or none when the
    // file had no such line. Kept in byte order of the slug.
    std::map<std::string, std::optional<std::string>> patched;
    std::optional<std::string> trial_slug;
};

// `early_window_lock`: held by every reader and writer of the state file and the fml.toml edits,
// from reading the state until the last write.
struct EarlyWindowLock {
    std::mutex m;
};

// "early-window.json" in the checked config folder of the default data dir (checked_config_dir,
// never under the override), made with `create` for a writer.
Result<fs::path> early_window_state_path(bool create = false);

// Strict reading of the state text: duplicate keys, wrong types and unknown modes are faults;
// absent members take their defaults, unknown members are skipped.
Result<State> parse_state(std::string_view text);
// Compact JSON: "mode", "patched" (slugs in byte order), "trial_slug".
std::string serialize_state(const State& s);

// Never fails: a missing file gives the default silently, an unreadable or damaged one is logged
// and gives the default (the file stays where it is).
State read_early_window_state(const fs::path& path);
Status write_early_window_state(const fs::path& path, const State& s);

// The file's text; empty when it does not exist; "read {}: {}" otherwise (also for non-UTF-8).
Result<std::string> read_text_or_empty(const fs::path& path);

// One line of fml.toml: its text and its ending ("\r\n", "\n" or none).
struct TomlLine {
    std::string_view text;
    std::string_view ending;
};
// Splits off a leading UTF-8 byte-order mark (answered in bom) and cuts the rest into lines.
std::vector<TomlLine> split_toml_lines(std::string_view text, std::string_view& bom);

// The value of a "key = value" line, cut at '#' and trimmed; none without '='.
std::optional<std::string> toml_line_value(std::string_view line);
// The build's own line put back (or the line removed when saved is none), only while the file
// still says exactly false; none when there is nothing to undo. Every other byte stays.
std::optional<std::string> restore_early_window_control(std::string_view text,
                                                        const std::optional<std::string>& saved);

// Slug rule of the state file's entries: 1 to 64 bytes of A-Z a-z 0-9 '-' '.' '_', no leading '.'.
bool is_valid_patched_slug(std::string_view slug);

// Whether a Forge-family build opens the loader's early window: "forge" or "neoforge" with an
// earlyWindowControl line in its file, or Minecraft 1.20 and later.
bool early_window_concerns(std::string_view loader, std::string_view mc_version, bool has_line);

// `apply_early_window_control`: at each launch, before the spawn, the mode applied to the
// build's <game folder>/config/fml.toml. Answers a message to log, nothing, or an error text.
Result<std::optional<std::string>> apply_early_window_control(AppState& st, std::string_view slug,
                                                              const fs::path& game_dir,
                                                              std::string_view loader,
                                                              std::string_view mc_version);

Result<json> early_window_set_mode(const Args& a, CommandContext& ctx);

}  // namespace corvesta::launch
