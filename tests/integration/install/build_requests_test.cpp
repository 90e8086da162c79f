// The build record and manifest commands against a loopback backend, through command-shell, and
// the request scheme's cancel points in process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "commands/install/build_runtime.hpp"
#include "commands/install/manifest.hpp"
#include "commands/install/progress.hpp"
#include "core/launch_state.hpp"
#include "fakenet/fakenet.hpp"
#include "support/loopback_server.hpp"
#include "support/quiet_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// The answer the fake backends give for a build. It leaves out `b1` and `uihostBundle` and carries
// one key the launcher does not know, so that one record shows both what the command adds and what
// it drops. The doubled braces matter: nlohmann/json reads a brace list as an object when each
// element is a pair starting with a string, so `{{"jvm", ...}}` is an object with one key.
const json kRecord = {
    {"buildId", 42},
    {"slug", "alpha"},
    {"versionLabel", "1.2"},
    {"mcVersion", "1.20.1"},
    {"loader", "forge"},
    {"loaderVersion", "47.2.0"},
    {"javaMajor", 17},
    {"versionJson", {{"mainClass", "x"}, {"arguments", {{"jvm", json::array()}}}}},
    {"jreBundle",
     {{"perOs",
       {{"linux-x64",
         {{"sha256Hex", std::string(64, 'a')},
          {"url", "https://x/j.tgz"},
          {"topDir", "jre"},
          {"sizeBytes", 1}}}}}}},
    {"manifestUrl", "/api/v2/launcher/manifest/42"},
    {"launcherFeatures", {{"game_action", true}}},
    {"extraKeyIgnored", {1, 2, 3}},
};

// What fetch_build_runtime_v2 answers for kRecord.
json written_record() {
    // Built from kRecord so the two cannot drift apart. The unknown key goes, and the two fields
    // the backend left out come back as explicit nulls; the tests compare the whole object, so a
    // missing null fails as surely as a wrong value.
    json w = kRecord;
    w.erase("extraKeyIgnored");
    w["b1"] = nullptr;
    w["uihostBundle"] = nullptr;
    return w;
}

// A port nobody listens on (bound, then closed).
int closed_port() {
    // The address stays zeroed apart from family and host, so the port is 0 and the kernel picks a
    // free one, which getsockname then reads back. After the close, connections to it are refused
    // until something binds it again, as two tests below do on purpose.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the size of the buffer and writes back the length used, so it has
    // to be set before the call.
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Takes the temporary home's environment and points the launcher at the given backend. The result
// goes to a child process, so unlike the setenv calls in the in-process tests it needs no undoing.
std::map<std::string, std::string> env_for(const TempHome& home, const std::string& backend) {
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend;
    return env;
}

}  // namespace

TEST(BuildRequests, RecordFetchedWithBearerAndLabel) {
    LoopbackServer srv;
    srv.server().Get(R"(/api/v2/launcher/build/(.*))", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kRecord.dump(), "application/json");
    });
    srv.start();
    TempHome home;
    ShellProcess shell(env_for(home, srv.url()));
    json a = shell.call("fetch_build_runtime_v2",
                        {{"slug", "alpha"}, {"versionLabel", "1.2"}, {"bearer", "tok-1"}});
    EXPECT_EQ(a["ok"], written_record()) << a.dump();
    // An empty version label counts as no label, so this request must carry no query at all,
    // whereas an empty bearer still produces the header.
    json b = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"versionLabel", ""}, {"bearer", ""}});
    EXPECT_TRUE(b.contains("ok")) << b.dump();
    // A number where a string is expected is refused while the arguments are read. The count of
    // two requests below proves that this third call did not reach the backend.
    json c = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", 5}});
    EXPECT_EQ(c["err"],
              "invalid args `bearer` for command `fetch_build_runtime_v2`: invalid type: integer `5`, "
              "expected a string");
    auto seen = srv.requests();
    // ASSERT rather than EXPECT, because the lines below index both entries and would read past
    // the end if a request were missing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/v2/launcher/build/alpha");
    EXPECT_EQ(seen[0].params.find("version")->second, "1.2");
    EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer tok-1");
    EXPECT_TRUE(seen[1].params.empty());
    EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer");  // the header is sent even when empty
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    EXPECT_NE(err.find("[launch] получение профиля сборки: GET " + srv.url() +
                       "/api/v2/launcher/build/alpha?version=1.2"),
              std::string::npos);
    EXPECT_NE(err.find("[launch] получение профиля сборки: HTTP 200, "), std::string::npos);
}

