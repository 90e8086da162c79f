// The HTTP client against the loopback fake: headers, limits, trust anchors and SPKI pins.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/backend.hpp"
#include "fakenet/fakenet.hpp"
#include "platform/net/http.hpp"
#include "platform/net/http_multi.hpp"
#include "platform/net/tls.hpp"
#include "platform/net/trust_anchors.hpp"
#include "support/panic_records.hpp"

using namespace corvesta;
using fakenet::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Sets only the address; the method and the limits stay at their defaults, which the tests
// override where they need to.
http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

// The time limits make a stuck transfer fail instead of hanging the run. The test CA replaces the
// built-in anchors, which do not vouch for the fake server.
http::ClientOptions test_options() {
    http::ClientOptions o;
    o.timeouts.connect = seconds(5);
    o.timeouts.total = seconds(20);
    o.tls.anchors_pem = fakenet::pki().ca_pem();
    return o;
}

// The account-service client as the program builds it, trusting the test CA through the state's seam.
http::Client account_client() {
    // The state lives only for this call, while the client is used after it. Tests that set pins
    // make a new client for each case, after the variable has been set.
    AppState st;
    st.get<NetworkSeams>().trust_anchors_pem = fakenet::pki().ca_pem();
    return make_client(st, ClientKind::Account);
}

// Holds the pin variable for one scope. The environment belongs to the whole process, so the
// destructor clears it for the next case; it unsets the variable and does not bring back an
// earlier value, so two of these must not be nested.
struct PinEnv {
    explicit PinEnv(const std::string& v) {
        ::setenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64", v.c_str(), 1);
    }
    ~PinEnv() { ::unsetenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64"); }
};

// The line gives the leaf's hash in hex, though the pins themselves are base64. The count is of
// accepted pins, and the same pin given twice counts as two.
std::string mismatch_line(const fakenet::Credential& leaf, size_t pins) {
    return "[tls-pin] SPKI mismatch (actual=" + leaf.spki_sha256_hex() + "); none of " +
           std::to_string(pins) + " pin(s) matched\n";
}

}  // namespace

TEST(Http, SendsNoUserAgentAndKeepsBodiesBounded) {
    fakenet::Server s;
    s.reply("GET", "/big", Reply::bytes(std::string(5000, 'x')));
    http::Client c(test_options());
    // The default cap lets 5000 bytes through, so the failure below comes from max_body alone.
    ASSERT_TRUE(c.send(get(s.origin() + "/big")));
    http::Request capped = get(s.origin() + "/big");
    capped.max_body = 1000;
    auto r = c.send(capped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::TooLarge);
    // A streaming reader takes everything unless it asks for a cap.
    size_t got = 0;
    http::Request streamed = get(s.origin() + "/big");
    streamed.on_body = [&](std::string_view chunk) {
        got += chunk.size();
        return true;
    };
    ASSERT_TRUE(c.send(streamed));
    EXPECT_EQ(got, 5000u);
    // The server has recorded the capped request too, so the header checks cover both buffered and
    // streamed requests.
    for (const auto& seen : s.requests()) {
        EXPECT_FALSE(seen.has_header("User-Agent"));
        EXPECT_FALSE(seen.has_header("Accept-Encoding"));
    }
}

TEST(Http, HeadersArriveBeforeTheBodyAndRedirectsAreFollowed) {
    fakenet::Server s;
    // The body comes as "abc" and "def", 200 ms apart, which leaves time to see whether the
    // headers are reported before the body is complete.
    Reply slow = Reply::text("abcdef");
    slow.chunk = 3;
    slow.chunk_delay = milliseconds(200);
    s.reply("GET", "/slow", slow);
    Reply moved = Reply::status_only(302);
    moved.headers = {{"Location", "/slow"}};
    s.reply("GET", "/moved", moved);
    http::Client c(test_options());
    std::string seen_at_headers = "unset";
    std::string body;
    http::Request r = get(s.origin() + "/moved");
    // Notes the status together with the body received so far. "200:" means the final answer's
    // headers came before any of its body; a later call would overwrite an earlier one, so it is
    // the last call that is checked.
    r.on_headers = [&](long status, const http::Headers&) {
        seen_at_headers = std::to_string(status) + ":" + body;
        return true;
    };
    r.on_body = [&](std::string_view chunk) {
        body += chunk;
        return true;
    };
    auto resp = c.send(r);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(seen_at_headers, "200:");
    EXPECT_EQ(body, "abcdef");
    EXPECT_EQ(resp->effective_url, s.origin() + "/slow");
}

