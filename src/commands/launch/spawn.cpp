/*
 * Starts the game's Java process and connects everything that watches it. spawn_game works in a
 * fixed order: choose how the arguments travel, take the crash file snapshot, hold the mod files,
 * start the process, publish its pid and monitor, start the crash watch and output readers, emit
 * the first done payload, start the exit watch. A failure before the process exists is returned as
 * an error; later ones do not undo the start. The watching threads share one GameOutputState, and
 * both readers get a sender on the crash watch's channel.
 */
#include "commands/launch/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "commands/game/crash_watch.hpp"
#include "commands/game/exit.hpp"
#include "commands/game/load_history.hpp"
#include "commands/game/load_model.hpp"
#include "commands/game/output.hpp"
#include "commands/install/natives.hpp"
#include "commands/install/progress.hpp"
#include "commands/launch/argument_file.hpp"
#include "commands/session/broker.hpp"
#include "commands/session/state_records.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace corvesta::launch {

namespace fs = std::filesystem;

namespace {

// JVMs take extra options from variables like these, so an inherited one would change the game's
// JVM settings beside the arguments built by the launch.
constexpr std::string_view kRemovedJavaOptions[] = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
                                                    "OPENJ9_JAVA_OPTIONS", "IBM_JAVA_OPTIONS"};

bool removed_variable(std::string_view name, bool with_broker) {
    for (auto r : kRemovedJavaOptions)
        if (name == r) return true;
    // The broker's own values replace whatever the launcher inherited.
    if (with_broker && (name == "CORVESTA_SESSION_BROKER_PORT" || name == "CORVESTA_SESSION_BROKER_SECRET"))
        return true;
    return false;
}

// Copies the launcher's environment without the removed names, then appends the broker's pair.
// Filtering first matters: an inherited broker variable left in place would stand twice in the
// list, and which one a program reads is not settled.
std::vector<std::string> child_environment(const std::optional<BrokerEnv>& broker) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // An entry without "=" gives npos here, and the whole entry then counts as the name.
        std::string_view name = kv.substr(0, eq);
        if (removed_variable(name, broker.has_value())) continue;
        env.emplace_back(kv);
    }
    if (broker) {
        env.push_back(fmt::format("CORVESTA_SESSION_BROKER_PORT={}", broker->port));
        env.push_back(fmt::format("CORVESTA_SESSION_BROKER_SECRET={}", broker->secret));
    }
    return env;
}

// The started process with this side's pipe ends. Nothing closes them by itself: each must reach a
// reader thread or be closed by hand.
struct Started {
    pid_t pid = 0;
    int out_fd = -1;
    int err_fd = -1;
};

// The java path is used as given: a bare name is not looked up in PATH.
std::expected<Started, int> start_process(const std::string& program, std::vector<std::string> argv,
                                          std::vector<std::string> env, const fs::path& cwd,
                                          std::vector<int> inherit) {
    process::SpawnRequest request;
    request.inherit = std::move(inherit);
    request.program = program;
    request.argv = std::move(argv);
    request.env = std::move(env);
    request.cwd = cwd;
    // Both outputs are piped because spawn_game gives each its own reader; the input stays the
    // launcher's.
    request.in = process::Stdio::Inherit;
    request.out = process::Stdio::Pipe;
    request.err = process::Stdio::Pipe;
    auto child = CV_TRY(process::spawn(request));
    return Started{child.pid, child.out_fd, child.err_fd};
}

}  // namespace

ojson launch_result_json(const LaunchResult& r) {
    return ojson{{"pid", r.pid}, {"java_exe", r.java_exe}, {"instance_root", r.instance_root}};
}

bool has_fullscreen_arg(const std::vector<std::string>& game_args) {
    for (const auto& a : game_args)
        if (a == "--fullscreen") return true;
    return false;
}

// The file is walked line by line without copying. Trimming each line also takes off the "\r" of a
// file with Windows line ends, so " FullScreen:true\r" matches.
bool options_fullscreen(const fs::path& game_dir) {
    auto text = files::read_file(game_dir / "options.txt");
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (text::ascii_iequal(text::trim(rest.substr(0, nl)), "fullscreen:true")) return true;
        // The last line may lack a line break; it has been compared by now, so the walk ends.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return false;
}

