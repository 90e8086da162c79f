// The record beside each game folder of the files the launcher placed there
// (".corvesta-applied.json"): its reader and writer; blocking, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "commands/install/game_folder.hpp"
#include "core/app_state.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

using AppliedFiles = std::map<std::string, std::string>;

struct AppliedManifest {
    uint32_t version = 0;  // 0: no record, or one of an earlier generation
    AppliedFiles files;
    bool operator==(const AppliedManifest&) const = default;
};

inline constexpr std::string_view kAppliedManifestName = ".corvesta-applied.json";

// The written form: two-space indents, keys in byte order, no final line break.
std::string applied_manifest_text(const AppliedFiles& files);
// The record's text as read from disk; the error is the reader's own text.
Result<AppliedManifest> parse_applied_manifest(std::string_view text);

// A missing file is an empty record of version 0; anything unreadable is an Io error.
LaunchExpected<AppliedManifest> read_applied_manifest_at(const fs::path& path);
LaunchExpected<AppliedManifest> read_applied_manifest(const GameFolder& folder);

// Writes version 1 with the map through an exclusive temporary file, flushed with its folder.
LaunchStatus write_applied_manifest_at(AppState& st, const fs::path& path, const AppliedFiles& files);
LaunchStatus write_applied_manifest(AppState& st, const GameFolder& folder, const AppliedFiles& files);

}  // namespace corvesta::install
