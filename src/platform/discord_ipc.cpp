/*
 * Speaks length-prefixed JSON frames with Discord over a local Unix stream socket. A connection
 * begins with a handshake that must be answered by a READY event; after that, requests go out with
 * a fresh nonce and wait for the reply that carries it. Sending and reading share one descriptor,
 * and each wait on it is bounded by poll. When Discord sends a close frame in reply to a request,
 * the descriptor is dropped, so later calls fail at once.
 */
#include "platform/discord_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/os_error.hpp"

namespace corvesta::discord {

namespace {

// Discord answers at once; a peer that stops answering must not hold the caller for long.
constexpr int kIoTimeoutMs = 3000;
// One MiB. The length comes from the peer and decides how much memory read_frame allocates, so it
// is checked against this first.
constexpr uint32_t kMaxFrame = 1u << 20;

// Waits until the descriptor is ready for `events`. The time limit covers one wait, not a whole
// message: a peer that keeps delivering a few bytes at a time can take longer in total.
Status wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, kIoTimeoutMs);
        if (r > 0) return {};
        if (r == 0) return fail("Discord не ответил вовремя");
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// A stream socket may hand over a frame in pieces, so this loops until all n bytes are in; n = 0
// succeeds without touching the socket. An end of stream before that is an error, since a frame
// cut short is of no use.
Status read_exact(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        CV_TRY_VOID(wait_fd(fd, POLLIN));
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r == 0) return fail("Discord закрыл соединение");
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(os_error_text(errno));
        }
        got += static_cast<size_t>(r);
    }
    return {};
}

// A string member, or "" when it is missing or of another type (Discord sends null for "evt").
std::string text_field(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the user's text from a close payload or an error's data. Missing or mistyped members are
// tolerated: {"code":4000,"message":"x"} ends in "x (4000)", and without an integer code the
// parentheses are left out.
std::string close_reason(const json& payload) {
    std::string msg = payload.is_object() && payload.contains("message") && payload["message"].is_string()
                          ? payload["message"].get<std::string>()
                          : std::string("без описания");
    if (payload.is_object() && payload.contains("code") && payload["code"].is_number_integer())
        return fmt::format("Discord закрыл соединение: {} ({})", msg, payload["code"].get<int64_t>());
    return fmt::format("Discord закрыл соединение: {}", msg);
}

}  // namespace

// Shifting the bytes out by hand gives little-endian order on any host. A payload of 300 bytes
// (0x12C) has the length bytes 2C 01 00 00.
std::string encode_frame(Opcode op, std::string_view payload) {
    std::string out(8 + payload.size(), '\0');
    uint32_t v[2] = {static_cast<uint32_t>(op), static_cast<uint32_t>(payload.size())};
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((v[i] >> (8 * k)) & 0xff);
    std::memcpy(out.data() + 8, payload.data(), payload.size());
    return out;
}

// Yields 30 paths in order of preference: ten directly in the base folder, then ten for each
// sandbox folder. The first variable that is set and not empty decides the base; the later ones
// are not looked at.
std::vector<std::filesystem::path> candidate_sockets() {
    std::filesystem::path base = "/tmp";
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        if (const char* v = std::getenv(var); v && *v) {
            base = v;
            break;
        }
    }
    std::vector<std::filesystem::path> out;
    for (const char* sub : {"", "app/com.discordapp.Discord", "snap.discord"})
        for (int i = 0; i < 10; ++i) out.push_back(base / sub / fmt::format("discord-ipc-{}", i));
    return out;
}

Result<std::unique_ptr<Connection>> Connection::connect(std::string_view app_id) {
    // Keeps the most telling reason for the final failure. A socket that is merely absent (ENOENT)
    // does not replace it, so an existing socket that refused is the one reported.
    std::string last = "сокет Discord не найден";
    for (const auto& path : candidate_sockets()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path must leave room for the terminating zero that the zeroed address supplies; a
        // longer one cannot be addressed and is skipped.
        if (path.native().size() >= sizeof addr.sun_path) continue;
        std::memcpy(addr.sun_path, path.c_str(), path.native().size());
        files::HeldFile fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return fail(os_error_text(errno));
        if (::connect(fd.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno != ENOENT) last = fmt::format("{}: {}", path.string(), os_error_text(errno));
            continue;
        }
        // From here the connection owns the descriptor, so every early return below closes it.
        // Once a socket has accepted, a failure ends the whole search instead of moving on to the
        // next candidate.
        std::unique_ptr<Connection> c(new Connection(std::move(fd)));
        json hello = {{"v", 1}, {"client_id", std::string(app_id)}};
        CV_TRY_VOID(c->send_frame(Opcode::Handshake, hello.dump()));
        // Frames that are neither READY, ERROR nor a close are passed over until one of these
        // arrives or a read fails.
        for (;;) {
            auto [op, payload] = CV_TRY(c->read_frame());
            if (op == Opcode::Close) return fail(close_reason(payload));
            if (op != Opcode::Frame) continue;
            if (text_field(payload, "evt") == "READY") return c;
            if (text_field(payload, "evt") == "ERROR") {
                // The details normally sit under "data"; without it the payload itself is searched
                // for message and code.
                const json& d = payload.contains("data") ? payload["data"] : payload;
                return fail(close_reason(d));
            }
        }
    }
    return fail(last);
}