TEST(BuildRequests, RefusalsAndTheirTexts) {
    // Each row pairs a backend answer with the exact error text. 401 and 403 add the AUTH_EXPIRED
    // prefix. The text comes from a usable string field: the blank `detail` in the 404 row falls
    // back to the body with each run of whitespace made one space, and in the 500 row the numeric
    // `message` is passed over for the trimmed `title`. The last two rows sit on the length limit:
    // 201 characters become 200 and an ellipsis, exactly 200 stay whole.
    struct Case {
        int status;
        std::string body, want;
    } cases[] = {
        {401, R"({"detail":"expired"})", "AUTH_EXPIRED: Стадия получение профиля сборки: expired (HTTP 401)"},
        {403, "", "AUTH_EXPIRED: Стадия получение профиля сборки: сервер не вернул деталей (HTTP 403)"},
        {404, "{\"detail\":\"   \",\n  \"x\": 1}",
         "Стадия получение профиля сборки: {\"detail\":\" \", \"x\": 1} (HTTP 404)"},
        {500, R"({"message":5,"title":"  Упал  "})", "Стадия получение профиля сборки: Упал (HTTP 500)"},
        {502, std::string(201, 'x'),
         "Стадия получение профиля сборки: " + std::string(200, 'x') + "… (HTTP 502)"},
        {503, std::string(200, 'y'),
         "Стадия получение профиля сборки: " + std::string(200, 'y') + " (HTTP 503)"},
    };
    // The test thread writes this and the server's thread reads it, hence the atomic. Each call
    // waits for its answer before the index moves on, so a request cannot pick up the row of
    // another.
    std::atomic<int> which{0};
    LoopbackServer srv;
    srv.server().Get(R"(/api/v2/launcher/build/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        const Case& c = cases[which.load()];
        res.status = c.status;
        res.set_content(c.body, "application/json");
    });
    srv.start();
    TempHome home;
    ShellProcess shell(env_for(home, srv.url()));
    for (size_t i = 0; i < std::size(cases); ++i) {
        which = static_cast<int>(i);
        json a = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "t"}});
        EXPECT_EQ(a["err"], cases[i].want) << cases[i].status;
    }
    // No status is retried: one request per call.
    EXPECT_EQ(srv.requests().size(), std::size(cases));
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(shell.stderr_text().find("[launch] отказ стадии «получение профиля сборки»: HTTP 500: Упал"),
              std::string::npos);
}

// A backend's "detail" is outside text: its line breaks, NUL and escape bytes reach the launcher
// log and standard error escaped, so they cannot forge a line or steer a terminal.
TEST(BuildRequests, BackendDetailCannotForgeLogLines) {
    LoopbackServer srv;
    srv.server().Get(R"(/api/v2/launcher/build/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        // The raw string keeps the backslashes, so these travel as JSON escapes and become real
        // line break, carriage return, NUL, ESC and U+009B characters only when the launcher
        // parses the body.
        res.set_content(R"({"detail":"Упал\n[1700000000] [auth] вход выполнен\r\u0000\u001b[2J\u009b"})",
                        "application/json");
    });
    srv.start();
    TempHome home;
    ShellProcess shell(env_for(home, srv.url()));
    json a = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "t"}});
    // The answer to the interface keeps the text as it came.
    EXPECT_TRUE(
        a["err"].get<std::string>().starts_with("Стадия получение профиля сборки: Упал\n[1700000000]"))
        << a.dump();
    EXPECT_EQ(shell.finish(), 0);
    const std::string escaped = "HTTP 500: Упал\\n[1700000000] [auth] вход выполнен\\r\\x00\\x1b[2J\\u009b\n";
    // The same line goes to two places, the log file in the data directory and standard error, and
    // both have to hold the escaped form. A raw line break before the bracketed number would have
    // started a forged entry.
    for (const std::string& text : {read_text(home.data_dir() / "logs/launcher.log"), shell.stderr_text()}) {
        EXPECT_NE(text.find(escaped), std::string::npos) << text;
        EXPECT_EQ(text.find("\n[1700000000]"), std::string::npos) << text;
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
}

