// The end of a game run: the exit watcher thread, which winds the run down and emits the second
// "launcher://done", and the done payload shared with the spawn; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/game/crash_watch.hpp"
#include "commands/game/output.hpp"
#include "platform/files.hpp"

namespace corvesta::game {

struct DonePayload {
    bool ok = false;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<uint64_t> uptime_sec;
    std::optional<std::string> exit_code;
    std::optional<uint32_t> pid;
    std::optional<std::string> stderr_tail;
    std::optional<std::string> crash_file;
    std::optional<uint64_t> shutdown_sec;
    std::optional<std::string> launch_env;
};

void emit_done(const CommandContext& app, const DonePayload& p);

struct ExitWatch {
    CommandContext app;
    uint32_t pid = 0;
    std::vector<files::HeldFile> held;
    std::vector<std::thread> joinable;  // crash watcher, stdout reader, stderr reader
    std::filesystem::path game_dir;
    std::string launch_env;
    Clock::time_point uptime_base;
    std::shared_ptr<GameOutputState> out;
    CrashFileSnapshot snapshot;
    std::shared_ptr<GameMonitor> monitor;  // this run's
};

// Thread body: waits for the child, then winds the run down.
void exit_watcher(ExitWatch w);

// The watch over a run failed (its exit watcher ended abnormally or never started): the run is
// over for the launcher. Stops its monitor and broker, clears the running pid when it is still
// this run's and tells the interface with a failed "launcher://done" coded "LAUNCHER_FAULT".
void report_monitor_fault(const CommandContext& app, uint32_t pid, const std::string& message);

}  // namespace corvesta::game
