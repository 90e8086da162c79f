// The launcher log and the process-wide error sinks; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/log.hpp"
#include "platform/result.hpp"

namespace corvesta {

inline constexpr uint64_t kLogRotateBytes = 2'097'152;

// One "[<unix seconds>] <text>" line; dropped while the log has no target.
void append_launcher_log(std::string_view text);

// Points the log at <data_dir>/logs/launcher.log and writes the start banner.
void init_launcher_log(const std::filesystem::path& data_dir);

// The logs folder <data_dir>/logs, made when missing: a real folder (a link planted in its place
// is refused) that only the player can enter, 0700 whatever the umask. What the launcher writes
// there (its log, saved logs with the game's output) is the player's alone, 0600.
Result<std::filesystem::path> private_logs_dir(const std::filesystem::path& data_dir);

// A line to standard error (the line feed is added).
void eprintln(std::string_view text);

// Standard error and the launcher log.
void log_both(std::string_view text);

// The error-level logging sink: "[log] <target>: <message>", first 200 records of a run.
void log_error(std::string_view target, std::string_view message);

// "[panic] <location>: <message>" to standard error and the log.
void report_panic(std::string_view location, std::string_view message);

// Terminate handler that reports the exception before the previous handler runs.
void install_panic_hook();

// Makes the launcher log the sink of the platform layer's records (`launcher_logger`): errors go
// to log_error, panics to report_panic, other lines to standard error. Once per process; a
// second call changes nothing.
void install_launcher_logger();

// Runs fn; an escaping exception is reported as a panic (through the installed sink) and answered
// as false.
using diag::exception_message;
using diag::run_guarded;

}  // namespace corvesta