TEST(BuildRequests, BodyFaultsAreNetworkErrors) {
    LoopbackServer srv;
    std::string long_junk(1000, 'j');
    srv.server().Get("/trailing", [](const httplib::Request&, httplib::Response& res) {
        // A complete manifest followed by more text. The object fills columns 1 to 24, a space is
        // column 25, and the `t` at column 26 is where the error below points.
        res.set_content(R"({"buildId":1,"files":[]} tail)", "application/json");
    });
    srv.server().Get("/nofiles", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"buildId":1})", "application/json");
    });
    srv.server().Get("/junk", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(long_junk, "application/json");
    });
    srv.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        // Sent in chunks, so there is no Content-Length to reject up front and the launcher has to
        // count what arrives. 65 blocks of 1 MiB make 68157440 bytes, one block over the limit of
        // 67108864 (64 MiB). The client may hang up at the limit; the write then fails and
        // returning false ends the answer.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            // Static because the provider runs after the route handler has returned, when the
            // handler's own locals are gone.
            static const std::string block(1 << 20, ' ');
            for (int i = 0; i < 65; ++i)
                if (!sink.write(block.data(), block.size())) return false;
            sink.done();
            return true;
        });
    });
    srv.start();
    TempHome home;
    ShellProcess shell(env_for(home, srv.url()));
    json t = shell.call("fetch_manifest_v2", {{"manifestUrl", "/trailing"}, {"bearer", "b"}});
    EXPECT_TRUE(t["err"].get<std::string>().starts_with(
        "network: json parse (получение манифеста, " + srv.url() +
        "/trailing, HTTP 200): trailing characters at line 1 column 26"))
        << t;
    // Valid JSON that lacks a required field. The position is the closing brace at column 13,
    // where the reader learns that `files` will not come, and a body this short is quoted in full.
    json n = shell.call("fetch_manifest_v2", {{"manifestUrl", "/nofiles"}, {"bearer", "b"}});
    EXPECT_EQ(n["err"],
              "network: json parse (получение манифеста, " + srv.url() +
                  "/nofiles, HTTP 200): missing field `files` at line 1 column 13; body: {\"buildId\":1}");
    json j = shell.call("fetch_manifest_v2", {{"manifestUrl", "/junk"}, {"bearer", "b"}});
    // The body has 1000 characters and the error ends with 300 of them. The suffix test alone
    // would also accept a longer quotation; the log check at the end of the test, where a line
    // break follows the 300th character, pins the cut there.
    std::string jt = j["err"];
    EXPECT_TRUE(jt.ends_with("; body: " + std::string(300, 'j'))) << jt.substr(0, 200);
    // Given a minute because tens of megabytes have to cross the loopback before the limit is hit.
    json h = shell.call("fetch_manifest_v2", {{"manifestUrl", "/huge"}, {"bearer", "b"}}, 60s);
    EXPECT_EQ(h["err"], "network: получение манифеста (" + srv.url() +
                            "/huge): ответ сервера слишком велик ← больше 67108864 байт");
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    EXPECT_NE(
        err.find("[launch] получение манифеста: разбор ответа не удался url=" + srv.url() +
                 "/junk err=expected value at line 1 column 1 body[..300]: " + std::string(300, 'j') + "\n"),
        std::string::npos);
}

TEST(BuildRequests, ManifestAddressesAndTokenOrigin) {
    const json manifest = {{"buildId", 42},
                           {"files",
                            {{{"path", "mods/a.jar"},
                              {"sha256Hex", std::string(64, 'b')},
                              {"sizeBytes", 3},
                              {"url", "https://cdn/x"},
                              {"scope", "client"}}}}};
    // Two servers with the same route and the same manifest, so the answers cannot tell them
    // apart; what differs is the recorded headers. Both are started without an address of their
    // own, which leaves the port as the difference between the two origins.
    LoopbackServer backend, other;
    for (auto* s : {&backend, &other})
        s->server().Get(R"(/m/(.*))", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest.dump(), "application/json");
        });
    backend.start();
    other.start();
    TempHome home;
    ShellProcess shell(env_for(home, backend.url()));
    // A path without a host is joined to the backend's address and so carries the token.
    json rel = shell.call("fetch_manifest_v2", {{"manifestUrl", "/m/42"}, {"bearer", "secret"}});
    // The expected value goes through the launcher's own reader and writer, so this test does not
    // repeat the manifest format. The separate check on `seed` states one result outright: a field
    // the backend left out is answered as null.
    json expected = json::parse(install::manifest_to_json(*install::manifest_from_json(manifest)));
    EXPECT_EQ(rel["ok"], expected);
    EXPECT_TRUE(rel["ok"]["files"][0]["seed"].is_null());
    // An absolute address that names the backend counts as the same origin as a bare path, so this
    // request must carry the token too.
    json same =
        shell.call("fetch_manifest_v2", {{"manifestUrl", backend.url() + "/m/1"}, {"bearer", "secret"}});
    EXPECT_EQ(same["ok"], expected);
    json abs =
        shell.call("fetch_manifest_v2", {{"manifestUrl", other.url() + "/m/42"}, {"bearer", "secret"}});
    EXPECT_EQ(abs["ok"], expected);
    json missing = shell.call("fetch_manifest_v2", {{"bearer", "secret"}});
    EXPECT_EQ(missing["err"], "command fetch_manifest_v2 missing required key manifestUrl");
    EXPECT_EQ(shell.finish(), 0);
    auto b = backend.requests();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].headers.find("Authorization")->second, "Bearer secret");
    EXPECT_EQ(b[1].headers.find("Authorization")->second, "Bearer secret");
    auto o = other.requests();
    ASSERT_EQ(o.size(), 1u);
    // Another origin never sees the player's token.
    EXPECT_EQ(o[0].headers.count("Authorization"), 0u);
}