Connection::~Connection() = default;

// Sends header and payload as one buffer, continuing after short writes. An error part way leaves
// an incomplete frame in the stream.
Status Connection::send_frame(Opcode op, std::string_view payload) {
    if (!fd_.valid()) return fail("соединение с Discord закрыто");
    std::string bytes = encode_frame(op, payload);
    size_t done = 0;
    while (done < bytes.size()) {
        CV_TRY_VOID(wait_fd(fd_.fd(), POLLOUT));
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        ssize_t w = ::send(fd_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<size_t>(w);
    }
    return {};
}

// Answers the next frame that is not a ping; pings are handled here, so callers never see them.
Result<std::pair<Opcode, json>> Connection::read_frame() {
    if (!fd_.valid()) return fail("соединение с Discord закрыто");
    unsigned char head[8];
    CV_TRY_VOID(read_exact(fd_.fd(), reinterpret_cast<char*>(head), 8));
    // The top byte is widened before its shift because 0x80 or more shifted by 24 does not fit a
    // signed int. Bytes 2C 01 00 00 give 0x2C + 1 * 256 = 300.
    uint32_t op = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    uint32_t len = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
    if (len > kMaxFrame) return fail("Discord прислал слишком большой кадр");
    std::string body(len, '\0');
    CV_TRY_VOID(read_exact(fd_.fd(), body.data(), len));
    auto payload = jsonx::parse_lenient(body);
    if (!payload) return fail("Discord прислал неразборчивый кадр");
    if (op == static_cast<uint32_t>(Opcode::Ping)) {
        // The pong carries the ping's body back unchanged.
        CV_TRY_VOID(send_frame(Opcode::Pong, body));
        return read_frame();
    }
    return std::pair{static_cast<Opcode>(op), std::move(*payload)};
}

// `message` must have a string member "nonce", which ties the reply to the request.
Status Connection::command(const json& message) {
    std::string nonce = message["nonce"].get<std::string>();
    CV_TRY_VOID(send_frame(Opcode::Frame, message.dump()));
    for (;;) {
        auto [op, payload] = CV_TRY(read_frame());
        if (op == Opcode::Close) {
            // Dropping the descriptor makes the next send or read report a closed connection
            // instead of using a dead socket.
            fd_.reset();
            return fail(close_reason(payload));
        }
        // Events and replies to other requests are skipped, including a late reply to an earlier
        // request that timed out.
        if (op != Opcode::Frame || text_field(payload, "nonce") != nonce) continue;
        if (text_field(payload, "evt") == "ERROR") {
            const json& d = payload.contains("data") ? payload["data"] : payload;
            std::string msg = d.is_object() && d.contains("message") && d["message"].is_string()
                                  ? d["message"].get<std::string>()
                                  : payload.dump();
            return fail(fmt::format("Discord отклонил запрос: {}", msg));
        }
        return {};
    }
}

Status Connection::set_activity(const Activity& a) {
    json activity = {{"state", a.state},
                     {"details", a.details},
                     {"timestamps", {{"start", a.start}}},
                     {"assets", {{"large_image", "logo"}, {"large_text", "Corvesta"}}}};
    std::string nonce = CV_TRY(crypto::new_uuid_hyphenated());
    return command({{"cmd", "SET_ACTIVITY"},
                    {"args", {{"pid", static_cast<int64_t>(::getpid())}, {"activity", activity}}},
                    {"nonce", nonce}});
}

// The same command as set_activity, but its args have no "activity" member, which is what clears
// the presence.
Status Connection::clear_activity() {
    std::string nonce = CV_TRY(crypto::new_uuid_hyphenated());
    return command(
        {{"cmd", "SET_ACTIVITY"}, {"args", {{"pid", static_cast<int64_t>(::getpid())}}}, {"nonce", nonce}});
}

void Connection::close() {
    // Makes a second close, or one after Discord closed first, do nothing.
    if (!fd_.valid()) return;
    (void)send_frame(Opcode::Close, "{}");
    ::shutdown(fd_.fd(), SHUT_RDWR);
    fd_.reset();
}

}  // namespace corvesta::discord
