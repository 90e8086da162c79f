// The menu-engine cache folder, its keep state and the clean-up of old runtimes; any thread
// (the clean-up blocks: run it on the blocking pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"

namespace corvesta::menu_engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kKeepFileName = ".keep.json";

struct KeepState {
    std::string current;
    std::optional<std::string> previous;
};

// <data directory>/cache/uihost; nothing is created.
Result<fs::path> uihost_cache_dir(AppState& state);

// ".keep.json" of the cache folder; none when missing or unreadable (the file is left as is).
std::optional<KeepState> read_keep_state(const fs::path& cache_folder);
std::optional<KeepState> parse_keep_state(std::string_view text);

// Records the runtime as current, the one before it as previous; errors are ignored.
void keep_runtime(const fs::path& cache_folder, std::string_view runtime_key);

// Removes leftovers and every runtime folder that is not kept, not downloading (a ".part" file
// changed within 7 days) and not locked by another process. Never fails; never follows links.
void gc_uihost_cache(const fs::path& cache_folder, const std::optional<std::string>& keep_current,
                     const std::optional<std::string>& keep_previous);

// The set-up step's clean-up: reads the keep state and starts the clean-up on the blocking pool
// without waiting for it; nothing when the cache folder cannot be determined.
void start_uihost_cache_cleanup(AppState& state);

// Takes the exclusive advisory lock of an opened-or-created lock file without waiting; answers
// the descriptor holding it, or none held.
files::HeldFile try_lock_file(const fs::path& lock_path);

}  // namespace corvesta::menu_engine