// Walks the folder depth first. An error in listing ends only the folder it occurs in; the handles
// gathered so far stay in `held`, and the caller's walk goes on.
void open_mod_files(const fs::path& folder, std::vector<files::HeldFile>& held) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const auto& entry = *it;
        std::error_code sec;
        // The link itself is examined first, so a linked folder does not look like a folder here;
        // only afterwards is a link's target looked up, to let linked files through.
        auto st = entry.symlink_status(sec);
        if (sec) continue;
        // A linked folder is not entered (a link loop would never end); a linked file is held.
        if (fs::is_directory(st)) {
            open_mod_files(entry.path(), held);
            continue;
        }
        if (fs::is_symlink(st)) st = entry.status(sec);
        if (sec || !fs::is_regular_file(st)) continue;
        std::string name = entry.path().filename().string();
        auto dot = name.rfind('.');
        // A leading dot alone is no extension: ".jar" is skipped, while "a.b.JAR" is cut at its
        // last dot and compared as "jar".
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        for (auto& c : ext)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (ext != "jar" && ext != "js") continue;
        // A file that cannot be opened is left out without stopping the launch. O_CLOEXEC keeps
        // the handle from passing into programs the launcher starts.
        if (auto fd = files::HeldFile::open(entry.path(), O_RDONLY | O_CLOEXEC))
            held.push_back(std::move(*fd));
    }
}

// A mark that could not be written in full must not stay behind with a partial owner in it, hence
// the removal; an error of the removal itself is ignored.
void mark_natives_owner(const CommandContext&, const std::optional<fs::path>& copy, uint32_t pid) {
    if (!copy) return;
    if (!install::write_natives_owner_mark(*copy, pid)) {
        std::error_code ec;
        fs::remove(*copy / ".cv-owner", ec);
    }
}

// Reads only the first two dot-separated parts. "1.12.2" gives 1 and 12, so false; "1.20.1" gives
// 1 and 20, so true; "24w14a" has no numeric major and "26.1" has one above 1, so both are true. A
// bare "1" is false, as is a 1.x whose minor is not a plain number.
bool modern_version(std::string_view mc) {
    auto parse = [](std::string_view t) -> std::optional<uint32_t> {
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + uint64_t(c - '0');
            // Checking after every digit keeps v within 32 bits before the next step, so the
            // multiplication cannot overflow its 64 bits however long the text is.
            if (v > UINT32_MAX) return std::nullopt;
        }
        return uint32_t(v);
    };
    auto dot = mc.find('.');
    auto major = parse(mc.substr(0, dot));
    if (!major || *major >= 2) return true;
    if (*major != 1 || dot == std::string_view::npos) return false;
    std::string_view rest = mc.substr(dot + 1);
    auto minor = parse(rest.substr(0, rest.find('.')));
    return minor && *minor >= 13;
}

