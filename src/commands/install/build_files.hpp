// Shared rules about a build's files: platform filter, path classes, managed folders and file
// hashing; any thread (sha256_file_hex blocks).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/manifest.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

// Server-side files, and files whose platform list lacks the key, are not installed.
bool entry_skipped_for_platform(const FileEntry& e, std::string_view platform_key);
// options.txt, servers.dat and the like at the top of the game folder.
bool is_player_owned_file(std::string_view path);
// Files checked by content hash (configuration, language files, shader packs, player files).
bool is_hash_verified_path(std::string_view path);
// Small configuration files that the placement merges with the player's changes.
bool is_overlay_config_path(std::string_view path, int64_t size);
// The files of the menu engine (cvcore/uihost…/…).
bool is_reserved_component(const FileEntry& e);

// The nine top-level folders of a game folder that the build manages.
inline constexpr std::array<std::string_view, 9> kManagedDirs = {
    "mods",       "kubejs",       "config",   "defaultconfigs", "scripts", "patchouli_books",
    "openloader", "global_packs", "datapacks"};
inline constexpr const std::array<std::string_view, 9>& managed_dirs() {
    return kManagedDirs;
}

// The path as text (invalid UTF-8 replaced) with every '\' turned into '/'.
std::string normalize_slashes(const fs::path& p);

// The SHA-256 of the file's contents as 64 lower-case hex digits; none when it cannot be read.
std::optional<std::string> sha256_file_hex(const fs::path& p);

}  // namespace corvesta::install
