// The backend's update record "latest.json", version texts and the update check; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "platform/json.hpp"

namespace corvesta::update {

// The key of this system in the update records.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct PlatformAsset {
    std::optional<std::string> version;
    std::string url;
    std::optional<std::string> sha256;
};

struct LatestManifest {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, PlatformAsset> platforms;

    const PlatformAsset* platform() const;
};

// Reads a record body strictly: one JSON value, no duplicate keys, required keys present.
Result<LatestManifest> parse_latest_manifest(std::string_view body);

// This platform's version when its entry names one, else the record's own.
std::string platform_version(const LatestManifest& m);

std::vector<uint64_t> split_version_numbers(std::string_view version);
// Strictly newer; missing positions count as 0, the pre-release part is ignored.
bool version_is_newer(std::string_view candidate, std::string_view installed);

std::string describe_update_check_error(std::string_view failure);

// The running launcher's version text ("0.5.17").
std::string installed_version();

// GET {backend}/api/v1/launcher/updates/latest.json with up to 3 attempts (600 ms, 1200 ms
// between them). Blocks the calling task. The error is a user text.
Result<LatestManifest> fetch_latest_manifest(AppState& st);

inline constexpr std::string_view kNoPlatformBuild = "Для вашей системы сборка ещё не опубликована";
inline constexpr std::string_view kNotNeeded = "Обновление уже не требуется — установлена последняя версия";

}  // namespace corvesta::update
