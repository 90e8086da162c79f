// The blob download worker: one blob from the CDN or its mirror edges into the blob cache, with
// attempts, edge switching, storage-answer texts and SHA-256 checked as the bytes arrive.
// A worker lives on one lane of the run's MultiLoop; everything it does runs there, except the
// blocking work (hashing a file already in place, the DNS diagnosis) that it hands to the
// blocking pool and picks up again on its lane.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_state.hpp"
#include "core/launch_error.hpp"
#include "core/launch_state.hpp"
#include "platform/net/http_multi.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

// The mirror edges of one download run, shared by all its workers.
struct EdgeState {
    std::vector<std::string> mirror_bases;  // edge k (from 1) uses base k-1
    std::atomic<uint64_t> current_edge{0};
    std::mutex m;
    std::set<std::string> failed_files;  // lower-cased hashes that failed on set_edge
    uint64_t set_edge = 0;
};

// Process-wide counters of the download engine.
struct DownloadCounters {
    std::atomic<uint64_t> download_failure_counter{0};  // stepped before every retry
    std::atomic<uint64_t> retry_log_counter{0};
    std::mutex dns_m;
    std::set<std::string> dns_diagnosed_hosts;
};

// `temp_name_counter`: with the process id it makes every temporary name of the install unique.
struct TempNameCounter {
    std::atomic<uint64_t> value{0};
};
uint64_t next_temp_name(AppState& st);

enum class FailureClass { Edge, Object, Unrelated };
FailureClass failure_class(const LaunchError& e);
bool is_retryable_failure(const LaunchError& e);

// The refusal "{phrase}. Файл: {name}" with its status, StorageDenied for 401 and 403 (shown as
// "STORAGE_DENIED: {phrase}. Файл: {name} (HTTP {status})"); writes the "хранилище отказало" log line.
LaunchError storage_failure_text(long status, std::string_view body, std::string_view address);

// The SHA-256 of a file in lower-case hex: Io "open {}: {}" or "read {}: {}".
LaunchExpected<std::string> hash_file(const fs::path& p);
// The file's digest equals `expected` (same length, ASCII case ignored).
LaunchExpected<bool> file_has_sha256(const fs::path& p, std::string_view expected);

inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What every worker of one run shares.
struct DownloadRun {
    AppState* st = nullptr;
    http::MultiLoop* loop = nullptr;
    EdgeState* edges = nullptr;
    std::shared_ptr<std::atomic<uint64_t>> bytes_done;
    CancelScope cancel = CancelScope::none();
    std::atomic<bool> aborted{false};  // the run gave up: workers stop at their next step
    std::string backend_origin;        // resolved once per run
    // The fan-out folders made real by this run, so each is walked once, not once per file.
    std::mutex folders_m;
    std::unordered_set<std::string> folders_made;
};

// One `download_file` call. `done` is called once, on the worker's lane, with the outcome; an
// abort of the run answers Cancelled.
struct BlobDownload {
    std::string address;
    fs::path destination;
    std::string expected_hash;
    uint64_t size = 0;
    bool size_declared = true;  // the manifest gave a size (0 or more)
    // The stage's plan looked at the blob moments ago and found it missing or wrong, so the first
    // attempt does not look again (a cold install is thousands of blobs). Later attempts do:
    // another task or process may have finished the blob meanwhile.
    bool planned = false;
    size_t lane = 0;
    std::function<void(LaunchStatus)> done;
};

void download_file(std::shared_ptr<DownloadRun> run, BlobDownload d);

}  // namespace corvesta::install
