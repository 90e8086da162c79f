// The fake network itself, driven through the program's own HTTP client.
#include <gtest/gtest.h>

#include "fakenet/fakenet.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/net/http.hpp"

using namespace corvesta;
using fakenet::Reply;

namespace {

// Trusts the fake's own CA unless a test passes other anchors, so TLS servers of the fake network
// verify without touching the system's trust store.
http::Client client(std::optional<std::string> anchors = fakenet::pki().ca_pem()) {
    http::ClientOptions o;
    o.timeouts.connect = std::chrono::seconds(5);
    o.timeouts.total = std::chrono::seconds(20);
    o.tls.anchors_pem = std::move(anchors);
    return http::Client(o);
}

http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

}  // namespace

TEST(Fakenet, RoutesScriptsAndRequestLog) {
    fakenet::Server s;
    s.reply("GET", "/a", Reply::json({{"x", 1}}));
    // Scripted replies are used up in order and the last one then repeats: 503, "ok", "ok" for the
    // three requests below.
    s.script("GET", "/b", {Reply::status_only(503), Reply::text("ok")});
    s.on("POST", "/echo", [](const fakenet::Seen& r) { return Reply::text(r.body + "|" + r.header("X-T")); });
    auto c = client();
    EXPECT_EQ(c.send(get(s.origin() + "/a"))->body, R"({"x":1})");
    EXPECT_EQ(c.send(get(s.origin() + "/b"))->status, 503);
    EXPECT_EQ(c.send(get(s.origin() + "/b"))->body, "ok");
    EXPECT_EQ(c.send(get(s.origin() + "/b"))->body, "ok");
    EXPECT_EQ(c.send(get(s.origin() + "/nope?q=1"))->status, 404);
    http::Request p = get(s.origin() + "/echo");
    p.method = "POST";
    p.body = "hi";
    p.headers = {{"X-T", "v"}};
    EXPECT_EQ(c.send(p)->body, "hi|v");
    // The log keeps arrival order, unmatched requests included: /a, /b three times, /nope, /echo.
    // That puts /nope at index 4 of 6.
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[4].path, "/nope");
    EXPECT_EQ(seen[4].query, "q=1");
    EXPECT_EQ(seen[4].target, "/nope?q=1");
    EXPECT_EQ(s.count("/b"), 3u);
    // The client must not add a User-Agent of its own; none of these requests set one.
    for (const auto& r : seen) EXPECT_FALSE(r.has_header("User-Agent")) << r.target;
}

