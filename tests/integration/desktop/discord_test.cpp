/*
 * Drives the shell process through its Discord commands and checks three things: the replies, the
 * frames that reach a Unix socket, and the text on stderr. A fake server inside the test process
 * reads frames on its own thread and stores them under a mutex, and the tests take copies from
 * there. It must be listening before the shell is told to switch the integration on. The last test
 * uses no socket: it serves the application id over loopback HTTP and compares the shell's
 * answers.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// The answer's value; an error answer shows up as its text so it can never pass for a value.
}  // namespace

namespace {

// A stand-in for Discord's local socket: answers the handshake with READY and every command
// with its nonce, and records the frames it got.
class FakeDiscord {
  public:
    struct Frame {
        uint32_t op;
        json body;
    };

    // Bind and listen finish before the thread starts, so a client may connect as soon as the
    // constructor returns; the connection waits in the listen queue until serve() accepts it.
    explicit FakeDiscord(const fs::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so the path keeps
        // its terminating NUL.
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("fake discord socket");
        th_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag stops the accept loop, the two shutdowns wake a thread blocked
    // in accept4 or recv, and only after the join is the listening descriptor closed, so the
    // thread can't use a number that has already been released.
    ~FakeDiscord() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        drop_client();
        th_.join();
        ::close(fd_);
    }

    // Closes the current connection, as Discord does when it quits.
    void drop_client() {
        std::lock_guard lk(m_);
        // Shutdown rather than close, because serve() owns the descriptor. Its blocked recv then
        // returns 0, read_exact fails and serve() closes the socket itself.
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }

    // Returns a copy made under the lock, so a test can index it while the server thread goes on
    // appending.
    std::vector<Frame> frames() {
        std::lock_guard lk(m_);
        return frames_;
    }
    int connections() {
        std::lock_guard lk(m_);
        return connections_;
    }

  private:
    // A stream socket may hand over a frame in pieces, so this loops until n bytes have arrived.
    // End of stream and errors both give false; n of 0 succeeds without touching the socket, which
    // lets an empty body through.
    static bool read_exact(int fd, char* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // The header is two 32-bit numbers in host byte order, opcode then body length in bytes: a
    // 20-byte body goes out as 28 bytes in one send. MSG_NOSIGNAL keeps a client that has gone
    // away from killing the test process with SIGPIPE.
    static void write_frame(int fd, uint32_t op, const json& body) {
        std::string text = body.dump();
        uint32_t head[2] = {op, static_cast<uint32_t>(text.size())};
        std::string bytes(reinterpret_cast<char*>(head), 8);
        bytes += text;
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Serves one client at a time; a reconnecting client is accepted only after the previous
    // connection has ended.
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::lock_guard lk(m_);
                client_ = c;
                ++connections_;
            }
            for (;;) {
                uint32_t head[2];
                if (!read_exact(c, reinterpret_cast<char*>(head), 8)) break;
                std::string body(head[1], '\0');
                if (!read_exact(c, body.data(), body.size())) break;
                json j = json::parse(body, nullptr, false);
                {
                    // The frame is stored before the reply is written, so a client that has
                    // received its reply can count on frames() already holding the request.
                    std::lock_guard lk(m_);
                    frames_.push_back({head[0], j});
                }
                if (head[0] == 0)
                    write_frame(c, 1, {{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}});
                else if (head[0] == 1)
                    write_frame(c, 1, {{"cmd", j["cmd"]}, {"nonce", j["nonce"]}, {"evt", nullptr}});
                else if (head[0] == 2)
                    break;
            }
            // Closing and resetting happen under one lock, so drop_client() never shuts down a
            // number that was closed and perhaps reused.
            std::lock_guard lk(m_);
            ::close(c);
            client_ = -1;
        }
    }

    // The mutex guards client_, connections_ and frames_. The listening descriptor needs no lock:
    // it is set before the thread starts and closed after the join.
    int fd_ = -1, client_ = -1, connections_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Frame> frames_;
    std::thread th_;
};

// A socket file that nobody listens on, as a Discord that crashed leaves behind.
void leave_stale_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Bind creates the socket file and close does not remove it. With no listen behind it, a later
    // connect to that path is refused.
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("stale discord socket");
}

// Points the runtime directory into the temporary home, so the socket lookup there finds only what
// the test has planted.
std::map<std::string, std::string> env_with_runtime(const TempHome& home) {
    auto env = home.env();
    fs::create_directories(home.root() / "run");
    env["XDG_RUNTIME_DIR"] = (home.root() / "run").string();
    return env;
}

}  // namespace

TEST(Discord, PresenceFramesAndConnectionLife) {
    TempHome home;
    auto env = env_with_runtime(home);
    // Discord runs in its Flatpak sandbox, a later candidate; the first one is a stale socket.
    leave_stale_socket(home.root() / "run" / "discord-ipc-0");
    fs::create_directories(home.root() / "run/app/com.discordapp.Discord");
    FakeDiscord discord(home.root() / "run/app/com.discordapp.Discord/discord-ipc-0");
    ShellProcess shell(env);

    // Before the integration is switched on nothing is sent and nothing printed.
    EXPECT_EQ(ok_of(shell.call("discord_set_activity", {{"details", "d"}, {"state", "s"}})), false);
    // Taken before the switch-on and rounded down to whole seconds, so it is a lower bound for the
    // start time sent later.
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(ok_of(shell.call("set_discord_rpc", {{"enabled", true}, {"appId", "  1234567890  "}})),
              nullptr);
    // A second switch-on with another id keeps the connection and only resets the status.
    EXPECT_EQ(ok_of(shell.call("set_discord_rpc", {{"enabled", true}, {"appId", "999"}})), nullptr);
    EXPECT_EQ(ok_of(shell.call("discord_set_activity", {{"details", "Играет"}, {"state", "Сервер Alpha"}})),
              true);
    EXPECT_EQ(ok_of(shell.call("discord_clear_activity")), nullptr);

    auto frames = discord.frames();
    // Handshake, one default status for each of the two switch-ons, the custom status, and the
    // clear. The call made before the switch-on adds no frame.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].op, 0u);
    EXPECT_EQ(frames[0].body, (json{{"v", 1}, {"client_id", "1234567890"}}));
    for (int i : {1, 2}) {
        const json& act = frames[i].body["args"]["activity"];
        EXPECT_EQ(frames[i].body["cmd"], "SET_ACTIVITY");
        EXPECT_EQ(act["details"], "В лаунчере");
        EXPECT_EQ(act["state"], "Выбирает сборку");
        EXPECT_EQ(act["assets"], (json{{"large_image", "logo"}, {"large_text", "Corvesta"}}));
        EXPECT_GE(act["timestamps"]["start"].get<int64_t>(), before);
        // Both default statuses carry the same start time, so the second switch-on must not
        // restart the elapsed clock.
        EXPECT_EQ(act["timestamps"]["start"], frames[1].body["args"]["activity"]["timestamps"]["start"]);
        EXPECT_TRUE(frames[i].body["args"]["pid"].is_number_integer());
        EXPECT_TRUE(frames[i].body["nonce"].is_string());
    }
    EXPECT_NE(frames[1].body["nonce"], frames[2].body["nonce"]);
    EXPECT_EQ(frames[3].body["args"]["activity"]["details"], "Играет");
    EXPECT_EQ(frames[3].body["args"]["activity"]["state"], "Сервер Alpha");
    EXPECT_EQ(frames[4].body["cmd"], "SET_ACTIVITY");
    // Clearing is the same command with the activity key left out.
    EXPECT_FALSE(frames[4].body["args"].contains("activity"));
    EXPECT_EQ(discord.connections(), 1);

    // Discord quits: the next update fails once, loudly; later ones fail silently.
    discord.drop_client();
    // Leaves time for the hang-up to reach the shell and for the server thread to go back to
    // accepting.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ok_of(shell.call("discord_set_activity", {{"details", "a"}, {"state", "b"}})), false);
    EXPECT_EQ(ok_of(shell.call("discord_set_activity", {{"details", "a"}, {"state", "b"}})), false);
    // Switching on again reconnects; switching off clears and closes.
    EXPECT_EQ(ok_of(shell.call("set_discord_rpc", {{"enabled", true}, {"appId", "42"}})), nullptr);
    EXPECT_EQ(ok_of(shell.call("set_discord_rpc", {{"enabled", false}})), nullptr);
    // An id of blanks counts as none: the call still succeeds, but no connection is made, so the
    // count below stays at 2.
    EXPECT_EQ(ok_of(shell.call("set_discord_rpc", {{"enabled", true}, {"appId", "   "}})), nullptr);
    EXPECT_EQ(shell.finish(), 0);

    frames = discord.frames();
    // The five earlier frames plus handshake, default status, clear and close. The two failed
    // updates left nothing here.
    ASSERT_EQ(frames.size(), 9u);
    EXPECT_EQ(frames[5].body["client_id"], "42");
    EXPECT_EQ(frames[6].body["args"]["activity"]["details"], "В лаунчере");
    EXPECT_FALSE(frames[7].body["args"].contains("activity"));
    EXPECT_EQ(frames[8].op, 2u);
    EXPECT_EQ(discord.connections(), 2);
    std::string err = shell.stderr_text();
    size_t first = err.find("[discord] не удалось обновить статус: ");
    EXPECT_NE(first, std::string::npos) << err;
    // Searching again from just past the first hit proves that two failed updates printed one
    // line.
    EXPECT_EQ(err.find("[discord] не удалось обновить статус: ", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("[discord] app id не задан — интеграция пропущена"), std::string::npos) << err;
}

TEST(Discord, NoDiscordRunning) {
    TempHome home;
    ShellProcess shell(env_with_runtime(home));
    // A missing client is not an error for the switch-on or the clear; only the status update
    // reports it, with false.
    EXPECT_EQ(ok_of(shell.call("set_discord_rpc", {{"enabled", true}, {"appId", "1"}})), nullptr);
    EXPECT_EQ(ok_of(shell.call("discord_set_activity", {{"details", "a"}, {"state", "b"}})), false);
    EXPECT_EQ(ok_of(shell.call("discord_clear_activity")), nullptr);
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(shell.stderr_text().find("[discord] клиент недоступен: сокет Discord не найден\n"),
              std::string::npos)
        << shell.stderr_text();
}

TEST(Discord, ApplicationIdFromThePublicConfiguration) {
    // The id comes back untrimmed, while a blank one, a non-string or a body that is not an object
    // gives null. A 503 is an error even when its body holds a usable id.
    struct Case {
        int status;
        std::string body;
        json expected;  // {"ok": …} or {"err": …}
    } cases[] = {
        {200, R"({"discordAppId":" 123 ","other":1})", {{"ok", " 123 "}}},
        {200, R"({"discordAppId":"   "})", {{"ok", nullptr}}},
        {200, R"({"discordAppId":123})", {{"ok", nullptr}}},
        {200, R"({"discordAppId":null})", {{"ok", nullptr}}},
        {200, R"({})", {{"ok", nullptr}}},
        {200, R"(["123"])", {{"ok", nullptr}}},
        {503, R"({"discordAppId":"1"})", {{"err", "Конфигурация недоступна: HTTP 503"}}},
    };
    // Each case gets its own home, server and shell, so no answer can carry over from the one
    // before.
    for (const auto& c : cases) {
        TempHome home;
        LoopbackServer server;
        server.server().Get("/api/v2/launcher/public-config",
                            [&](const httplib::Request&, httplib::Response& res) {
                                res.status = c.status;
                                res.set_content(c.body, "application/json");
                            });
        server.start();
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = server.url();
        ShellProcess shell(env);
        json r = shell.call("discord_app_id");
        // With the request id removed, the whole object is compared, so an unexpected extra key
        // fails too.
        r.erase("id");
        EXPECT_EQ(r, c.expected) << c.body;
        EXPECT_EQ(shell.finish(), 0);
    }
    {
        TempHome home;
        LoopbackServer server;
        server.server().Get("/api/v2/launcher/public-config",
                            [](const httplib::Request&, httplib::Response& res) {
                                res.set_content("не JSON", "text/plain");
                            });
        server.start();
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = server.url();
        ShellProcess shell(env);
        // Searching backwards from position 0 can match only at the start, making this a prefix
        // test; the rest of the message is left open. A successful answer has no err, gives an
        // empty string and fails.
        EXPECT_EQ(shell.call("discord_app_id").value("err", "").rfind("Некорректный ответ конфигурации: ", 0),
                  0u);
        EXPECT_EQ(shell.finish(), 0);
    }
    {
        TempHome home;
        auto env = home.env();
        // The case relies on nothing listening on this port, so the request fails before there is
        // any HTTP status.
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:9";
        ShellProcess shell(env);
        EXPECT_EQ(
            shell.call("discord_app_id").value("err", "").rfind("Не удалось получить конфигурацию: ", 0), 0u);
        EXPECT_EQ(shell.finish(), 0);
    }
}
