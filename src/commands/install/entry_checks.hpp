// The checks a build's entry list passes before anything is requested, created or placed: safe
// paths, real hashes, sizes whose sum fits, no path that is both a file and a folder. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/install/manifest.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

// No build file is larger than this, and no build as a whole: far above any real build, far
// below what a signed 64-bit sum of sizes can hold.
inline constexpr int64_t kMaxEntryBytes = int64_t{64} << 30;  // 64 GiB
inline constexpr int64_t kMaxBuildBytes = int64_t{1} << 40;   // 1 TiB

// Adds a size (negative counts as 0) to a running total; none when the sum would pass the limit.
std::optional<int64_t> add_size(int64_t total, int64_t size, int64_t limit = kMaxBuildBytes);

// The entries installed on this platform, each checked: a path that stays inside the game folder
// (and fits a file name there), a hash of 64 hexadecimal digits, a size within the limits, and no
// path that another entry needs as a folder. The same path twice is allowed: the later entry counts.
LaunchExpected<std::vector<FileEntry>> check_build_entries(const std::vector<FileEntry>& entries,
                                                           std::string_view platform_key);

}  // namespace corvesta::install
