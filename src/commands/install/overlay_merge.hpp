// Text operations on the build's key = value configuration files: carrying the player's values
// of listed keys into the build's copy, and a fingerprint that ignores comments and spacing; any
// thread (the fingerprint reads a file and blocks).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta::install {

// The build's copy with the player's values for `player_keys` ("section.key" or "key"); the
// build's line structure, line ends and final-newline state are kept.
std::string merge_player_keys(std::string_view build, std::string_view player,
                              const std::vector<std::string>& player_keys);

// Three double quotes or three apostrophes in a row: a multi-line string the merge leaves alone.
bool has_multiline_string(std::string_view content);

// SHA-256 of the file's meaningful lines for ".ini", ".toml" and ".cfg" files of at most 64 KiB
// (`name` is the entry's relative path); none for anything else or any problem.
std::optional<std::string> normalized_config_hash(std::string_view name, const std::filesystem::path& file);

}  // namespace corvesta::install
