// Download of a launcher update file into memory, over the CDN mirrors with retries and
// "launcher://update-progress" events; runs inside the calling task (blocks it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_context.hpp"
#include "platform/result.hpp"

namespace corvesta::update {

// An update is a launcher image or a zipped version folder: far below this. The whole file is
// held in memory, so a broken or hostile server must not make it grow without end.
inline constexpr uint64_t kMaxUpdateDownload = 768ull << 20;

struct DownloadOptions {
    uint64_t max_bytes = kMaxUpdateDownload;
    std::chrono::milliseconds first_delay{700};
};

// The whole file, or the last failure's user text.
Result<std::string> download_update_file(CommandContext& ctx, std::string_view address,
                                         const std::optional<std::string>& expected_sha256,
                                         const DownloadOptions& opts = {});

}  // namespace corvesta::update