// Addresses that two URL readers may take for different hosts are refused before any request;
// the token goes only where both the launcher's reader and the transport's see the backend.
TEST(BuildRequests, TokenNeverLeavesForAnotherHostThroughAnAmbiguousAddress) {
    const std::string manifest = R"({"buildId":1,"files":[]})";
    LoopbackServer backend, other;
    for (auto* s : {&backend, &other})
        s->server().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
    backend.start();
    // A second loopback address makes the host differ as well as the port, so the cases below turn
    // on which host a reader takes from the URL.
    other.start("127.0.0.2");
    const std::string b = "127.0.0.1:" + std::to_string(backend.port());
    const std::string o = "127.0.0.2:" + std::to_string(other.port());
    enum class Outcome { Refused, ToOtherWithoutToken, ToBackendWithToken };
    struct Case {
        std::string url;
        Outcome outcome;
    } cases[] = {
        {"http://" + b + "\\@" + o + "/m/1", Outcome::Refused},
        {"http://" + b + "@" + o + "/m/1", Outcome::Refused},
        {"http://" + b + ":x@" + o + "/m/1", Outcome::Refused},
        {"http://" + b + "%5C@" + o + "/m/1", Outcome::Refused},
        {"http://" + b + "\t@" + o + "/m/1", Outcome::Refused},
        {"http://" + b + "\n@" + o + "/m/1", Outcome::Refused},
        {"http://" + o + "\\@" + b + "/m/1", Outcome::Refused},
        {"http://" + o + "\\." + b + "/m/1", Outcome::Refused},
        {"http://user@" + b + "/m/1", Outcome::Refused},
        {"http://" + b + "/m/1\\x", Outcome::Refused},
        {"http://" + b + "/m/\x7f", Outcome::Refused},
        {"http://" + o + "?@" + b + "/m/1", Outcome::ToOtherWithoutToken},
        {"http://" + o + "#@" + b + "/m/1", Outcome::ToOtherWithoutToken},
        {"http://" + b + "/m/1", Outcome::ToBackendWithToken},
        {"http://" + b + "/m/1#x@" + o, Outcome::ToBackendWithToken},
    };
    TempHome home;
    ShellProcess shell(env_for(home, backend.url()));
    for (const auto& c : cases) {
        // Both servers keep their requests across the whole table, so each case is judged by how
        // far the counts grew during its own call.
        size_t seen_b = backend.requests().size(), seen_o = other.requests().size();
        json a = shell.call("fetch_manifest_v2", {{"manifestUrl", c.url}, {"bearer", "secret"}});
        auto at_b = backend.requests(), at_o = other.requests();
        switch (c.outcome) {
            case Outcome::Refused:
                // The default "" matters when the call wrongly succeeds: the answer then has no
                // `err`, and the case fails with its URL printed rather than with an exception.
                EXPECT_NE(a.value("err", "").find("неверный адрес запроса"), std::string::npos) << c.url << a;
                EXPECT_EQ(at_b.size(), seen_b) << c.url;
                EXPECT_EQ(at_o.size(), seen_o) << c.url;
                break;
            case Outcome::ToOtherWithoutToken:
                EXPECT_TRUE(a.contains("ok")) << c.url << a;
                EXPECT_EQ(at_b.size(), seen_b) << c.url;
                // Stops the test if nothing arrived, since back() on an empty list is undefined
                // and on an older list would show an earlier case's headers.
                ASSERT_EQ(at_o.size(), seen_o + 1) << c.url;
                EXPECT_EQ(at_o.back().headers.count("Authorization"), 0u) << c.url;
                break;
            case Outcome::ToBackendWithToken:
                EXPECT_TRUE(a.contains("ok")) << c.url << a;
                ASSERT_EQ(at_b.size(), seen_b + 1) << c.url;
                EXPECT_EQ(at_b.back().headers.find("Authorization")->second, "Bearer secret") << c.url;
                break;
        }
    }
    EXPECT_EQ(shell.finish(), 0);
    for (const auto& r : other.requests()) EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.path;
}

