/*
 * Runs the shell as a child and sorts what it writes, one JSON value a line. Output is taken in by
 * read_line, which cuts lines from buf_ and files each as an answer or as another line. The wait
 * methods search those queues first and read on only when the wanted line is not there, so answers
 * and events may come in any order. pid_ goes back to -1 once the child is reaped, so the
 * destructor does not signal a pid that may have been reused.
 */
#include "support/shell_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvesta::test {

ShellProcess::ShellProcess(const std::map<std::string, std::string>& env, std::vector<std::string> extra_args,
                           std::string program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Stderr goes to a file, not a pipe, so it cannot fill up and block the shell while nobody
    // reads it.
    char tmpl[] = "/tmp/cv-shell-err-XXXXXX";
    int err = ::mkstemp(tmpl);
    err_path_ = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies on 0 and 1 survive the exec, while the pipes' own descriptors close. A copy of
    // in[1] left in the child would keep it from seeing the end of its input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::string bin = program.empty() ? std::string(CORVESTA_BIN_DIR) + "/command-shell" : program;
    std::vector<std::string> args{bin};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    // The child gets these variables alone; nothing is inherited from the test's environment, PATH
    // included.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("spawn command-shell");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_fd_ = in[1];
    out_fd_ = out[0];
}

ShellProcess::~ShellProcess() {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    ::unlink(err_path_.c_str());
}

// The pipes stay open, so output written before the kill can still be read.
void ShellProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void ShellProcess::send(const json& line) {
    std::string s = line.dump() + "\n";
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        // A write may take only part of the line, so the rest is sent in further rounds.
        ssize_t n = ::write(in_fd_, p, left);
        if (n <= 0) throw std::runtime_error("write to command-shell");
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool ShellProcess::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Buffered lines are served before the deadline is looked at, so a late call still gets
        // what was already read.
        auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            // Parsed without exceptions: a line that is not JSON becomes a discarded value among
            // others_, and its text stays in written_.
            json v = json::parse(line, nullptr, false);
            written_.push_back(line);
            // {"id":3,"ok":null} is an answer; {"event":"x"} goes to others_.
            if (v.is_object() && v.contains("id") && (v.contains("ok") || v.contains("err")))
                answers_.push_back(v);
            else
                others_.push_back(v);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Also keeps a negative time from poll(), which would wait without end.
        if (left.count() <= 0) return false;
        pollfd pfd{out_fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r <= 0) return false;
        char chunk[65536];
        ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        // A chunk may end inside a line; the rest waits in buf_ for the next read.
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

json ShellProcess::wait_answer(int id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if ((*it)["id"] == id) {
                json v = *it;
                answers_.erase(it);
                return v;
            }
        }
        // Answers to other ids stay queued for their own callers.
        if (!read_line(deadline))
            throw std::runtime_error("no answer from command-shell for id " + std::to_string(id) +
                                     "; stderr: " + stderr_text());
    }
}

json ShellProcess::call(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
    int id = next_id();
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return wait_answer(id, timeout);
}

std::optional<json> ShellProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    for (;;) {
        for (size_t i = seen; i < others_.size(); ++i) {
            if (others_[i].is_object() && others_[i].value("event", "") == name) {
                json v = others_[i];
                others_.erase(others_.begin() + static_cast<long>(i));
                return v;
            }
        }
        // Lines are only appended while this loop waits, so the next search starts after those
        // already checked.
        seen = others_.size();
        if (!read_line(deadline)) return std::nullopt;
    }
}

int ShellProcess::finish(std::chrono::milliseconds timeout) {
    ::close(in_fd_);
    in_fd_ = -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reading on keeps the shell from blocking on a full pipe while it ends.
    while (read_line(deadline)) {
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A death by signal is told as 128 plus its number: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    // pid_ is still set here, so the destructor kills and reaps the shell.
    return -1;
}

int ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
    // The output pipe may outlive the shell (a child it started inherits it), so the end of the
    // process is watched, not the end of its output.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        while (read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Picks up lines written between the last read and the exit.
            while (read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    return -1;
}

// False again once wait_answer has taken the answer.
bool ShellProcess::answered(int id) const {
    for (const auto& a : answers_)
        if (a["id"] == id) return true;
    return false;
}

std::string ShellProcess::stderr_text() const {
    std::ifstream in(err_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace corvesta::test
