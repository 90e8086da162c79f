/*
 * Finds an executable, starts it and reports within about three seconds whether it failed.
 * open_with_desktop takes the path from find_program, hands it to run_opener and turns the
 * OpenerError into one reason text. The child is collected by the polling loop or, when it
 * outlives the wait, by a detached thread.
 */
#include "platform/opener.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace corvesta::opener {

// Splits at the first '=', so "A=b=c" gives "A" and "b=c". Entries with no '=' or with an empty
// name are left out; duplicates stay.
Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
    // A name with a slash is already a path and comes back unchecked, so a missing file shows only
    // when it is started.
    if (name.find('/') != std::string::npos) return name;
    std::string_view rest = search_path;
    for (;;) {
        size_t end = rest.find(':');
        std::string_view dir = rest.substr(0, end);
        // An empty entry stands for the current folder, as in a shell: "/bin::/usr/bin" tries
        // "/bin", "." and "/usr/bin".
        std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

Expected<void, OpenerError> run_opener(const std::string& program, const std::vector<std::string>& argv,
                                       const std::optional<Environment>& env,
                                       const std::optional<std::string>& cwd) {
    process::SpawnRequest request;
    request.program = program;
    request.argv = argv;
    // No environment leaves request.env unset, while an empty Environment hands over an empty
    // list; the two are different requests.
    if (env) {
        std::vector<std::string> lines;
        for (const auto& [k, v] : *env) lines.push_back(fmt::format("{}={}", k, v));
        request.env = std::move(lines);
    }
    if (cwd) request.cwd = *cwd;
    auto child = process::spawn(request);
    if (!child) return std::unexpected(OpenerError{Failure::Start, os_error_text(child.error())});
    const pid_t pid = child->pid;

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(3)) {
            // Still running: a reaper waits for it (without one it stays a zombie until the launcher ends).
            (void)runtime::start_detached("opener-reap", [pid] {
                int st = 0;
                while (::waitpid(pid, &st, 0) == -1 && errno == EINTR) {
                }
            });
            return {};
        }
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A child ended by a signal fails WIFEXITED, so it is reported as Exited, just like a
            // non-zero code.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return std::unexpected(OpenerError{Failure::Exited, process::exit_status_text(status)});
        }
        // A result of 0 (still running) and an interrupted call both fall through to the sleep and
        // another try.
        if (r == -1 && errno != EINTR)
            return std::unexpected(OpenerError{Failure::Query, os_error_text(errno)});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Status open_with_desktop(const std::string& target) {
    const char* path = std::getenv("PATH");
    auto program = find_program("xdg-open", path ? path : "/usr/local/bin:/usr/bin:/bin");
    if (!program) return fail(fmt::format("xdg-open не найден: {}", os_error_text(ENOENT)));
    auto r = run_opener(*program, {"xdg-open", target}, std::nullopt, std::nullopt);
    if (!r) {
        if (r.error().kind == Failure::Exited)
            return fail(fmt::format("xdg-open завершился с ошибкой: {}", r.error().text));
        return fail(r.error().text);
    }
    return {};
}

}  // namespace corvesta::opener
