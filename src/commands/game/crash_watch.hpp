// Crash reports of a running game: the crash watcher thread and "launcher://crash-caught", the
// checks and reading of report files, and the shortening and token masking of report texts.
// The watcher runs on its own thread; the text operations on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commands/game/output.hpp"

namespace corvesta::game {

// File names of crash files that existed before the game started.
using CrashFileSnapshot = std::set<std::string>;

// Names in <game>/crash-reports, then the "hs_err_pid…" entries of the game folder.
CrashFileSnapshot take_crash_file_snapshot(const std::filesystem::path& game_dir);

// Cuts a report at its "Mod List:" line or after 400 lines, with a marker saying so.
std::string cut_mod_list(std::string_view text);

// Each line through mask_secret.
std::string mask_tokens(std::string_view text, const LaunchSecrets& secrets = {});
// The line with every one of `secrets` replaced by "***" (also a secret cut off at the line's
// end), and the value after each session-secret key ("accessToken", "Bearer ",
// "corvesta.session.token=") replaced by "***"; the rest of the line stays. Texts shorter than
// 8 bytes are no secrets of ours and are left alone, so a stray short value cannot garble every
// line.
std::string mask_secret(std::string_view line, const LaunchSecrets& secrets = {});
// The values with the forms a game may print them in (URL-encoded, JSON-escaped), longest
// first: what mask_secret is given.
LaunchSecrets mask_values(const LaunchSecrets& values);

// The reported path resolved against the game folder, when it names a ".txt" regular file in
// the game's own crash-reports folder.
std::optional<std::filesystem::path> check_reported_crash_file(const std::filesystem::path& game_dir,
                                                               std::string_view reported);

// The first 256 KiB of the file once it has any content (4 tries, 200 ms apart).
std::optional<std::string> wait_file_complete(const std::filesystem::path& p);

struct CrashWatch {
    CommandContext app;
    uint32_t pid = 0;
    Clock::time_point uptime_base;
    std::filesystem::path game_dir;
    CrashFileSnapshot snapshot;
    std::shared_ptr<GameOutputState> out;
    std::shared_ptr<CrashChannel> rx;
};

// Emits at most one "launcher://crash-caught" for the notice.
void crash_caught(const CrashWatch& w, const CrashNotice& n);

// Thread body: handles notices until both readers have ended, or 30 s after the exit.
void crash_watcher(CrashWatch w);

}  // namespace corvesta::game
