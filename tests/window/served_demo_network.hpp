// The demo fake network served by the fakenet binary, as `make demo` serves it, for window
// tests; test thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "window/window_harness.hpp"

namespace corvesta::test {

// tests/fixtures/demo/serve.sh: the fixture written out and served by the fakenet binary, as
// `make demo` serves it.
class ServedDemoNetwork {
  public:
    explicit ServedDemoNetwork(const fs::path& dir) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::map<std::string, std::string> env;
        if (const char* p = std::getenv("PATH")) env["PATH"] = p;
        pid_ = spawn_process("/bin/bash",
                             {std::string(CORVESTA_FIXTURES_DIR) + "/demo/serve.sh", dir.string(),
                              CORVESTA_TESTGAME_JAR, std::string(CORVESTA_BIN_DIR) + "/fakenet"},
                             env, out[1], -1);
        ::close(out[1]);
        out_fd_ = out[0];
        // One line per server after the CA's line; the demo has one server.
        for (int i = 0; i < 2 && origin_.empty(); ++i) {
            json line = json::parse(read_next_line(out_fd_, 60s), nullptr, false);
            if (line.is_object()) origin_ = line.value("origin", "");
        }
        // fakenet goes on printing every request it serves: read them away, so that a full pipe
        // never stalls it.
        drain_ = std::thread([fd = out_fd_] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~ServedDemoNetwork() { stop(); }
    // Ends the network now: its port refuses every connection afterwards.
    void stop() {
        if (pid_ < 0) return;
        stop_process(pid_);
        pid_ = -1;
        if (drain_.joinable()) drain_.join();
        ::close(out_fd_);
    }
    const std::string& origin() const { return origin_; }

  private:
    int pid_ = -1, out_fd_ = -1;
    std::string origin_;
    std::thread drain_;
};

}  // namespace corvesta::test