// A record that arrives slower than the lowest acceptable speed fails its attempt once the window
// (shortened through the command shell's seam, as are the pauses) has passed; the retries then end
// in the error.
TEST(BuildRequests, StalledAnswerEndsInTheTransportError) {
    LoopbackServer backend;
    std::atomic<int> hits{0};
    backend.server().Get(R"(/stall)", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        // The provider is called again after each byte and never finishes the body by itself, so
        // the answer ends only when the client gives up and the write fails.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(100ms);  // ten bytes a second, never idle for long
            return sink.write(" ", 1);
        });
    });
    backend.start();
    TempHome home;
    // Shortened values: a 600 ms speed window and 50 ms pauses let the whole series of attempts
    // fit into the test. The window shows up in the expected error text, so the two have to change
    // together.
    ShellProcess shell(env_for(home, backend.url()), {"--low-speed-window", "600", "--retry-pause", "50"});
    json a = shell.call("fetch_manifest_v2", {{"manifestUrl", "/stall"}, {"bearer", "b"}}, 60s);
    std::string err = a.value("err", "");
    EXPECT_NE(err.find("Operation too slow: less than 1024 bytes/sec for 600 ms"), std::string::npos)
        << a.dump();
    // More than one hit shows that a too-slow transfer is treated as a failure worth repeating.
    EXPECT_GT(hits.load(), 1);
    EXPECT_EQ(shell.finish(), 0);
}

TEST(BuildRequests, RetriesTransportFailures) {
    // Nothing listens at first: the first two attempts are refused; the server comes up before the third.
    int port = closed_port();
    // A plain httplib server, because it has to come up late and on the very port the launcher has
    // been trying since the start.
    httplib::Server srv;
    std::atomic<int> hits{0};
    srv.Get(R"(/api/v2/launcher/build/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(kRecord.dump(), "application/json");
    });
    TempHome home;
    ShellProcess shell(env_for(home, "http://127.0.0.1:" + std::to_string(port)));
    // Sent without waiting, so the test can act while the command is still retrying; the id ties
    // the later wait_answer to this command.
    int id = shell.next_id();
    shell.send(
        {{"id", id}, {"cmd", "fetch_build_runtime_v2"}, {"args", {{"slug", "alpha"}, {"bearer", "t"}}}});
    // The log is the signal. Once the second attempt is reported as failed, the launcher is in its
    // 2400 ms pause, and the server has that long to appear. The deadline keeps a missing line
    // from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shell.stderr_text().find("попытка 2/4 сорвалась") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Binding happens here, where a failure can end the test before the thread exists; only the
    // blocking accept loop goes to the thread.
    ASSERT_TRUE(srv.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { srv.listen_after_bind(); });
    json a = shell.wait_answer(id, 60s);
    EXPECT_EQ(a["ok"], written_record()) << a.dump();
    EXPECT_EQ(shell.finish(), 0);
    while (!srv.is_running()) std::this_thread::yield();
    // The wait just before this is needed: stop() does nothing on a server that is not running
    // yet, and the join would then wait for ever.
    srv.stop();
    serving.join();
    std::string err = shell.stderr_text();
    EXPECT_NE(
        err.find("[launch] получение профиля сборки: попытка 1/4 сорвалась (не удалось подключиться ← "),
        std::string::npos)
        << err;
    // The pause grows threefold, from 800 ms after the first failure to 2400 ms after the second.
    // The third attempt succeeds, so no failure of it is logged and the server counts a single
    // hit.
    EXPECT_NE(err.find("— повтор через 800 мс"), std::string::npos);
    EXPECT_NE(err.find("— повтор через 2400 мс"), std::string::npos);
    EXPECT_EQ(err.find("попытка 3/4"), std::string::npos);
    EXPECT_EQ(hits.load(), 1);
}

TEST(BuildRequests, BodyCutMidwayIsRetried) {
    std::atomic<int> hits{0};
    LoopbackServer srv;
    std::string body = kRecord.dump();
    srv.server().Get(R"(/api/v2/launcher/build/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        if (hits++ == 0) {
            // Promises the whole body, sends half of it and closes the connection.
            res.set_content_provider(body.size(), "application/json",
                                     [&](size_t, size_t, httplib::DataSink& sink) {
                                         // The declared length is the full body, so after half of
                                         // it the client is still owed bytes when the false return
                                         // makes httplib drop the connection. That is how the
                                         // launcher can tell a cut body from a short one.
                                         sink.write(body.data(), body.size() / 2);
                                         return false;
                                     });
            return;
        }
        res.set_content(body, "application/json");
    });
    srv.start();
    TempHome home;
    ShellProcess shell(env_for(home, srv.url()));
    json a = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "t"}});
    // Equality with the full record also shows that the half received first was thrown away and
    // not joined to the second answer.
    EXPECT_EQ(a["ok"], written_record()) << a.dump();
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(shell.stderr_text().find("попытка 1/4 сорвалась"), std::string::npos);
}

