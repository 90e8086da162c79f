// Resumable download of one package archive into "<dest>.part", checked by size and SHA-256
// before it becomes dest; task runtime (the call blocks its worker while the body streams).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.hpp"
#include "platform/result.hpp"

namespace corvesta::menu_engine {

namespace fs = std::filesystem;

struct ArchiveDownload {
    std::optional<uint64_t> expected_size;
    std::chrono::milliseconds stall_timeout{60'000};
    std::string url;
    fs::path dest;
    std::optional<std::string> sha256;  // hex, compared without regard to case
    bool resume = false;
};

enum class DownloadErrorKind { Io, Network, Stalled, SizeMismatch, HashMismatch };

// "io", "network", "stalled", "size_mismatch", "hash_mismatch".
std::string_view download_error_kind_name(DownloadErrorKind k);

struct DownloadError {
    DownloadErrorKind kind;
    std::string text;
};

// Called with (bytes present in the part file, expected size or 0).
using DownloadProgress = std::function<void(uint64_t done, uint64_t total)>;

// Answers the bytes received by this call.
Expected<uint64_t, DownloadError> download_resumable(const http::Client& client, const ArchiveDownload& req,
                                                     const DownloadProgress& progress);

fs::path part_file_path(const fs::path& dest);

}  // namespace corvesta::menu_engine
