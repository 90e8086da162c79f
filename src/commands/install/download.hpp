// The download stage: every blob a build needs on this machine (and its Java runtime archive)
// into the blob cache, in two bounded pools over a few network threads; and the interface's
// `download_build_v2`. The stage blocks its calling task until it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/install/blob_cache.hpp"
#include "commands/install/build_runtime.hpp"
#include "commands/install/checked_build.hpp"
#include "commands/install/manifest.hpp"
#include "core/command_context.hpp"
#include "core/launch_error.hpp"
#include "core/launch_state.hpp"

namespace corvesta::install {

// Entries above this size go to the big pool.
inline constexpr int64_t kSmallFileMax = 1048575;
inline constexpr size_t kBigPoolPermits = 4;
inline constexpr size_t kSmallPoolStart = 8;
inline constexpr size_t kSmallPoolMax = 64;

// `download_build_files`: answers `degraded` (an optional menu-engine file could not be fetched)
// or the first failure. Starts a progress run of its own when none is active.
LaunchExpected<bool> download_build_files(CommandContext& ctx, const CancelScope& cancel,
                                          const CheckedBuild& build);

// One entry per blob (hash compared ignoring case), in their order.
std::vector<const FileEntry*> unique_blob_entries(const std::vector<FileEntry>& entries);
// The entries whose blobs must still be downloaded, checked by hash or by size. Blobs it accepts
// get a fresh modification time, so a sweep running meanwhile keeps them. With `swept`, what the
// cache sweep just saw, so a blob checked by size is not looked at again. Blocking.
std::vector<const FileEntry*> plan_downloads(AppState& st, const std::vector<const FileEntry*>& entries,
                                             const SweptFiles* swept);
std::vector<FileEntry> plan_downloads(AppState& st, const std::vector<FileEntry>& entries);
// Largest first, stable.
void sort_entries_by_size(std::vector<FileEntry>& entries);
// The mirror edges after the first: the second CDN origin, the manifest's mirrors, the provider.
std::vector<std::string> mirror_bases(const std::vector<std::string>& blob_mirrors);

}  // namespace corvesta::install
