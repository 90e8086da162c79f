// Starting the game's Java process and handing it to the session monitoring; task runtime
// (the launch's task). The helpers around it are called by the launch right before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/session/handed_secrets.hpp"
#include "core/command_context.hpp"
#include "core/launch_error.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace corvesta::launch {

// What the launch tells the spawn about the run; moved into the run's monitor.
struct GameRunInfo {
    std::string slug;
    std::string version_label;
    std::string mc_version;
    uint64_t xmx_bytes = 0;              // `xmx_from_args` on the JVM arguments, 0 when none
    std::optional<uint16_t> launch_tag;  // the session broker's port, when it runs
    bool fullscreen = false;
    // The launch's access token, GAME token and broker secret: masked in all the launcher keeps
    // of the game's output and crash files.
    std::vector<std::string> secrets{};
    // The tokens the launch's broker hands the game, renewed ones as they come; none without one.
    std::shared_ptr<const session::HandedSecrets> handed{};
};

// The session broker's loopback port and per-launch secret.
struct BrokerEnv {
    uint16_t port = 0;
    std::string secret;
};

// The answer of `launch_v2`: the started game.
struct LaunchResult {
    uint32_t pid = 0;
    std::string java_exe;
    std::string instance_root;
};

// {"pid", "java_exe", "instance_root"}
ojson launch_result_json(const LaunchResult& r);

// Starts the game: program `java_exe`, arguments = JVM arguments, main class, game arguments,
// working folder `game_dir`. With `argument_folder` the arguments go through an argument file
// (the only command-line argument is "@file"): an unlinked memory file the game alone holds, or,
// where the system gives none, a file written in `argument_folder`, removed once it has been read,
// at the latest with the game's exit or the read limit; without, they stand on the command line. On success
// the process id is published as the running game, the monitor threads run, the first "launcher://done" has
// been emitted and the answer is the started game. On a failed start nothing is published or emitted ("spawn:
// spawn java: …"). `app` must outlive the game (the program's own context does).
LaunchExpected<LaunchResult> spawn_game(
    const CommandContext& app, const std::string& java_exe, const std::vector<std::string>& jvm_args,
    const std::string& main_class, const std::vector<std::string>& game_args,
    const std::filesystem::path& game_dir, const std::optional<BrokerEnv>& broker, std::string launch_env,
    GameRunInfo run, const std::optional<std::filesystem::path>& argument_folder = {});

// `mc_version` is newer than 1.12 (a version without a readable major counts as newer).
bool modern_version(std::string_view mc_version);

// True when one argument is exactly "--fullscreen".
bool has_fullscreen_arg(const std::vector<std::string>& game_args);

// True when a line of <game folder>/options.txt, trimmed, is "fullscreen:true" (ASCII case
// ignored); false when none is or the file cannot be read.
bool options_fullscreen(const std::filesystem::path& game_dir);

// Appends a read-only handle for every *.jar / *.js file below `folder` (extension compared
// lower-cased). Unreadable entries are skipped; linked folders are not entered, so a link loop
// cannot recurse forever (linked files are held like others).
void open_mod_files(const std::filesystem::path& folder, std::vector<files::HeldFile>& held);

// For a per-run natives copy (already taken out of its clean-up guard by the caller, so it is
// kept): writes its owner mark; when that fails the mark file is removed. Nothing without a copy.
void mark_natives_owner(const CommandContext& app, const std::optional<std::filesystem::path>& copy,
                        uint32_t pid);

}  // namespace corvesta::launch
