#include "commands/game/exit.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "commands/game/actions.hpp"
#include "commands/game/cover.hpp"
#include "commands/game/jvm_error_file.hpp"
#include "commands/session/broker.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

uint64_t whole_seconds(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// How the process ended, as the wait saw it.
struct ExitStatus {
    // When this is false the two fields below say nothing about the game, only that the wait
    // failed.
    bool wait_ok = true;
    std::string wait_error;  // when !wait_ok
    // Stays false for a process ended by a signal, and `code` then has no meaning.
    bool exited = false;     // ended by itself with `code`
    int code = 0;
};

ExitStatus wait_for_exit(uint32_t pid) {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the ended child unreaped, so the system cannot give its pid to another
        // process until reap_game clears the running pid and collects the child.
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return ExitStatus{false, os_error_text(errno), false, 0};
    }
    ExitStatus st;
    // For a child killed by a signal si_status holds the signal number, so it is read as an exit
    // code only for a normal exit.
    if (info.si_code == CLD_EXITED) {
        st.exited = true;
        st.code = info.si_status;
    }
    return st;
}

// The newest crash-reports ".txt" whose name is not known.
std::optional<fs::path> newest_unknown_report(const fs::path& game_dir, const CrashFileSnapshot& known) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    std::error_code ec;
    // A missing folder or an error while listing ends the loop, and the best report found so far
    // is returned.
    for (fs::directory_iterator it(game_dir / "crash-reports", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || !text::ascii_iequal(name.substr(dot + 1), "txt")) continue;
        if (known.contains(name)) continue;
        std::error_code mec;
        auto t = fs::last_write_time(it->path(), mec);
        // A file whose time cannot be read, for instance because it has just been removed, is
        // passed over without ending the search.
        if (mec) continue;
        // The comparison is strict, so of two reports with equal times the one listed first stays.
        if (!best || t > best_time) {
            best = it->path();
            best_time = t;
        }
    }
    return best;
}

ojson done_payload_json(const DonePayload& p) {
    ojson j = ojson::object();
    // The first three keys are present in each payload, with null for no error; the later ones are
    // left out when they have no value.
    j["ok"] = p.ok;
    j["errorCode"] = p.error_code ? ojson(*p.error_code) : ojson(nullptr);
    j["errorMessage"] = p.error_message ? ojson(*p.error_message) : ojson(nullptr);
    if (p.uptime_sec) j["uptimeSec"] = *p.uptime_sec;
    if (p.exit_code) j["exitCode"] = *p.exit_code;
    if (p.pid) j["pid"] = *p.pid;
    if (p.stderr_tail) j["stderrTail"] = *p.stderr_tail;
    if (p.crash_file) j["crashFile"] = *p.crash_file;
    if (p.shutdown_sec) j["shutdownSec"] = *p.shutdown_sec;
    if (p.launch_env) j["launchEnv"] = *p.launch_env;
    return j;
}

}  // namespace

void emit_done(const CommandContext& app, const DonePayload& p) {
    app.events.emit("launcher://done", done_payload_json(p));
}

