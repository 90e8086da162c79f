// A small HTTP/1.1 listener on 127.0.0.1: binding, accepting, reading a request head and a
// declared body, and writing an answer, every wait bounded by a deadline and cut short by a stop.
// Routes and answers are the caller's. Any thread; a connection is used by one thread at a time,
// a stop handle by any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"

namespace corvesta::loopback {

using Deadline = runtime::Clock::time_point;

// The most a request head (or a request line) may take.
constexpr size_t kMaxHead = 8192;

struct StopState;

// Ends the listener's accept loop and every wait of its connections; connections close
// unanswered where they were waiting. The stop stays: nothing waits again after it.
class StopHandle {
  public:
    StopHandle() = default;
    explicit StopHandle(std::shared_ptr<StopState> s) : s_(std::move(s)) {}
    void stop() const;
    bool stopped() const;

  private:
    std::shared_ptr<StopState> s_;
};

// How a read or a write ended.
enum class End {
    Done,      // the wanted bytes are in (or out)
    Full,      // the limit was reached before the wanted end
    Closed,    // the peer ended its side first
    TimedOut,  // the deadline passed
    Failed,    // a socket error (`err`)
    Stopped,   // the listener was stopped
};

struct Outcome {
    End end = End::Done;
    int err = 0;  // the errno of Failed
    bool ok() const { return end == End::Done; }
};

// One accepted connection; closed when dropped.
class Connection {
  public:
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    // Appends to `buf` until `complete(buf)` holds, `buf` holds `limit` bytes (never more), the
    // peer closes or the deadline passes. Bytes that arrived stay in `buf` whatever the end; a
    // `buf` that is complete already is not read further.
    Outcome read_until(std::string& buf, const std::function<bool(std::string_view)>& complete, size_t limit,
                       Deadline deadline);
    // The request head: up to its blank line (`header_end`), at most kMaxHead bytes. Bytes of
    // the body that came in the same reads are in `buf` too.
    Outcome read_head(std::string& buf, Deadline deadline);
    // Appends until `buf` holds `size` bytes: the rest of a declared body.
    Outcome read_to(std::string& buf, size_t size, Deadline deadline);

    // Writes every byte before the deadline.
    Outcome write_all(std::string_view bytes, Deadline deadline);

    // Ends the sending side, then reads and drops what the peer still sends (at most
    // `drop_limit` bytes, for at most `linger`), so that the close does not reset a connection
    // whose answer the peer has not read yet.
    void finish(runtime::Clock::duration linger, size_t drop_limit);

  private:
    friend class Listener;
    Connection(int fd, std::shared_ptr<StopState> stop);

    // Waits for `events` on the socket; Done when the socket is ready.
    Outcome wait(short events, Deadline deadline) const;

    int fd_ = -1;
    std::shared_ptr<StopState> stop_;
};

class Listener {
  public:
    struct OpenFailure {
        enum class Stage { Bind, Address } stage;  // making or binding the socket; reading its port
        std::string text;                          // the system's error text
    };

    // A listening socket on 127.0.0.1 with a port the system chose.
    static std::expected<Listener, OpenFailure> open(int backlog);

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    uint16_t port() const { return port_; }
    StopHandle stop_handle() const { return StopHandle(stop_); }

    // The accept loop: hands every connection to `on_connection` in the order they come, until
    // it answers false or a stop. A failed accept goes to `on_accept_failure` with the system's
    // error text and the loop goes on (after a short pause when the process is out of
    // descriptors, so that it does not spin). The listening socket is closed when this returns.
    void serve(const std::function<bool(Connection)>& on_connection,
               const std::function<void(const std::string&)>& on_accept_failure);

  private:
    Listener(int fd, uint16_t port, std::shared_ptr<StopState> stop);

    int fd_ = -1;
    uint16_t port_ = 0;
    std::shared_ptr<StopState> stop_;
};

// Where a request head ends (just after its blank line, CR LF or bare LF), once it has arrived.
std::optional<size_t> header_end(std::string_view bytes);

}  // namespace corvesta::loopback
