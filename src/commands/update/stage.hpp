// Staging a newer launcher beside the running one: a sealed version folder unpacked from a ZIP
// archive, or a staged application image; runs inside the calling task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "commands/update/download.hpp"
#include "commands/update/record.hpp"
#include "core/command_context.hpp"
#include "platform/result.hpp"

namespace corvesta::update {

namespace fs = std::filesystem;

// Staging and installation of one process, one at a time (`update_mutex`); in AppState.
struct UpdateMutex {
    std::mutex m;
};

// A version folder is a launcher and its few files; an archive that unpacks to more than this
// is refused before it fills the disk.
inline constexpr uint64_t kMaxUnpackedBytes = 2ull << 30;

struct StageOptions {
    DownloadOptions download;
    uint64_t max_unpacked = kMaxUnpackedBytes;
};

// This platform's entry, checked before any of it names a file or is fetched: a version that
// is one plain path component, a SHA-256 of 64 hex digits, an https address.
Result<const PlatformAsset*> checked_platform_entry(const LatestManifest& m);

Status unpack_update_archive(std::string_view bytes, const fs::path& folder,
                             uint64_t max_unpacked = kMaxUnpackedBytes);

// The complete version folder (already staged, or downloaded and unpacked now).
Result<fs::path> stage_layout_update(CommandContext& ctx, const LatestManifest& m,
                                     const StageOptions& opts = {});
// The staged image's path.
Result<fs::path> stage_appimage_update(CommandContext& ctx, const LatestManifest& m,
                                       const StageOptions& opts = {});

}  // namespace corvesta::update