namespace {

// The child is gone: stop its monitor and cover, clear the running pid and reap the child.
void reap_game(ExitWatch& w, const ExitStatus& status, Clock::time_point exit_at) {
    const uint32_t pid = w.pid;
    // The pid comparison leaves the monitor of another game running.
    if (auto m = game_monitor(w.app.state); m && m->pid == pid) m->stop.store(true);
    // An ended game's broker secret must stop working at once.
    if (w.monitor && w.monitor->launch_tag) session::stop_session_broker(w.app.state, *w.monitor->launch_tag);
    // The game may end while the loading cover is still up. A failed release is only logged,
    // because the steps below must run in any case.
    if (cover_active(w.app.state))
        if (auto st = release_cover(w.app); !st)
            log_both(fmt::format("[l31] окно после выхода игры не вернулось к обычному: {}", st.error()));

    auto& running = w.app.state.get<RunningGame>();
    {
        // Clearing the pid and reaping happen under one hold of the lock. Once waitpid returns,
        // the number may belong to a new process, so code that takes the lock must not find it
        // still recorded as the game.
        std::lock_guard lk(running.reap_lock);
        int32_t expected = int32_t(pid);
        // Changes the pid only if it is still this game's; any other value is left alone.
        running.pid.compare_exchange_strong(expected, 0);
        if (status.wait_ok) {
            int ignored = 0;
            // Returns without waiting, since the child is known to have ended. After a failed wait
            // it is skipped.
            while (::waitpid(pid_t(pid), &ignored, 0) < 0 && errno == EINTR) {
            }
        }
    }

    {
        std::lock_guard lk(w.out->m);
        // Starts the 30 seconds after which the crash watcher gives up on readers that are still
        // open.
        w.out->exited_at = exit_at;
    }
}

// Gives the output readers a few seconds to finish; one that hangs is left behind.
void join_readers(std::vector<std::thread> threads) {
    if (threads.empty()) return;
    // The promise and the threads are shared with the joiner, which may outlive this function when
    // it is detached after the time limit.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto shared = std::make_shared<std::vector<std::thread>>(std::move(threads));
    // Without a joining thread the readers are left to end on their own.
    auto joiner = runtime::start_thread("game-join", [shared, done] {
        for (auto& t : *shared)
            if (t.joinable()) t.join();
        done->set_value();
    });
    // The threads must be detached before the vector goes away, because destroying a std::thread
    // that is still joinable ends the whole program.
    if (!joiner) {
        log_both(fmt::format("[game] {}", joiner.error()));
        for (auto& t : *shared)
            if (t.joinable()) t.detach();
        return;
    }
    // Waits at most three seconds. After that the detached joiner keeps waiting for the slow
    // reader while the exit handling goes on.
    if (finished.wait_for(3s) == std::future_status::ready)
        joiner->join();
    else
        joiner->detach();
}

// What the readers left in the output state by the time the game ended.
struct OutputAtExit {
    std::string tail;
    std::optional<std::string> saved_report;
    std::optional<Clock::time_point> stopping_at;
    std::vector<SeenCrash> seen;
};

OutputAtExit output_at_exit(GameOutputState& out) {
    OutputAtExit o;
    std::lock_guard lk(out.m);
    for (size_t i = 0; i < out.output_tail.size(); ++i) {
        if (i) o.tail += '\n';
        o.tail += out.output_tail[i];
    }
    o.saved_report = out.saved_report_path;
    o.stopping_at = out.stopping_at;
    o.seen = out.seen_crashes;
    return o;
}

// With a crash file set, the text comes from that file; text without a file is the game's last
// output.
struct CrashEvidence {
    std::optional<fs::path> crash_file;
    std::optional<std::string> failure_text;
};

// The crash report of this run (the reported one, else the newest unknown one), else the JVM's
// hs_err file, else the output tail.
CrashEvidence find_crash_evidence(const ExitWatch& w, const OutputAtExit& o) {
    CrashEvidence ev;
    // Reports already announced during play are added to the old ones, so an earlier crash the
    // game survived is not taken as the cause of this exit.
    CrashFileSnapshot known = w.snapshot;
    for (const auto& s : o.seen)
        if (s.report_path) known.insert(fs::path(*s.report_path).filename().string());

    // Fills the evidence only when the file gives text, so a failed read leaves the way open to
    // the next source.
    auto read_candidate = [&](const fs::path& p) {
        if (auto text = wait_file_complete(p)) {
            ev.failure_text = mask_tokens(cut_mod_list(*text), run_secrets(*w.out));
            ev.crash_file = p;
            return true;
        }
        return false;
    };
    std::optional<fs::path> candidate;
    // The path the game itself reported goes before a search by time, provided it passes the
    // folder check and is not known yet.
    if (o.saved_report)
        if (auto ok = check_reported_crash_file(w.game_dir, *o.saved_report);
            ok && !known.contains(ok->filename().string()))
            candidate = ok;
    if (!candidate) candidate = newest_unknown_report(w.game_dir, known);
    bool found = candidate && read_candidate(*candidate);
    if (!found) {
        fs::path hs = w.game_dir / fmt::format("hs_err_pid{}.log", w.pid);
        std::error_code ec;
        // The file name contains the pid, which can repeat between runs, so a file that was there
        // before the start is not taken for this one's.
        if (fs::is_regular_file(hs, ec) && !w.snapshot.contains(hs.filename().string()))
            found = read_candidate(hs);
    }
    // The last resort, which leaves crash_file empty.
    if (!found && !o.tail.empty()) ev.failure_text = mask_tokens(o.tail, run_secrets(*w.out));
    return ev;
}

// Exit codes 254/255 right after a repeated crash report, with no stop asked since: that
// report is the cause even when it was already known.
void take_repeated_crash(const ExitWatch& w, const ExitStatus& status, CrashEvidence& ev) {
    // Evidence from a file is not overridden; text taken from the output tail may be.
    if (ev.crash_file || !status.wait_ok || !status.exited || (status.code != 254 && status.code != 255))
        return;
    std::optional<SeenCrash> latest;
    std::optional<Clock::time_point> stop_again;
    {
        std::lock_guard lk(w.out->m);
        // On equal times the later entry wins, as it was added last.
        for (const auto& s : w.out->seen_crashes)
            if (!latest || s.at >= latest->at) latest = s;
        // Read again instead of using the earlier copy, so the stop time and the list of crashes
        // come from the same moment.
        stop_again = w.out->stopping_at;
    }
    auto now = Clock::now();
    // The crash must be a repeat, at most 10 seconds old, and newer than any stop request. A crash
    // 4 seconds ago with a stop 6 seconds ago qualifies; with the stop 2 seconds ago it does not.
    if (latest && latest->repeated && (now < latest->at || now - latest->at <= 10s) &&
        (!stop_again || *stop_again < latest->at) && latest->report_path) {
        // Compared with the names from before the start only. The reports seen during play are
        // accepted here, which is the difference from find_crash_evidence.
        if (auto ok = check_reported_crash_file(w.game_dir, *latest->report_path);
            ok && !w.snapshot.contains(ok->filename().string())) {
            if (auto text = wait_file_complete(*ok)) {
                ev.failure_text = mask_tokens(cut_mod_list(*text), run_secrets(*w.out));
                ev.crash_file = *ok;
            }
        }
    }
}

DonePayload done_payload(const ExitWatch& w, const ExitStatus& status, uint64_t uptime,
                         std::optional<uint64_t> shutdown, CrashEvidence ev) {
    const uint32_t pid = w.pid;
    auto& running = w.app.state.get<RunningGame>();
    DonePayload p;
    p.uptime_sec = uptime;
    p.pid = pid;
    // Moves only the text out; the crash file in `ev` is still needed below.
    p.stderr_tail = std::move(ev.failure_text);
    int32_t killed = int32_t(pid);
    bool failed = true;
    // Tested before the exit status, so a game stopped from the launcher counts as a success
    // whatever code or signal it ended with. The exchange also uses up the mark, so it cannot
    // apply to a later game with the same pid.
    if (pid != 0 && running.killed_pid.compare_exchange_strong(killed, 0)) {
        p.ok = true;
        p.error_message = fmt::format("Клиент остановлен из лаунчера через {}c", uptime);
        if (status.wait_ok && status.exited) p.exit_code = std::to_string(status.code);
        failed = false;
    } else if (!status.wait_ok) {
        p.error_code = "CLIENT_CRASHED";
        p.error_message = fmt::format("wait failed: {}", status.wait_error);
    } else if (status.exited && status.code == 0) {
        p.ok = true;
        p.error_message = fmt::format("Клиент завершился штатно за {}c", uptime);
        p.exit_code = "0";
        failed = false;
    } else {
        // An exit with code 1 after 42 seconds gives exitCode "1" and the message "JVM завершилась
        // с кодом 1 через 42c"; a kill by signal puts the word "signal" in place of the number.
        std::string code = status.exited ? std::to_string(status.code) : std::string("signal");
        p.error_code = "CLIENT_CRASHED";
        p.error_message = fmt::format("JVM завершилась с кодом {} через {}c", code, uptime);
        p.exit_code = code;
    }
    // The crash file, shutdown time and launch environment go out only with a failure, while the
    // text found is sent with each outcome.
    if (failed) {
        if (ev.crash_file) p.crash_file = path_text(*ev.crash_file);
        p.shutdown_sec = shutdown;
        if (!w.launch_env.empty()) p.launch_env = w.launch_env;
    }
    return p;
}

// A game action queued while the game ran takes effect now.
void run_queued_action(const ExitWatch& w) {
    const uint32_t pid = w.pid;
    // Asked for by pid, so only an action queued for this game is taken.
    if (auto taken = take_queued_game_action(w.app.state, pid)) {
        log_both(fmt::format("[game-action] игра вышла — {} для {}", game_action_name(taken->action),
                             taken->slug));
        notify_game_action(w.app.state, GameActionEvent{std::string(game_action_name(taken->action)),
                                                        taken->slug, pid, "after-exit", taken->reason});
    }
}

}  // namespace