TEST(Http, ReadIdleAndWholeRequestLimits) {
    fakenet::Server s;
    // Ten bytes arrive at a time with 4 seconds between pieces. Data does keep coming, but each
    // gap is longer than the 1 second read limit, so it is the silence that ends the request.
    Reply idle = Reply::bytes(std::string(100, 'x'));
    idle.chunk = 10;
    idle.chunk_delay = seconds(4);
    s.reply("GET", "/idle", idle);
    s.reply("GET", "/hang", Reply::stalled());
    http::ClientOptions o;
    o.timeouts.read = seconds(1);
    auto r = http::Client(o).send(get(s.origin() + "/idle"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
    // Waiting for the status line counts as well.
    r = http::Client(o).send(get(s.origin() + "/hang"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
    // Here the limit is the request's own 300 ms, on a client with default options.
    http::Request once = get(s.origin() + "/hang");
    once.total_timeout = milliseconds(300);
    r = http::Client(http::ClientOptions{}).send(once);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
}

TEST(Http, TruncatedAndResetBodiesFail) {
    fakenet::Server s;
    Reply cut = Reply::bytes(std::string(20000, 'x'));
    // The answer ends after 100 of its 20000 bytes. The second reply keeps that cut and adds a
    // reset, so both ways of losing the connection must be reported as a failure and not as a
    // short body.
    cut.cut_at = 100;
    s.reply("GET", "/cut", cut);
    cut.reset = true;
    s.reply("GET", "/reset", cut);
    http::Client c(test_options());
    for (std::string path : {"/cut", "/reset"}) {
        auto r = c.send(get(s.origin() + path));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, http::ErrorKind::Other) << path << ": " << r.error().text;
    }
}

TEST(Http, BuiltInAnchorsOnlyNeverTheSystemStore) {
    auto store = tls::builtin_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), tls::builtin_anchor_count());
    // Guards against a bundle that parses but holds next to nothing; the check above would pass on
    // an empty set if the count were zero as well.
    EXPECT_GT(store->size(), 100u);
    // Point every variable OpenSSL and curl tools read at the test CA: the client must ignore them.
    char dir[] = "/tmp/cv-http-XXXXXX";
    // mkdtemp writes the final name into its argument, so dir has to be a writable array and not a
    // string literal.
    ASSERT_TRUE(::mkdtemp(dir));
    std::string ca = std::string(dir) + "/ca.pem";
    fakenet::pki().write_ca(ca);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir, 1);
    ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
    fakenet::Server s(fakenet::Tls);
    s.reply("GET", "/", Reply::text("ok"));
    // No anchors are given here, so the client falls back to the built-in ones.
    http::ClientOptions o;
    o.timeouts.total = seconds(10);
    auto r = http::Client(o).send(get(s.origin() + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Tls) << r.error().text;
    // The handshake failed, so no request reached the server.
    EXPECT_TRUE(s.requests().empty());
    // The same server and options work once the test CA is given, which shows that the refusal
    // above was about trust and nothing else.
    o.tls.anchors_pem = fakenet::pki().ca_pem();
    EXPECT_TRUE(http::Client(o).send(get(s.origin() + "/")));
    std::filesystem::remove_all(dir);
}

// The anchors are made for a TLS connection only, once per process: a plain request never reads
// them, so a client whose anchors cannot be made still reaches a plain server and fails only over
// TLS. The transfers of the download loop take the same anchors through the same path.
TEST(Http, AnchorsAreMadeOnlyForTlsConnections) {
    fakenet::Server plain;
    plain.reply("GET", "/", Reply::text("ok"));
    fakenet::Server secure(fakenet::Tls);
    secure.reply("GET", "/", Reply::text("ok"));
    http::ClientOptions o = test_options();
    // Text without any certificate: making a trust store from it has to fail, but only when
    // something asks for the store.
    o.tls.anchors_pem = "no certificate here";
    auto r = http::Client(o).send(get(plain.origin() + "/"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
    auto t = http::Client(o).send(get(secure.origin() + "/"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, http::ErrorKind::Tls);
    EXPECT_EQ(t.error().text, "нет ни одного сертификата доверия");

    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::vector<http::TransferEnd> ends;
    } out;
    // Runs one transfer on a loop of its own and returns how it ended. on_done runs on the loop's
    // thread, so the result is handed over under the mutex. The callbacks refer to out, which is
    // declared outside and outlives the loop.
    auto fetch = [&](const http::ClientOptions& opts, const std::string& url) {
        http::MultiLoop loop(opts, 1);
        http::MultiTransfer mt;
        mt.url = url;
        mt.on_body = [](std::string_view) { return true; };
        mt.on_done = [&](const http::TransferEnd& e) {
            std::lock_guard lk(out.m);
            out.ends.push_back(e);
            out.cv.notify_all();
        };
        // Counted before the start, so an end that comes before the wait begins is still seen: the
        // predicate compares sizes and does not depend on catching the notification.
        size_t before = out.ends.size();
        loop.start(0, std::move(mt));
        std::unique_lock lk(out.m);
        EXPECT_TRUE(out.cv.wait_for(lk, seconds(20), [&] { return out.ends.size() > before; }));
        return out.ends.back();
    };
    EXPECT_FALSE(fetch(o, plain.origin() + "/").error);
    auto bad = fetch(o, secure.origin() + "/");
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->kind, http::ErrorKind::Tls);
    EXPECT_EQ(bad.error->text, "нет ни одного сертификата доверия");
    auto good = fetch(test_options(), secure.origin() + "/");
    EXPECT_FALSE(good.error) << good.error->text;
    EXPECT_EQ(good.status, 200);
    // Only the last fetch got through; the two attempts with unusable anchors stopped before
    // sending a request.
    EXPECT_EQ(secure.requests().size(), 1u);
}

TEST(Http, MatchingPinPasses) {
    fakenet::Server s(fakenet::Tls);
    s.reply("GET", "/", Reply::text("ok"));
    const std::string good = fakenet::default_leaf()->spki_sha256_base64();
    const std::string decoy = fakenet::second_leaf()->spki_sha256_base64();
    // Pins are split at commas and white space, and an entry that is not a valid hash is dropped.
    // The backup warning goes by the number of accepted entries: the same pin twice counts as two
    // and gives no warning, while a good pin beside a bad entry counts as one and does.
    struct Case {
        std::string env, lines;
    } cases[] = {
        {good,
         "[tls-pin] WARNING: only 1 SPKI pin; RFC 7469 рекомендует backup\n"
         "[tls-pin] SPKI pinning enabled (1 pin(s))\n"},
        {decoy + "," + good, "[tls-pin] SPKI pinning enabled (2 pin(s))\n"},
        {good + " " + good, "[tls-pin] SPKI pinning enabled (2 pin(s))\n"},
        {good + ",not-base64!",
         "[tls-pin] WARNING: only 1 SPKI pin; RFC 7469 рекомендует backup\n"
         "[tls-pin] SPKI pinning enabled (1 pin(s))\n"},
    };
    for (const auto& c : cases) {
        PinEnv env(c.env);
        // Capturing starts before the client is made, so lines printed while it is being built are
        // caught as well as those from the request.
        testing::internal::CaptureStderr();
        auto r = account_client().send(get(s.origin() + "/"));
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << c.env << ": " << r.error().text;
        EXPECT_EQ(r->body, "ok");
        EXPECT_EQ(err, c.lines) << c.env;
    }
}

TEST(Http, PinMismatchSendsNothing) {
    fakenet::Server s(fakenet::Tls);
    s.reply("GET", "/", Reply::text("ok"));
    const std::string decoy = fakenet::second_leaf()->spki_sha256_base64();
    const std::string ca_only = fakenet::pki().ca().spki_sha256_base64();
    struct Case {
        std::string env;
        size_t pins;
    } cases[] = {{decoy + "," + decoy, 2}, {ca_only + "\n" + decoy, 2}, {ca_only, 1}};
    // Only the leaf's key is compared: in the ca_only case the pin belongs to the CA that issued
    // the leaf, and it still does not match.
    for (const auto& c : cases) {
        PinEnv env(c.env);
        testing::internal::CaptureStderr();
        auto r = account_client().send(get(s.origin() + "/"));
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.env;
        EXPECT_EQ(r.error().kind, http::ErrorKind::Tls);
        EXPECT_EQ(r.error().text, "SPKI pin mismatch");
        // The refused handshake is also an error record (on standard error: no sink is installed).
        std::string record = "[log] tls: соединение с 127.0.0.1:" + std::to_string(s.port()) +
                             " отклонено: SPKI pin mismatch\n";
        // Only the end is compared, because the lines that announce pinning come first.
        EXPECT_TRUE(err.ends_with(mismatch_line(*fakenet::default_leaf(), c.pins) + record)) << err;
    }
    // Checked after all the cases: a pin mismatch ends the connection before the request and its
    // headers are sent.
    EXPECT_TRUE(s.requests().empty());
}

TEST(Http, ChainAndNameAreCheckedBeforePins) {
    const std::string decoy = fakenet::second_leaf()->spki_sha256_base64();
    // Neither server's leaf matches these pins, so if pins were checked first, both cases would
    // report a pin mismatch.
    PinEnv env(decoy + "," + decoy);
    // A leaf from an unknown CA, and a leaf of the known CA for another name.
    fakenet::Pki stranger("stranger");
    // This leaf carries the usual names but has an unknown issuer; the next has the known issuer
    // but another name. Each fails exactly one of the two checks.
    fakenet::Server unknown(fakenet::Tls, stranger.issue(fakenet::Pki::default_names()));
    fakenet::Server misnamed(fakenet::Tls, fakenet::pki().issue({"elsewhere.test"}));
    for (auto* s : {&unknown, &misnamed}) {
        testing::internal::CaptureStderr();
        auto r = account_client().send(get("https://localhost:" + std::to_string(s->port()) + "/"));
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, http::ErrorKind::Tls);
        EXPECT_NE(r.error().text, "SPKI pin mismatch");
        EXPECT_EQ(err.find("SPKI mismatch"), std::string::npos) << err;
        EXPECT_TRUE(s->requests().empty());
    }
}

TEST(Http, UnusablePinsLeavePinningOff) {
    fakenet::Server s(fakenet::Tls);
    s.reply("GET", "/", Reply::text("ok"));
    std::string good = fakenet::default_leaf()->spki_sha256_base64();
    // A 32-byte hash takes 44 base64 characters, the last of them padding. Cutting to 43 below
    // removes just that padding, and this is enough to make the pin invalid.
    ASSERT_EQ(good.size(), 44u);
    // Three ways to end up with no pins: a hash without its padding, separators only, and base64
    // that is well formed but carries 3 bytes instead of 32.
    for (std::string v : {good.substr(0, 43), std::string(" , ,\t"), std::string("AAAA")}) {
        PinEnv env(v);
        testing::internal::CaptureStderr();
        auto r = account_client().send(get(s.origin() + "/"));
        std::string err = testing::internal::GetCapturedStderr();
        // With no usable pin the request goes through on the ordinary certificate checks, and the
        // message is the only sign of it.
        ASSERT_TRUE(r) << v;
        EXPECT_EQ(err,
                  "[tls-pin] no valid SPKI sha256 hashes (32 bytes each) in "
                  "YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64\n");
    }
    // Unset or empty: nothing at all is said.
    for (bool set : {false, true}) {
        if (set) ::setenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64", "", 1);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(account_client().send(get(s.origin() + "/")));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ::unsetenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64");
    }
}

