// Many HTTP transfers driven by a few threads (libcurl's multi interface): each lane is one
// thread with its own connection pool, timers and posted work. Callbacks of a transfer, timers
// and posted functions of a lane all run on that lane's thread, one at a time.
// start/post/post_after may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.hpp"

namespace corvesta::http {

struct TransferEnd {
    std::optional<Error> error;  // none: the whole answer arrived
    long status = 0;
    bool headers_received = false;
    bool stopped = false;  // a callback answered false (or keep_going did)
};

struct MultiTransfer {
    std::string url;
    Headers headers;
    std::optional<std::chrono::milliseconds> total_timeout;
    // The final answer's status line and headers; false stops the transfer.
    std::function<bool(long status, const Headers& headers)> on_headers;
    // Body bytes as they arrive; false stops the transfer.
    std::function<bool(std::string_view chunk)> on_body;
    // Asked at least once a second while the transfer runs (also when no byte arrives);
    // false stops it.
    std::function<bool()> keep_going;
    // Called exactly once, also when the loop shuts down before the transfer ended.
    std::function<void(const TransferEnd&)> on_done;
};

class MultiLoop {
  public:
    // `options` carries the connect and read time-outs and the TLS settings of every transfer.
    MultiLoop(ClientOptions options, size_t lanes);
    // Stops every lane: transfers still running end with an Aborted error; timers and posted
    // work that did not run yet are dropped.
    ~MultiLoop();
    MultiLoop(const MultiLoop&) = delete;
    MultiLoop& operator=(const MultiLoop&) = delete;

    size_t lanes() const;
    // The lane whose thread calls, if it is one of this loop's: work it gives itself needs no
    // wake-up.
    std::optional<size_t> lane_here() const;
    void start(size_t lane, MultiTransfer t);
    void post(size_t lane, std::function<void()> fn);
    void post_after(size_t lane, std::chrono::milliseconds delay, std::function<void()> fn);

  private:
    struct Lane;
    ClientOptions options_;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace corvesta::http