TEST(Fakenet, TlsWithTheTestCa) {
    fakenet::Server s(fakenet::Tls);
    s.reply("GET", "/", Reply::text("secure"));
    EXPECT_EQ(client().send(get(s.origin() + "/"))->body, "secure");
    // Another CA does not vouch for the fake's leaf.
    fakenet::Pki other("other");
    // The failure comes from the handshake, before any HTTP request is sent, so the log checked
    // below still holds just the earlier successful one.
    auto r = client(other.ca_pem()).send(get(s.origin() + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Tls);
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST(Fakenet, CdnBlobsSiteFilesAndFaults) {
    fakenet::Cdn cdn;
    // A blob is addressed by the SHA-256 of its content, so the returned hash is all that is
    // needed to build its path.
    std::string h = cdn.add_blob("blob bytes");
    EXPECT_EQ(h, fakenet::sha256_hex("blob bytes"));
    std::string site = cdn.add_site("servers", "my%20cover.png", "png");
    auto c = client();
    EXPECT_EQ(c.send(get(cdn.origin() + cdn.blob_path(h)))->body, "blob bytes");
    // The same blob answers with and without the storage prefix.
    EXPECT_EQ(c.send(get(cdn.origin() + corvesta::cdn::storage_prefix() + cdn.blob_path(h)))->body,
              "blob bytes");
    EXPECT_EQ(c.send(get(cdn.origin() + site))->body, "png");
    // From here blobs also answer below this one extra prefix, while the sibling /mirror/two stays
    // a 404.
    cdn.serve_under("/mirror/one/");
    EXPECT_EQ(c.send(get(cdn.origin() + "/mirror/one" + cdn.blob_path(h)))->body, "blob bytes");
    EXPECT_EQ(c.send(get(cdn.origin() + "/mirror/two" + cdn.blob_path(h)))->status, 404);
    // The fault covers the next two requests for this path; the third gets the stored blob again
    // without any reset.
    cdn.inject(cdn.blob_path(h), Reply::status_only(500), 2);
    EXPECT_EQ(c.send(get(cdn.origin() + cdn.blob_path(h)))->status, 500);
    EXPECT_EQ(c.send(get(cdn.origin() + cdn.blob_path(h)))->status, 500);
    EXPECT_EQ(c.send(get(cdn.origin() + cdn.blob_path(h)))->status, 200);
}

TEST(Fakenet, RangeCutAndResetBodies) {
    fakenet::Server s;
    std::string body(100000, 'z');
    s.reply("GET", "/whole", Reply::bytes(body));
    // Only 5000 of the 100000 bytes are delivered. The client must report an error here instead of
    // returning the short body as a success.
    Reply cut = Reply::bytes(body);
    cut.cut_at = 5000;
    s.reply("GET", "/cut", cut);
    // Copied from the cut reply, so the connection is reset after the same 5000 bytes; the error
    // text is what tells the two cases apart.
    Reply reset = cut;
    reset.reset = true;
    s.reply("GET", "/reset", reset);
    // Six bytes in pieces of two make three delayed writes, which the client has to join into one
    // body.
    Reply slow = Reply::bytes("abcdef");
    slow.chunk = 2;
    slow.chunk_delay = std::chrono::milliseconds(5);
    s.reply("GET", "/slow", slow);
    auto c = client();
    http::Request r = get(s.origin() + "/whole");
    // Both ends of a byte range are inclusive, so 10-19 asks for ten bytes.
    r.headers = {{"Range", "bytes=10-19"}};
    auto part = c.send(r);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, std::string(10, 'z'));
    auto a = c.send(get(s.origin() + "/cut"));
    ASSERT_FALSE(a);
    auto b = c.send(get(s.origin() + "/reset"));
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().text.find("reset"), std::string::npos) << b.error().text;
    EXPECT_EQ(c.send(get(s.origin() + "/slow"))->body, "abcdef");
}

TEST(Fakenet, StallIsReleasedWhenTheServerStops) {
    // Held by pointer and captured by reference in the thread, so the server has to outlive the
    // join at the end.
    auto s = std::make_unique<fakenet::Server>();
    s->reply("GET", "/hang", Reply::stalled());
    std::thread t([&] {
        http::ClientOptions o;
        o.timeouts.total = std::chrono::seconds(30);
        (void)http::Client(o).send(get(s->origin() + "/hang"));  // only its end is awaited
    });
    // Stopping before the request has arrived would not exercise the release of a stalled reply,
    // so the test waits until the server has seen it.
    ASSERT_TRUE(s->wait_for_requests(1));
    s->stop();
    // If stop() left the reply hanging, this join would last until the client's 30 second limit.
    t.join();
}

TEST(Fakenet, ShellArguments) {
    fakenet::Server a(fakenet::Tls);
    fakenet::BlackHole hole;
    // Without a port in the mapping the public side is 443, and the connection is redirected to
    // the fake's port on the loopback address.
    EXPECT_EQ(fakenet::shell_args("/tmp/ca.pem", {{"cdn.example.test", &a}}),
              (std::vector<std::string>{"--trust-anchors", "/tmp/ca.pem", "--connect-to",
                                        "cdn.example.test:443:127.0.0.1:" + std::to_string(a.port())}));
    EXPECT_EQ(hole.connect_to("h.test", 8443), "h.test:8443:127.0.0.1:" + std::to_string(hole.port()));
    EXPECT_EQ(a.origin(), "https://127.0.0.1:" + std::to_string(a.port()));
}
