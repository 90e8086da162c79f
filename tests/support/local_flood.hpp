// Local peers for the loopback listeners' tests: floods of idle connections run as separate
// processes (as the player or as another user), and the test game as a child; test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvesta::test {

// `processes` loopback-flood children, each holding `hold` idle connections to the port and
// re-opening each one it loses. With `other_user` (when the test runs as root) they run under
// the "nobody" ids. Ready once each has opened its first `hold`.
class LoopbackFlood {
  public:
    LoopbackFlood(uint16_t port, size_t hold, size_t processes, bool other_user);
    ~LoopbackFlood();
    LoopbackFlood(const LoopbackFlood&) = delete;
    LoopbackFlood& operator=(const LoopbackFlood&) = delete;

    // Every child started and reported its first connections open.
    bool ready() const { return ready_; }
    // Ends each child by its pid; answers the connections they opened, a second, together.
    double stop();

  private:
    struct Child {
        pid_t pid;
        int out;
    };
    std::vector<Child> children_;
    bool ready_ = false;
};

// The test game started with the broker's port and secret and TESTGAME_SCRIPT; its standard
// output is read here. With a `wrapper`, that program is started with the java command after it,
// as a Java path that is a script; the child and what it starts are a process group of their own.
// Ended by its pid (the group's) when dropped, if still running.
class TestGameChild {
  public:
    TestGameChild(uint16_t broker_port, const std::string& secret, const std::string& script,
                  const std::string& wrapper = "");
    ~TestGameChild();
    TestGameChild(const TestGameChild&) = delete;
    TestGameChild& operator=(const TestGameChild&) = delete;

    pid_t pid() const { return pid_; }
    // Reads its standard output until `text` has come (60 s at most guards a hung test).
    bool wait_for(const std::string& text);
    // A line on its standard input, for which an "await" step waits.
    void go();
    // Its whole standard output, once it exits (60 s at most guards a hung test), then reaped.
    std::string output();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string seen_;  // its output read so far
};

// Standard error (fd 2) goes to a file while this lives; `text()` reads what came so far.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const;

  private:
    int saved_ = -1;
    std::string path_;
};

}  // namespace corvesta::test
