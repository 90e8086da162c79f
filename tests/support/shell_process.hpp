// Runs build/bin/command-shell as a child and talks JSON lines to it; test thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvesta::test {

using nlohmann::json;

class ShellProcess {
  public:
    // program: the command-shell binary to run (a copy or link of it placed elsewhere); none: the built one.
    ShellProcess(const std::map<std::string, std::string>& env, std::vector<std::string> extra_args = {},
                 std::string program = {});
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;

    // Sends one call and waits for the answer with that id; other lines are kept.
    json call(const std::string& cmd, const json& args = json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void send(const json& line);
    // Waits for the answer line {"id": id, ...}.
    json wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the next event of that name (earlier events stay queued).
    std::optional<json> wait_event(const std::string& name,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The payload of the next event of that name.
    std::optional<json> wait_payload(const std::string& name,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto e = wait_event(name, timeout);
        if (!e) return std::nullopt;
        return e->value("payload", json());
    }
    // Every line read so far that was neither an answer nor already taken.
    const std::vector<json>& other_lines() const { return others_; }
    // Every line of standard output read so far, as the shell wrote it (key order included).
    const std::vector<std::string>& written_lines() const { return written_; }
    // Closes input and waits for the exit; answers the exit status.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the shell to end by itself (input left open); answers the exit status, or -1.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Ends the shell at once with SIGKILL, as a crash would, and reaps it.
    void kill_now();
    // Whether an answer with that id was read (and not yet taken).
    bool answered(int id) const;
    int next_id() { return ++last_id_; }
    std::string stderr_text() const;

  private:
    bool read_line(std::chrono::steady_clock::time_point deadline);
    int pid_ = -1, in_fd_ = -1, out_fd_ = -1;
    std::string err_path_;
    std::string buf_;
    std::vector<json> answers_, others_;
    std::vector<std::string> written_;
    int last_id_ = 0;
};

// The error text of an answer, empty when it succeeded.
inline std::string err_of(const json& answer) {
    return answer.contains("err") ? answer["err"].get<std::string>() : "";
}

// The value of a successful answer, else a text that names the answer (so comparisons fail).
inline json ok_of(const json& answer) {
    return answer.contains("ok") ? answer["ok"] : json("answer without ok: " + answer.dump());
}

}  // namespace corvesta::test