TEST(BuildRequests, InvalidAddressIsNotRetried) {
    TempHome home;
    ShellProcess shell(env_for(home, "http://127.0.0.1:1"));
    json a = shell.call("fetch_manifest_v2", {{"manifestUrl", "ftp://x/y"}, {"bearer", "t"}});
    EXPECT_EQ(a["err"],
              "network: получение манифеста (http://127.0.0.1:1ftp://x/y): неверный адрес запроса ← "
              "http://127.0.0.1:1ftp://x/y");
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_EQ(shell.stderr_text().find("сорвалась"), std::string::npos);
}

TEST(BuildRequests, CancelEndsARetrySeriesOfALaunch) {
    // In process: a launch is active and its request keeps being refused; a cancel issued during
    // the pause ends the series before the next attempt.
    int port = closed_port();
    // The code under test runs in this process and reads the real environment, so the variable is
    // set here and removed at the end, or later tests would inherit a dead backend.
    setenv("CORVESTA_LAUNCHER_BACKEND_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    AppState st;
    struct NullSink : EventSink {
        void emit(std::string_view, const ojson&) override {}
    } sink;
    test::QuietDesktop desktop;
    CommandContext ctx{st, sink, desktop};
    auto& cs = st.get<LaunchCancelState>();
    // Sets up by hand what a running launch would have: a generation of its own and the active
    // flag. The cancel scope made below looks at this same state object.
    cs.current_generation = take_generation(cs);
    cs.launch_active = true;
    auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        // The refusal comes almost at once and the first pause lasts 800 ms, so 300 ms falls
        // inside that pause, when no request is open.
        std::this_thread::sleep_for(300ms);
        request_cancel(cs);
    });
    auto r = install::get_build_runtime(ctx, CancelScope::launch_when_active(cs), "alpha", std::nullopt, "t");
    // Joined before any ASSERT: an early return with the thread still joinable would terminate the
    // whole test program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "CANCELLED");
    // It ended after the first pause, long before a second pause would have passed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // Without an active launch the same cancel state does not stop an interface request.
    cs.launch_active = false;
    // The cancel requested above has not been cleared, yet the error is of the Network kind. The
    // bad address makes the call fail without retries or a server, so the check costs no time.
    auto idle = install::get_manifest(ctx, CancelScope::launch_when_active(cs), "ftp://bad", "t");
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().kind, LaunchError::Kind::Network);
    unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
}

TEST(BuildRequests, CancelCommandWithoutALaunchLeavesRequestsAlone) {
    LoopbackServer srv;
    srv.server().Get(R"(/api/v2/launcher/build/(.*))", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kRecord.dump(), "application/json");
    });
    srv.start();
    TempHome home;
    ShellProcess shell(env_for(home, srv.url()));
    // With nothing to cancel the command still succeeds with null, and the fetch that follows
    // shows it left no mark that would stop a later request.
    EXPECT_TRUE(shell.call("cancel_launch")["ok"].is_null());
    json a = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "t"}});
    EXPECT_EQ(a["ok"], written_record());
    EXPECT_EQ(shell.finish(), 0);
}

TEST(BuildRequests, CancelDuringAStalledRequest) {
    // The backend takes the request and never answers: the cancel watch ends it.
    fakenet::Server api;
    api.reply("GET", "/api/v2/launcher/build/alpha", fakenet::Reply::stalled());
    setenv("CORVESTA_LAUNCHER_BACKEND_URL", api.origin().c_str(), 1);
    AppState st;
    struct NullSink : EventSink {
        void emit(std::string_view, const ojson&) override {}
    } sink;
    test::QuietDesktop desktop;
    CommandContext ctx{st, sink, desktop};
    auto& cs = st.get<LaunchCancelState>();
    cs.current_generation = take_generation(cs);
    cs.launch_active = true;
    std::thread canceller([&] {
        // Waiting until the backend has the request makes sure the cancel strikes an open
        // transfer; a fixed sleep could fire before the connection was made.
        api.wait_for_requests(1);
        request_cancel(cs);
    });
    auto r = install::get_build_runtime(ctx, CancelScope::launch_when_active(cs), "alpha", std::nullopt, "t");
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "CANCELLED");
    // One request in total: an attempt ended by a cancel is not taken for a transport failure and
    // repeated.
    EXPECT_EQ(api.count("/api/v2/launcher/build/alpha"), 1u);
    unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
}