TEST(Http, NameConstraintsOfAnAnchor) {
    // Names match on whole labels, so xgov.tr is outside gov.tr though it ends with the same
    // letters. Case and a final dot are ignored. A subtree written with a leading dot takes in
    // names below it but not the name itself.
    struct Case {
        const char *name, *subtree;
        bool inside;
    } cases[] = {
        {"gov.tr", "gov.tr", true},     {"a.gov.tr", "gov.tr", true}, {"A.GOV.TR.", "gov.tr", true},
        {"*.b.gov.tr", "gov.tr", true}, {"xgov.tr", "gov.tr", false}, {"gov.tr.evil", "gov.tr", false},
        {"a.gov.tr", ".gov.tr", true},  {"gov.tr", ".gov.tr", false}, {"example.com", "gov.tr", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tls::within_subtree(c.name, c.subtree), c.inside) << c.name;

    fakenet::Pki ca("constrained");
    // The table finds an anchor by its subject in RFC 2253 form, so the same form is made here
    // from the test CA.
    BIO* b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, X509_get_subject_name(ca.ca().cert()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    std::string subject(data, static_cast<size_t>(n));
    BIO_free(b);
    // The row points into subject and does not own the text, so subject has to stay alive and
    // unchanged while the table is used. The subtrees are one comma-separated string.
    tls::AnchorConstraint table[] = {{subject.c_str(), "example.test,other.test"}};
    auto store = tls::TrustStore::create(ca.ca_pem(), table);
    ASSERT_TRUE(store);
    const auto* subtrees = (*store)->constraints_for(ca.ca().cert());
    ASSERT_TRUE(subtrees);
    EXPECT_EQ(*subtrees, (std::vector<std::string>{"example.test", "other.test"}));
    // Every name in the leaf has to fall inside some subtree: two names may use two different
    // subtrees, but the single outside name localhost is enough to refuse the second leaf.
    EXPECT_TRUE(tls::names_permitted(ca.issue({"a.example.test", "other.test"})->cert(), *subtrees));
    EXPECT_FALSE(tls::names_permitted(ca.issue({"a.example.test", "localhost"})->cert(), *subtrees));
    // An anchor that is not in the table has no constraints and gives null, not an empty list.
    EXPECT_FALSE((*store)->constraints_for(fakenet::pki().ca().cert()));

    // The committed table finds its anchors in the built-in set.
    auto builtin = tls::builtin_store();
    ASSERT_TRUE(builtin);
    size_t constrained = 0;
    BIO* all = BIO_new_mem_buf(tls::builtin_anchors_pem().data(),
                               static_cast<int>(tls::builtin_anchors_pem().size()));
    // Each call reads the next certificate and hands over ownership, so each is freed here; null
    // at the end of the bundle ends the loop.
    while (X509* x = PEM_read_bio_X509(all, nullptr, nullptr, nullptr)) {
        constrained += builtin->constraints_for(x) != nullptr;
        X509_free(x);
    }
    BIO_free(all);
    // A row whose subject matches no built-in anchor would leave the count short, as could happen
    // when the bundle is replaced without the table.
    EXPECT_EQ(constrained, tls::builtin_anchor_constraints().size());
}

// A callback of ours that throws inside libcurl's frames: the exception stops at the edge, the
// call answers it as its error, a panic record says where, and the client keeps working.
TEST(Http, ACallbackThatThrowsBecomesTheCallsError) {
    test::PanicRecords records;
    fakenet::Server s;
    s.reply("GET", "/a", Reply::text("abcdef"));
    http::Client c(test_options());
    // Both rounds use the same client, and so does the plain request after them, which shows that
    // a throw does not spoil it.
    for (std::string where : {"headers", "body"}) {
        http::Request r = get(s.origin() + "/a");
        if (where == "headers")
            r.on_headers = [](long, const http::Headers&) -> bool {
                throw std::runtime_error("сбой в заголовках");
            };
        else
            r.on_body = [](std::string_view) -> bool { throw std::runtime_error("сбой в теле"); };
        auto got = c.send(r);
        ASSERT_FALSE(got) << where;
        const std::string want = where == "headers" ? "сбой в заголовках" : "сбой в теле";
        EXPECT_EQ(got.error().kind, http::ErrorKind::Other) << where;
        EXPECT_EQ(got.error().text, "сбой обработчика ответа: " + want);
        EXPECT_TRUE(records.wait_for("http", want)) << where;
    }
    auto again = c.send(get(s.origin() + "/a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "abcdef");

    // One loop with one lane serves all four transfers. The last, "none", throws nothing and has
    // to succeed after three that failed on the same lane.
    http::MultiLoop loop(test_options(), 1);
    for (std::string where : {"headers", "body", "progress", "none"}) {
        http::MultiTransfer t;
        t.url = s.origin() + "/a";
        std::string body;
        t.on_headers = [where](long, const http::Headers&) -> bool {
            if (where == "headers") throw std::runtime_error("сбой в заголовках");
            return true;
        };
        t.on_body = [where, &body](std::string_view chunk) -> bool {
            if (where == "body") throw std::runtime_error("сбой в теле");
            body.append(chunk);
            return true;
        };
        // The third callback that can throw, besides those for headers and body; it is also how a
        // caller stops a transfer, by answering false.
        t.keep_going = [where]() -> bool {
            if (where == "progress") throw std::runtime_error("сбой в ожидании");
            return true;
        };
        // The promise and body are used by reference from the lane's thread, so the end is waited
        // for before this round's locals go away. Taking the future after the start loses nothing,
        // because the promise keeps its value.
        std::promise<http::TransferEnd> ended;
        t.on_done = [&ended](const http::TransferEnd& e) { ended.set_value(e); };
        loop.start(0, std::move(t));
        auto end = ended.get_future();
        ASSERT_EQ(end.wait_for(seconds(20)), std::future_status::ready) << where;
        http::TransferEnd e = end.get();
        if (where == "none") {
            EXPECT_FALSE(e.error) << e.error->text;
            EXPECT_EQ(body, "abcdef");
            continue;
        }
        ASSERT_TRUE(e.error) << where;
        const std::string want = where == "headers" ? "сбой в заголовках"
                                 : where == "body"  ? "сбой в теле"
                                                    : "сбой в ожидании";
        EXPECT_EQ(e.error->text, "сбой обработчика ответа: " + want);
        EXPECT_TRUE(records.wait_for("http-multi", want)) << where;
    }
}

// A lane's transfer is asked to keep going when its own socket or the once-a-second round calls
// for it, not for every piece another transfer of the lane receives; a transfer that hears
// nothing is still asked, and ends when it answers no.
TEST(Http, AQuietTransferIsNotAskedForEveryPieceOfAnother) {
    // Two servers: a transfer waits for a connection of its host that might take it alongside.
    fakenet::Server silent, streaming;
    silent.reply("GET", "/quiet", Reply::stalled());
    // 200 pieces of 512 bytes, 2 ms apart: many pieces, but over in well under the time that would
    // allow many once-a-second rounds.
    Reply busy = Reply::bytes(std::string(200 * 512, 'x'));
    busy.chunk = 512;
    busy.chunk_delay = milliseconds(2);
    streaming.reply("GET", "/busy", busy);
    std::atomic<int> asked{0};
    std::atomic<bool> give_up{false};
    std::promise<http::TransferEnd> quiet_end, busy_end;
    int pieces = 0;  // counted on the lane, read once the transfer has ended
    // Declared after the counters and promises that the callbacks refer to, so it is destroyed
    // before them. Its single lane carries both transfers, which is what the test needs.
    http::MultiLoop loop(test_options(), 1);

    http::MultiTransfer quiet;
    quiet.url = silent.origin() + "/quiet";
    quiet.keep_going = [&] {
        ++asked;
        return !give_up.load();
    };
    quiet.on_done = [&](const http::TransferEnd& e) { quiet_end.set_value(e); };
    loop.start(0, std::move(quiet));

    http::MultiTransfer b;
    b.url = streaming.origin() + "/busy";
    b.on_body = [&](std::string_view) {
        ++pieces;
        return true;
    };
    b.on_done = [&](const http::TransferEnd& e) { busy_end.set_value(e); };
    loop.start(0, std::move(b));
    auto busy_done = busy_end.get_future();
    ASSERT_EQ(busy_done.wait_for(seconds(20)), std::future_status::ready);
    auto be = busy_done.get();
    EXPECT_FALSE(be.error) << be.error->text;
    // Read before give_up is set, so it holds only the questions asked while the other transfer
    // was running.
    int during = asked.load();
    ASSERT_GT(pieces, 40);  // the body came in many pieces
    // With all 200 pieces delivered separately the bound is 50; asking once for each piece would
    // give about 200.
    EXPECT_LT(during, pieces / 4) << pieces << " pieces";

    // The quiet server still sends nothing, so no socket activity can prompt the question; only
    // the periodic round can deliver this answer.
    give_up = true;
    auto quiet_done = quiet_end.get_future();
    ASSERT_EQ(quiet_done.wait_for(seconds(20)), std::future_status::ready);
    auto qe = quiet_done.get();
    // An end asked for by the caller is marked as stopped and has the kind Aborted, which sets it
    // apart from a timeout or a lost connection.
    EXPECT_TRUE(qe.stopped);
    ASSERT_TRUE(qe.error);
    EXPECT_EQ(qe.error->kind, http::ErrorKind::Aborted);
    EXPECT_GT(asked.load(), during);
}
