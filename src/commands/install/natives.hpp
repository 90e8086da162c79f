// The build's native libraries: unpacking the platform jars into the game folder's shared
// "natives" folder, and a per-run copy under "natives-runs" when a library there is busy.
// Blocking (run on the blocking pool); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/install/manifest.hpp"
#include "core/app_state.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

inline constexpr uint64_t kNativeEntryMax = 64ull << 20;
// All native files of one extraction are held in memory until written; this bounds them.
inline constexpr uint64_t kNativesTotalMax = 512ull << 20;
inline constexpr std::string_view kOwnerMarkName = ".cv-owner";

struct NativesJob {
    fs::path jar;                      // inside the game folder
    std::vector<std::string> exclude;  // entry-name prefixes not unpacked
};

struct NativesOutcome {
    fs::path dir;  // the folder the game must use
    // Set when a per-run copy was made: the busy file and its error number.
    std::optional<std::pair<std::string, std::optional<int32_t>>> locked;
    uint64_t updated = 0;  // files written into the natives folder
};

// Holds a per-run copy; dropping it while it still holds one removes the copy.
class NativesCopyGuard {
  public:
    NativesCopyGuard() = default;
    explicit NativesCopyGuard(fs::path copy) : copy_(std::move(copy)) {}
    NativesCopyGuard(NativesCopyGuard&& o) noexcept : copy_(std::move(o.copy_)) { o.copy_.reset(); }
    NativesCopyGuard& operator=(NativesCopyGuard&& o) noexcept;
    NativesCopyGuard(const NativesCopyGuard&) = delete;
    ~NativesCopyGuard();
    const std::optional<fs::path>& path() const { return copy_; }
    // Takes the copy out, so it stays on disk (the started game owns it now).
    std::optional<fs::path> release();

  private:
    std::optional<fs::path> copy_;
};

// Manifest path → exclusion prefixes ("libraries/…" keys).
using NativesExclusions = std::map<std::string, std::vector<std::string>>;

// `next_platform_jar` over the whole list: a job for every ".jar" entry whose `os` list names the
// platform key, in manifest order. Paths that could leave the game folder are never jobs.
std::vector<NativesJob> platform_native_jobs(const std::vector<FileEntry>& entries,
                                             std::string_view platform_key, const fs::path& game_dir,
                                             const NativesExclusions& exclusions);

// The file operation the extraction replaces files with; tests put a busy file in its way.
using NativesRename = std::function<int(const fs::path& from, const fs::path& to)>;

// `extract_natives`: old copies cleaned, every native file collected, changed files written into
// `natives_dir`, or a per-run copy in `runs_dir` after a busy file.
LaunchExpected<NativesOutcome> extract_natives(AppState& st, const fs::path& runs_dir,
                                               const std::vector<NativesJob>& jobs,
                                               const fs::path& natives_dir,
                                               const NativesRename& rename_seam = {});

// The start time of a process in whole seconds since the epoch, none when it is not running.
std::optional<uint64_t> process_start_seconds(uint32_t pid);

// Writes <folder>/.cv-owner = "{pid} {start time in seconds}" (0 when the process is not found);
// logs "[natives] метка владельца в {} не записана: {}" and answers false on failure.
bool write_natives_owner_mark(const std::filesystem::path& folder, uint32_t pid);

}  // namespace corvesta::install