void exit_watcher(ExitWatch w) {
    ExitStatus status = wait_for_exit(w.pid);
    // Taken before the readers are joined, so the shutdown time does not include the wait for
    // them.
    const auto exit_at = Clock::now();
    game_exited(*w.out);
    reap_game(w, status, exit_at);
    // Comes before the output is copied, so that the last lines and report paths are in it, unless
    // a reader hangs past the limit.
    join_readers(std::move(w.joinable));

    uint64_t uptime = whole_seconds(w.uptime_base, Clock::now());
    OutputAtExit o = output_at_exit(*w.out);
    std::optional<uint64_t> shutdown;
    // Stays empty when no stop was noticed, which differs from a shutdown of 0 seconds.
    if (o.stopping_at) shutdown = whole_seconds(*o.stopping_at, exit_at);

    // The JVM has ended: its error file is complete and can be masked into the game folder.
    place_masked_jvm_error_file(w.game_dir, w.pid, run_secrets(*w.out), w.snapshot);
    CrashEvidence ev = find_crash_evidence(w, o);
    take_repeated_crash(w, status, ev);
    // Sent before the queued action runs, so listeners hear of this game's end before whatever
    // follows it.
    emit_done(w.app, done_payload(w, status, uptime, shutdown, std::move(ev)));

    run_queued_action(w);
    // Set only after the event and the queued action are through, so a reader of the flag finds
    // nothing of this exit still to come.
    if (w.monitor) w.monitor->wound_down.store(true);
    w.held.clear();
}

void report_monitor_fault(const CommandContext& app, uint32_t pid, const std::string& message) {
    auto m = game_monitor(app.state);
    // A monitor that belongs to a different game is dropped from consideration, so neither its
    // flags nor its broker are touched.
    if (m && m->pid != pid) m = nullptr;
    if (m) m->stop.store(true);
    if (m && m->launch_tag) session::stop_session_broker(app.state, *m->launch_tag);
    auto& running = app.state.get<RunningGame>();
    {
        std::lock_guard lk(running.reap_lock);
        // Clears the pid only if it is this game's. The child is not reaped here, as its exit has
        // not been established.
        int32_t expected = int32_t(pid);
        running.pid.compare_exchange_strong(expected, 0);
    }
    DonePayload p;
    p.ok = false;
    p.error_code = "LAUNCHER_FAULT";
    p.error_message = fmt::format("Сбой лаунчера при наблюдении за игрой: {}", message);
    p.pid = pid;
    emit_done(app, p);
    if (m) m->wound_down.store(true);
}

}  // namespace corvesta::game
