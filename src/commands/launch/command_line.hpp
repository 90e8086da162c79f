// The game's command line: the version file's classpath, argument templates and placeholders,
// the agent and session options, the heap, quick play and the main class, and the environment
// summary of a launch. Plain computations; any thread (the classpath reads file presence).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/build_runtime.hpp"
#include "commands/launch/install_stretch.hpp"
#include "platform/json.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

// `LaunchPlaceholders`: placeholder name → value.
using LaunchPlaceholders = std::map<std::string, std::string, std::less<>>;

// The version file's libraries that apply on Linux and whose file is present, then the client
// jar, joined with ":". Skipped libraries get a "[launch_v2] classpath: …" line on standard error.
std::string build_classpath(const json& version_json, const fs::path& game_dir);

// `build_launch_placeholders`; the player's access token is taken as given (the caller has
// followed it to the newest, or put the game's own token in its place). A version file of the
// old form also gets "user_properties" and "auth_session".
LaunchPlaceholders build_launch_placeholders(const install::BuildRuntime& build, const fs::path& game_dir,
                                             const fs::path& natives_dir, const LaunchPlayer& player);

// `select_version_arguments`: the "jvm" or "game" templates whose rules apply here. A file
// without "arguments" but with a "minecraftArguments" text (before 1.13) gives that text split at
// blanks as its game templates, and the library path and classpath options as its JVM templates.
std::vector<std::string> select_version_arguments(const json& version_json, std::string_view which);

// `substitute_placeholders`: every known ${name} replaced; unknown ones stay as written.
std::vector<std::string> substitute_placeholders(const std::vector<std::string>& templates,
                                                 const LaunchPlaceholders& values);

inline constexpr size_t kMetadataMaxBytes = 4096;

// `authlib_prefetched_property`: "-Dauthlibinjector.yggdrasil.prefetched=<base64>" for a
// metadata document of 1 to 4096 bytes with a non-empty "signaturePublickey" and a "meta" object.
std::optional<std::string> authlib_prefetched_property(std::string_view body);

// `agent_and_session_args`: the agent, the prefetched metadata, the session token (when not
// empty) and the backend origin.
std::vector<std::string> agent_and_session_args(const fs::path& agent_jar, std::string_view token,
                                                const std::optional<std::string>& prefetched);

// The machine's total physical memory in bytes, 0 when unknown.
uint64_t total_memory_bytes();
// The most heap the launch grants on a machine with `total_mb` MiB (0 when unknown).
uint32_t max_heap_mb(uint32_t total_mb);
// `clamp_heap_mb`: the request, capped by the machine's memory.
uint32_t clamp_heap_mb(uint32_t request_mb, uint64_t total_bytes);
// `ramMb` when at least 1024, else 4096.
uint32_t requested_heap_mb(std::optional<uint32_t> ram_mb);
// `format_size_gb`: "4 ГБ", "1,5 ГБ", "2,93 ГБ".
std::string format_size_gb(uint32_t mib);

// `quick_play_server`: autoJoinServer, else $CORVESTA_QUICKPLAY_SERVER (both non-blank).
std::optional<std::string> quick_play_server(const std::optional<std::string>& auto_join);
// `main_class_of`: "mainClass" when it is text, else "net.minecraft.client.main.Main".
std::string main_class_of(const json& version_json);

// `path_diagnostics`: "ascii=… len=… [space=1] [chars=…] [trail=1] [drive=…]".
std::string path_diagnostics(const fs::path& p);
// `java_is_from_jre_cache`: the executable lies inside the cache folder (whole components).
bool java_is_from_jre_cache(const std::optional<fs::path>& cache, const fs::path& java);
// `launch_environment_summary`: agent, java, game folder, runtime name and the inherited JVM
// option variables (names and lengths only).
std::string launch_environment_summary(const fs::path& agent_jar, const fs::path& java,
                                       const fs::path& game_dir, bool in_cache);

}  // namespace corvesta::launch
