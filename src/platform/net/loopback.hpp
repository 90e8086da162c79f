// A small HTTP/1.1 listener on 127.0.0.1: binding, accepting, reading a request head and a
// declared body, and writing an answer, every wait bounded by a deadline and cut short by a stop.
// Routes and answers are the caller's. Any thread; a connection is used by one thread at a time,
// a stop handle by any.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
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

// A place a connection takes in its listener's count while it lives.
class Seat {
  public:
    Seat() = default;
    explicit Seat(std::shared_ptr<std::atomic<size_t>> count);
    Seat(Seat&& o) noexcept = default;
    Seat& operator=(Seat&& o) noexcept;
    ~Seat();

  private:
    void leave();
    std::shared_ptr<std::atomic<size_t>> count_;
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
    friend class ServingLoop;
    Connection(int fd, std::shared_ptr<StopState> stop, Seat seat = {});

    // Waits for `events` on the socket; Done when the socket is ready.
    Outcome wait(short events, Deadline deadline) const;

    files::HeldFile fd_;
    std::shared_ptr<StopState> stop_;
    Seat seat_;
};

// What the gathering of one request waits for next.
struct Await {
    size_t limit;       // the most bytes the request may hold in all
    Deadline deadline;  // when waiting for more ends
};

// Decides, from the bytes a connection has sent so far (none at first, right after the
// accept), whether its request is complete (nothing) or what to wait for. Made once per
// connection, so it may keep state, such as when the head came in.
using Gather = std::function<std::optional<Await>(std::string_view bytes)>;

// A connection whose request was gathered, as far as it came.
struct Gathered {
    Connection conn;
    std::string bytes;
    Outcome read;  // Done: complete; else Full, Closed, TimedOut or Failed, as for read_until
    runtime::Clock::time_point accepted;
    // Set by the handler for an answer written: the listener ends the sending side and drops
    // what the peer still sends (at most `drop_limit` bytes, for at most `time`) before it
    // closes, so that the close does not reset an answer the peer has not read yet. The wait
    // holds no worker.
    struct Linger {
        runtime::Clock::duration time;
        size_t drop_limit;
    };
    std::optional<Linger> linger;
};

// How a listener serves: one thread (the caller's) polls every connection it holds until its
// request is in, and a few threads of the listener's own run the handler, so a crowd of peers
// that send nothing costs no thread and never delays another listener's work.
struct Serving {
    // Connections held at once, from the accept until closed, of peers of the launcher's own
    // user id; and apart from them, of peers of any other user, so that a crowd of one kind never
    // takes the other's places. A new connection past its kind's limit is refused at once, with a
    // reset: a peer already held keeps its place until its own deadline.
    size_t max_connections = 64;
    size_t max_others = 64;
    // Beyond `max_connections`, new connections of the launcher's own user id wait here holding
    // no place, so that one crowd of the player's programs cannot shut out another. One that sends
    // its first bytes takes a free place, or else the place of the connection that has held its
    // own longest without sending a byte, which is closed with a reset. Past these too, and at its
    // deadline if it sent nothing, a new connection is refused. 0: refused at once.
    size_t own_waiting = 0;
    // The sockets (inodes) of the processes served even when the launcher's own user's crowd
    // fills its places (the game and the processes below it). Asked once for the new connections
    // of one round that would wait or be refused otherwise. May be empty.
    std::function<std::vector<uint64_t>()> favoured_sockets;
    size_t workers = 1;
    std::function<Gather()> gather;
    // Runs on a worker; false ends the listener (the answers that linger still finish).
    std::function<bool(Gathered&)> on_request;
    // On the polling thread: a failed accept (the system's error text); the loop goes on.
    std::function<void(const std::string&)> on_accept_failure;
    // On the polling thread: a new connection was refused, its kind's places being taken
    // (`own`: a peer of the launcher's own user id). May be empty.
    std::function<void(bool own)> on_refused;
    // On the polling thread: a silent connection of the launcher's own user gave its place up
    // to a waiting one that sent its request. May be empty.
    std::function<void()> on_evicted;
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

    // Serves until a handler answers false or a stop; connections are taken in the order they
    // come and handed to the workers in the order their requests complete. Out of descriptors,
    // accepting pauses a moment so the loop does not spin. The listening socket is closed when
    // the serving ends; this returns once every worker has finished.
    void serve(const Serving& how);

  private:
    Listener(files::HeldFile fd, uint16_t port, std::shared_ptr<StopState> stop);

    files::HeldFile fd_;
    uint16_t port_ = 0;
    std::shared_ptr<StopState> stop_;
};

// Who opened a loopback connection, as the kernel's socket table tells: the user id its socket
// was made under and that socket's inode (the "socket:[…]" of /proc/<pid>/fd).
struct PeerOwner {
    uint32_t uid = 0;
    uint64_t inode = 0;
};

// The owner of the peer's end of a connected loopback socket; none when the table no longer has
// it (the peer is gone) or cannot be asked.
std::optional<PeerOwner> peer_owner(int connected_fd);

// The inodes of the sockets a process holds open, in ascending order; empty when its descriptor
// table cannot be read. `proc` is the process table's folder.
std::vector<uint64_t> process_sockets(int32_t pid, const std::filesystem::path& proc = "/proc");

// The most processes `process_tree` answers, and the most entries of one folder of the process
// table it reads.
constexpr size_t kMaxTree = 64;
constexpr size_t kMaxTableEntries = 65536;

// A process and those whose parent chain reaches it (a wrapper's child that runs the game, and
// that one's own), `pid` first, then by generation; at most kMaxTree. Read from the threads'
// children lists where the system keeps them, else from every process's parent link. Empty for
// a pid below 1.
std::vector<int32_t> process_tree(int32_t pid, const std::filesystem::path& proc = "/proc");

// The sockets of every process of `process_tree`, in ascending order.
std::vector<uint64_t> process_tree_sockets(int32_t pid, const std::filesystem::path& proc = "/proc");

// Where a request head ends (just after its blank line, CR LF or bare LF), once it has arrived.
std::optional<size_t> header_end(std::string_view bytes);

}  // namespace corvesta::loopback
