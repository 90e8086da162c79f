// The JVM's fatal-error file hs_err_pid<pid>.log of a game run. HotSpot writes the whole command
// line into it (the session token with it), readable by everyone. So the JVM writes it into a
// folder of the game folder that only the player can enter, and once the game has ended a copy
// with the launch's secrets masked takes its place in the game folder, where crash files are
// looked for. Launch task (before the start) and exit watcher (after the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/game/crash_watch.hpp"
#include "platform/result.hpp"

namespace corvesta::game {

inline constexpr std::string_view kJvmErrorFolder = ".cv-jvm-errors";

// "-XX:ErrorFile=<game folder>/.cv-jvm-errors/hs_err_pid%p.log": the JVM puts its pid for "%p";
// a "%" of the path itself is doubled.
std::string jvm_error_file_option(const std::filesystem::path& game_dir);

// Before the start: makes <game folder>/.cv-jvm-errors a real folder (a link in its place is
// refused) that only the player can enter, 0700 whatever the umask; one of another user's is
// refused. Error files of runs whose game ended after the launcher (nobody placed their copy) are
// placed now, masked of every session key. Only when this succeeds does the JVM get
// jvm_error_file_option: without it the JVM writes into the game folder itself, where the exit
// handles the file as well.
Status prepare_jvm_error_folder(const std::filesystem::path& game_dir);

// The error files in <game folder>/.cv-jvm-errors of games that have ended (the launcher that
// started them ended first), placed masked of every session key, and those such a game wrote into
// the game folder itself, masked there; answers how many.
size_t place_ended_jvm_error_files(const std::filesystem::path& game_dir);
// The same for every game folder of the data folder, at start-up: a raw file must not wait, with
// the token in it, for the next launch of its server.
void place_ended_jvm_error_files_at_start(const std::filesystem::path& data_dir);

// After the game `pid` has ended: its error file, from the private folder when that is still the
// launcher's own (or written by the JVM into the game folder itself, when it had none), becomes
// <game folder>/hs_err_pid<pid>.log with `secrets` and every session key masked, mode 0600; no
// unmasked copy stays. A file of that name that existed before the start (`before`) is left
// alone, and the masked copy then stays in the private folder. Answers the placed file.
std::optional<std::filesystem::path> place_masked_jvm_error_file(const std::filesystem::path& game_dir,
                                                                 uint32_t pid, const LaunchSecrets& secrets,
                                                                 const CrashFileSnapshot& before);

}  // namespace corvesta::game