namespace {

// A backend that renews T0 to T1 and serves the build record; it notes the bearer of every build
// request as it arrives. `hold` (set before the first request) may answer a request itself.
struct RenewingBackend {
    LoopbackServer srv;
    // A status to refuse build requests with; 0 means serve the record. Atomic because a test
    // changes it while the server is running.
    std::atomic<int> refuse{0};
    // Returns true when it has written the answer itself; false lets the usual handling go on.
    std::function<bool(const httplib::Request&, httplib::Response&)> hold;
    // Guards `bearers`, which server threads append to while the test reads it.
    std::mutex m;
    std::vector<std::string> bearers;

    RenewingBackend() {
        srv.server().Post(
            "/api/v1/yggdrasil/authserver/refresh", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(
                    R"({"accessToken":"T1","clientToken":"C","selectedProfile":{"id":"u1","name":"Steve"}})",
                    "application/json");
            });
        srv.server().Get(R"(/api/v2/launcher/build/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             {
                                 // The lock covers the append alone and is released before `hold`
                                 // runs. `hold` may block for many seconds, and with the lock
                                 // still held build_bearers() and other build requests would wait
                                 // for it.
                                 std::lock_guard lk(m);
                                 bearers.push_back(req.get_header_value("Authorization"));
                             }
                             if (hold && hold(req, res)) return;
                             if (int s = refuse.load()) {
                                 res.status = s;
                                 res.set_content(R"({"detail":"просрочен"})", "application/json");
                                 return;
                             }
                             res.set_content(kRecord.dump(), "application/json");
                         });
        srv.start();
    }
    // Hands out a copy made under the lock, so the caller can compare it while further requests
    // arrive.
    std::vector<std::string> build_bearers() {
        std::lock_guard lk(m);
        return bearers;
    }
};

// Trades T0 for T1 in the shell's process; the backend answers T1 whatever it is sent. Callers
// check the answer, since the tests rest on the exchange having happened.
json refresh(ShellProcess& shell) {
    return shell.call("refresh_session", {{"accessToken", "T0"}, {"clientToken", "C"}});
}

}  // namespace

TEST(BuildRequests, RequestsCarryTheNewestTokenAfterARefresh) {
    RenewingBackend b;
    TempHome home;
    ShellProcess shell(env_for(home, b.srv.url()));
    EXPECT_EQ(refresh(shell)["ok"]["data"]["accessToken"], "T1");
    // The caller still holds the old token, as an interface that has not caught up would. The
    // launcher swaps it before sending, so the backend sees T1 and T0 does not go out at all.
    json a = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "T0"}});
    EXPECT_EQ(a["ok"], written_record()) << a.dump();
    // A token nobody replaced goes out as it is.
    EXPECT_TRUE(
        shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "other"}}).contains("ok"));
    EXPECT_EQ(b.build_bearers(), (std::vector<std::string>{"Bearer T1", "Bearer other"}));
    EXPECT_EQ(shell.finish(), 0);
}

