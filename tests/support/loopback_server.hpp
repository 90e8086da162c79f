// A cpp-httplib server on 127.0.0.1 with a system-chosen port, run on its own thread, for
// tests that need a real HTTP peer; test thread.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvesta::test {

struct SeenRequest {
    std::string method, path, body;
    httplib::Headers headers;
    httplib::Params params;
};

class LoopbackServer {
  public:
    LoopbackServer() {
        // Noted before the answer is written, so a client that has its answer finds it here.
        svr_.set_post_routing_handler([this](const httplib::Request& r, httplib::Response&) {
            std::lock_guard lk(m_);
            seen_.push_back({r.method, r.path, r.body, r.headers, r.params});
        });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;

    httplib::Server& server() { return svr_; }

    // Binds (to another loopback address where given) and starts serving; answers the port.
    int start(std::string host = "127.0.0.1") {
        host_ = std::move(host);
        port_ = svr_.bind_to_any_port(host_);
        th_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::yield();
        return port_;
    }
    void stop() {
        if (th_.joinable()) {
            svr_.stop();
            th_.join();
        }
    }
    int port() const { return port_; }
    std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }

    std::vector<SeenRequest> requests() {
        std::lock_guard lk(m_);
        return seen_;
    }

  private:
    httplib::Server svr_;
    std::thread th_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::mutex m_;
    std::vector<SeenRequest> seen_;
};

}  // namespace corvesta::test