LaunchExpected<LaunchResult> spawn_game(const CommandContext& app, const std::string& java_exe,
                                        const std::vector<std::string>& jvm_args,
                                        const std::string& main_class,
                                        const std::vector<std::string>& game_args, const fs::path& game_dir,
                                        const std::optional<BrokerEnv>& broker, std::string launch_env,
                                        GameRunInfo run, const std::optional<fs::path>& argument_folder) {
    // The order is what java expects: everything before the main class is an option for the JVM,
    // everything after it goes to the game.
    std::vector<std::string> args(jvm_args);
    args.push_back(main_class);
    args.insert(args.end(), game_args.begin(), game_args.end());
    std::vector<std::string> argv{java_exe};
    // Held by the game alone once it has started: ours closes with the spawn.
    std::optional<ArgumentMemoryFile> argument_memory;
    // The fallback on disk: removed on every way out; for a started game once its java has read it.
    std::shared_ptr<ArgumentFile> argument_file;
    if (argument_folder) {
        // Files an ended launcher left there hold tokens, whichever way this launch hands its own.
        sweep_ended_argument_files(*argument_folder);
        // The memory file is tried first so the arguments, tokens included, need not touch the
        // disk; only when that fails is the folder used, and only when both fail does the launch
        // end here.
        auto in_memory = ArgumentMemoryFile::create(args);
        if (in_memory) {
            argument_memory = std::move(*in_memory);
            argv.push_back(argument_memory->argument());
        } else {
            log_both(
                fmt::format("[launch] файл параметров игры в памяти не создан: {} — передаём его файлом в {}",
                            in_memory.error(), path_text(*argument_folder)));
            auto written = ArgumentFile::create(*argument_folder, args);
            if (!written)
                return launch_fail(
                    LaunchError::spawn(fmt::format("файл параметров игры: {}", written.error())));
            argument_file = std::move(*written);
            argv.push_back(argument_file->argument());
        }
    } else {
        argv.insert(argv.end(), args.begin(), args.end());
    }

    // Taken before the start, so nothing the new game writes can already be part of the snapshot.
    game::CrashFileSnapshot snapshot = game::take_crash_file_snapshot(game_dir);
    // The mod files are opened before the process exists and the handles later move into the exit
    // watch, so they stay open past this function.
    std::vector<files::HeldFile> held;
    for (const char* sub :
         {"mods", "coremods", "kubejs/server_scripts", "kubejs/startup_scripts", "kubejs/client_scripts"}) {
        std::error_code ec;
        if (fs::is_directory(game_dir / sub, ec)) open_mod_files(game_dir / sub, held);
    }

    std::vector<int> inherit;
    // The argument names this open file, so its descriptor has to survive into the child; without
    // it java would have nothing to read.
    if (argument_memory) inherit.push_back(argument_memory->fd());
    auto started =
        start_process(java_exe, std::move(argv), child_environment(broker), game_dir, std::move(inherit));
    // The child has its own copy of the descriptor by now. Dropping ours before the result is
    // checked covers the failed start too.
    argument_memory.reset();
    if (!started)
        return launch_fail(LaunchError::spawn(fmt::format("spawn java: {}", os_error_text(started.error()))));
    const uint32_t pid = uint32_t(started->pid);

    auto& rg = app.state.get<RunningGame>();
    rg.pid.exchange(int32_t(pid));
    // A killed pid left from an earlier game must not carry over to this one.
    rg.killed_pid.exchange(0);
    if (run.launch_tag) session::note_session_broker_game(app.state, *run.launch_tag, int32_t(pid));

    std::vector<game::LoadRun> recent;
    if (auto path = game::load_history_path())
        recent = game::recent_valid_runs(game::read_load_history(*path),
                                         game::load_history_key(run.slug, run.version_label));
    auto expected = game::expected_from_runs(recent);

    // The monitor is filled completely before put_game_monitor makes it reachable from the shared
    // state; a field set after that could be read by another thread while it changes.
    auto monitor = std::make_shared<game::GameMonitor>(app, pid, game::Clock::now());
    monitor->expected = expected;
    monitor->slug = std::move(run.slug);
    monitor->version_label = std::move(run.version_label);
    monitor->mc_version = std::move(run.mc_version);
    monitor->xmx_bytes = run.xmx_bytes;
    monitor->launch_tag = run.launch_tag;
    monitor->fullscreen = run.fullscreen;
    monitor->recent_runs = std::move(recent);
    // Read from the monitor because run.mc_version has already been moved away.
    monitor->load.modern_version = modern_version(monitor->mc_version);
    monitor->sample.xmx_bytes = monitor->xmx_bytes;
    game::put_game_monitor(app.state, monitor);
    game::listen_for_game_ready(app.state);

    // Without the ticker the game still runs, so a failure here is only logged.
    if (auto ticker = game::start_game_load_ticker(monitor); !ticker)
        log_both(fmt::format("[game-load] тикер не запустился: {}", ticker.error()));

    auto uptime_base = game::Clock::now();
    auto out = std::make_shared<game::GameOutputState>();
    // The process's list serves what has no run at hand (a report, a saved log).
    auto& handed = *app.state.get<session::HandedSecretsRecord>().list;
    // Copied into the process's list before the move below empties run.secrets, and before any
    // reader starts, so both places know the secrets when the first output arrives.
    for (const auto& s : run.secrets) handed.add(s);
    out->secrets = std::move(run.secrets);
    out->handed = std::move(run.handed);
    if (argument_file) {
        // A wrapper in the java's place may print before it starts the JVM: the file goes once
        // it has been read, and at the latest with the game's exit or the read limit.
        out->on_exit = [argument_file] { argument_file->remove(); };
        if (!argument_file->watched())
            log_both(fmt::format(
                "[launch] за чтением файла параметров игры не уследить — он будет удалён через "
                "{} с или с выходом игры",
                std::chrono::duration_cast<std::chrono::seconds>(kArgumentFileReadLimit).count()));
        if (auto watching = argument_file->remove_once_read(); !watching)
            log_both(fmt::format(
                "[launch] ожидание чтения файла параметров игры не запущено: {} — он будет удалён с "
                "выходом игры",
                watching.error()));
    }
    auto channel = std::make_shared<game::CrashChannel>();
    std::vector<std::thread> joinable;
    // Collects the threads that started, for the exit watch, and logs those that did not. The
    // answer tells the reader loop whether someone now owns the pipe.
    auto keep = [&joinable](std::string_view what, Result<std::thread> started) {
        if (started)
            joinable.push_back(std::move(*started));
        else
            log_both(fmt::format("[game] {} не запущен: {}", what, started.error()));
        return bool(started);
    };
    {
        // One sender for each reader. The block bounds their lives: each is moved into its
        // reader's closure, and no usable sender is left in this function afterwards.
        game::CrashChannel::Sender out_tx(channel);
        game::CrashChannel::Sender err_tx(channel);
        // The watch gets copies of the snapshot and the shared pointers, since the exit watch
        // below still needs them.
        keep("сторож падений",
             runtime::start_thread("game-crash-watch",
                                   [w = game::CrashWatch{app, pid, uptime_base, game_dir, snapshot, out,
                                                         channel}] { game::crash_watcher(w); }));
        // A reader closes its pipe however it ends (also abnormally), so the game gets write
        // errors instead of blocking on a full pipe; a reader that never started leaves it here.
        for (auto [stream, fd, tx] : {std::tuple{"stdout", started->out_fd, &out_tx},
                                      std::tuple{"stderr", started->err_fd, &err_tx}}) {
            // The sender sits behind a shared pointer so that the closure stays copyable, and so
            // that it can be moved out although the closure's own members are const when it runs.
            auto reader = runtime::start_thread(
                fmt::format("game-{}", stream),
                [app, stream, fd, monitor, out,
                 tx = std::make_shared<game::CrashChannel::Sender>(std::move(*tx))] {
                    game::game_output_reader(app, stream, fd, monitor, out, std::move(*tx));
                });
            if (!keep("чтение вывода игры", std::move(reader))) files::HeldFile{fd}.reset();
        }
    }

    // The install's last state goes out before the start, so the screen never ends on a stage and
    // counts sampled before the last file, the check and Java, which can all fall inside one tick.
    install::progress_settle(app.state, app.events);
    // Emitted before the exit watch starts, so for a game that dies at once the watch's reports
    // come after this one.
    game::DonePayload first;
    first.ok = true;
    first.error_message = "Клиент запущен";
    first.pid = pid;
    game::emit_done(app, first);

    // From here the exit watch owns the mod file handles, the started threads and the snapshot. It
    // lives behind a shared pointer, and the thread body moves it out, so that body may run only
    // once.
    auto watch = std::make_shared<game::ExitWatch>(
        game::ExitWatch{app, pid, std::move(held), std::move(joinable), game_dir, std::move(launch_env),
                        uptime_base, out, std::move(snapshot), monitor});
    // Serves two cases: it is given to the thread start as the failure handler, and it is called
    // directly when the thread cannot be started, so a game without an exit watch is still
    // reported.
    auto fault = [app, pid](const std::string& message) { game::report_monitor_fault(app, pid, message); };
    if (auto started_watch = runtime::start_detached(
            "game-exit-watch", [watch] { game::exit_watcher(std::move(*watch)); }, fault);
        !started_watch) {
        log_both(fmt::format("[game] наблюдение за выходом не запущено: {}", started_watch.error()));
        fault(started_watch.error());
    }

    return LaunchResult{pid, java_exe, path_text(game_dir)};
}

}  // namespace corvesta::launch