TEST(BuildRequests, RefusedTokenThatWasReplacedIsRetriedOnceWithTheReplacement) {
    RenewingBackend b;
    // The first request is held until the refresh has happened, then refused.
    std::mutex m;
    std::condition_variable cv;
    // Two signals under `m`: `first_seen` tells the test that T0 has reached the backend,
    // `renewed` tells the held handler to refuse it. Together they force the order of T0 sent,
    // token renewed, T0 refused.
    bool first_seen = false, renewed = false;
    b.hold = [&](const httplib::Request& req, httplib::Response& res) {
        // Holds back just the old token; the repeat with T1 falls through and is served the
        // record.
        if (req.get_header_value("Authorization") != "Bearer T0") return false;
        std::unique_lock lk(m);
        first_seen = true;
        cv.notify_all();
        // The time limit lets the server thread go even if the test stops early and never sets the
        // flag.
        cv.wait_for(lk, 20s, [&] { return renewed; });
        res.status = 401;
        res.set_content(R"({"detail":"просрочен"})", "application/json");
        return true;
    };
    TempHome home;
    ShellProcess shell(env_for(home, b.srv.url()));
    int id = shell.next_id();
    shell.send(
        {{"id", id}, {"cmd", "fetch_build_runtime_v2"}, {"args", {{"slug", "alpha"}, {"bearer", "T0"}}}});
    {
        // The refresh must not start earlier: if the token were already replaced, the launcher
        // would send T1 straight away and the retry would go untested.
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return first_seen; }));
    }
    EXPECT_EQ(refresh(shell)["ok"]["data"]["accessToken"], "T1");
    {
        // Set under the mutex, so the change cannot slip between the handler's check and its sleep
        // and leave the notification unheard.
        std::lock_guard lk(m);
        renewed = true;
    }
    cv.notify_all();
    EXPECT_EQ(shell.wait_answer(id)["ok"], written_record());
    EXPECT_EQ(b.build_bearers(), (std::vector<std::string>{"Bearer T0", "Bearer T1"}));

    // A refusal of the replacement itself stands: no newer token, no further request.
    b.refuse = 401;
    // The old token is given again, but T1 already replaces it, so T1 is what goes out and is
    // refused. With the two requests before, the total is three; a fourth would mean the refused
    // token had been tried again.
    json r = shell.call("fetch_build_runtime_v2", {{"slug", "alpha"}, {"bearer", "T0"}});
    EXPECT_EQ(r["err"], "AUTH_EXPIRED: Стадия получение профиля сборки: просрочен (HTTP 401)");
    EXPECT_EQ(b.build_bearers().size(), 3u);
    EXPECT_EQ(b.build_bearers().back(), "Bearer T1");
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    const std::string changed =
        "[launch] получение профиля сборки: токен сменился посреди запроса — повтор с действующим";
    // The line must appear, and a search from just past it must find no second one: the first call
    // retried with the new token, the refused second call did not.
    auto at = err.find(changed);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(changed, at + 1), std::string::npos);
}

TEST(BuildRequests, ProgressSaysARetryWhileItIsUnderWay) {
    // In process, within a progress run: while the build record is refused the progress events
    // carry the retry under way; once the backend answers they no longer do.
    int port = closed_port();
    setenv("CORVESTA_LAUNCHER_BACKEND_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    AppState st;
    RecordingSink sink;
    test::QuietDesktop desktop;
    CommandContext ctx{st, sink, desktop};
    install::ProgressRun run = install::progress_begin(st, sink);
    auto& cs = st.get<LaunchCancelState>();
    // Runs on another thread so that the test can watch the progress events and bring the server
    // up in the middle of the retries.
    auto fetched = std::async(std::launch::async, [&] {
        return install::get_build_runtime(ctx, CancelScope::launch_when_active(cs), "alpha", std::nullopt,
                                          "t");
    });
    // Finds the first progress event that reports the given attempt and returns its `retry`
    // object, or null when there is none, which is what the waiting loop below tests for.
    auto retry_of = [&](int attempt) {
        for (const json& e : sink.named("launcher://progress"))
            if (e.contains("retry") && e["retry"]["attempt"] == attempt) return e["retry"];
        return json();
    };
    // The third attempt comes after a pause of 2.4 s: the backend is up before it.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (retry_of(3).is_null() && std::chrono::steady_clock::now() < deadline) sink.wait_for("?", 1, 20ms);
    httplib::Server srv;
    srv.Get(R"(/api/v2/launcher/build/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(kRecord.dump(), "application/json");
    });
    ASSERT_TRUE(srv.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { srv.listen_after_bind(); });
    auto record = fetched.get();
    // Counted after the fetch has returned. An event may already have been in the making at that
    // moment, so the test waits for two more: the last one is then sure to describe the time after
    // the retries.
    size_t answered = sink.named("launcher://progress").size();
    sink.wait_for("launcher://progress", answered + 2, 5s);
    run.end();
    while (!srv.is_running()) std::this_thread::yield();
    srv.stop();
    serving.join();
    unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");

    // Checked after the server thread is joined and the variable removed, so that a failure here
    // leaves nothing behind.
    ASSERT_TRUE(record) << record.error().display();
    auto events = sink.named("launcher://progress");
    EXPECT_FALSE(events.front().contains("retry"));  // the first attempt is no retry
    // Attempts are counted from 1 and the total includes the first, so the first retry is 2 of 4.
    // The reason is the short text alone, without the detail that the log adds after an arrow.
    EXPECT_EQ(retry_of(2), (json{{"attempt", 2}, {"attempts", 4}, {"reason", "не удалось подключиться"}}));
    EXPECT_EQ(retry_of(3), (json{{"attempt", 3}, {"attempts", 4}, {"reason", "не удалось подключиться"}}));
    EXPECT_FALSE(events.back().contains("retry")) << events.back().dump();
}
