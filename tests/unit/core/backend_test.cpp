// Backend origin rules, request address joins and the client kinds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/backend.hpp"
#include "core/shared_state.hpp"
#include "fakenet/pki.hpp"

using namespace corvesta;
using std::chrono::seconds;

namespace {

// Sets the origin variable for one scope. A null pointer means unset, while "" sets an empty
// value, and the two are told apart below: only the empty one warns. The destructor clears the
// variable and does not bring back a value that was there before the test.
struct OriginEnv {
    explicit OriginEnv(const char* v) {
        if (v)
            ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", v, 1);
        else
            ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
    }
    ~OriginEnv() { ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL"); }
};

}  // namespace

TEST(Backend, OriginFromTheEnvironment) {
    const std::string builtin = builtin_backend_origin();
    EXPECT_TRUE(builtin.starts_with("https://"));
    EXPECT_FALSE(builtin.ends_with("/"));
    struct Case {
        const char* env;
        std::string origin;
        bool warned;
    } cases[] = {
        {nullptr, builtin, false},
        {"https://api.example.test", "https://api.example.test", false},
        {"https://api.example.test/", "https://api.example.test/", false},
        {"HTTPS://api.example.test//", "HTTPS://api.example.test//", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"http://127.10.20.30/", "http://127.10.20.30/", false},
        {"http://localhost:1/", "http://localhost:1/", false},
        {"http://LocalHost", "http://LocalHost", false},
        {"http://[::1]:9000", "http://[::1]:9000", false},
        {"\xff\xfe", builtin, false},
        {"", builtin, true},
        {"api.example.test", builtin, true},
        {"http://api.example.test", builtin, true},
        {"http://127.0.0.1.example.test/", builtin, true},
        {"http://127.0.0.1@example.test/", builtin, true},
        {"http://127.0.0.1\\@example.test/", builtin, true},
        {"http://localhost.example.test/", builtin, true},
        {"http://128.0.0.1/", builtin, true},
        {"http://127.0.0.256/", builtin, true},
        {"http://127.1/", builtin, true},
        {"http://[::2]/", builtin, true},
        {"http://127.0.0.1:80x/", builtin, true},
        {"ftp://127.0.0.1/", builtin, true},
    };
    for (const auto& c : cases) {
        // Lives for one row, so the variable is cleared before the next row sets its own value.
        OriginEnv env(c.env);
        testing::internal::CaptureStderr();
        EXPECT_EQ(backend_base_url(), c.origin) << (c.env ? c.env : "(unset)");
        std::string err = testing::internal::GetCapturedStderr();
        // A match at position 0 means the output begins with the warning. When nothing was
        // printed, find gives npos, which is not 0, so the row counts as not warned.
        EXPECT_EQ(err.find("[config] CORVESTA_LAUNCHER_BACKEND_URL не принят") == 0, c.warned)
            << (c.env ? c.env : "(unset)") << ": " << err;
    }
}

// Each refused row in the table above has to warn within the same process, so the once-only rule
// is about a repeated value and not about the whole run.
TEST(Backend, RefusedOriginIsReportedOnce) {
    OriginEnv env("http://example.test");
    testing::internal::CaptureStderr();
    backend_base_url();
    backend_base_url();
    // Builds its address from the same origin, so this third lookup must stay silent too; the
    // comparison below allows exactly one line.
    yggdrasil_api_root();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        "[config] CORVESTA_LAUNCHER_BACKEND_URL не принят: нужен https:// (или http:// на 127.0.0.1, [::1], "
        "localhost) — используется встроенный адрес " +
            builtin_backend_origin() + "\n");
}

TEST(Backend, AddressJoins) {
    struct Case {
        const char* env;
        std::string root, trimmed, as_is;
    } cases[] = {
        {"https://b.test", "https://b.test/api/v1/yggdrasil", "https://b.test/x", "https://b.test/x"},
        {"https://b.test/", "https://b.test/api/v1/yggdrasil", "https://b.test/x", "https://b.test//x"},
        {"https://b.test///", "https://b.test/api/v1/yggdrasil", "https://b.test/x", "https://b.test////x"},
    };
    for (const auto& c : cases) {
        OriginEnv env(c.env);
        EXPECT_EQ(yggdrasil_api_root(), c.root);
        EXPECT_EQ(backend_url_trimmed("/x"), c.trimmed);
        EXPECT_EQ(backend_url_as_is("/x"), c.as_is);
    }
    EXPECT_EQ(bearer_header("tok"), (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
}

TEST(Backend, ClientKindsHaveTheirLimits) {
    using O = std::optional<std::chrono::milliseconds>;
    // An empty optional means that limit is not set. Launch and Download have no total, so a long
    // transfer is not cut off for its overall length.
    struct Case {
        ClientKind kind;
        O connect, read, total;
    } cases[] = {
        {ClientKind::Account, seconds(20), seconds(30), {}},
        {ClientKind::Interface, seconds(20), seconds(30), {}},
        {ClientKind::Probe, seconds(12), {}, seconds(12)},
        {ClientKind::Launch, seconds(10), seconds(30), {}},
        {ClientKind::Download, seconds(20), seconds(60), {}},
        {ClientKind::Report, seconds(10), {}, seconds(15)},
        {ClientKind::UpdateCheck, {}, {}, seconds(30)},
        {ClientKind::UninstallFeedback, {}, {}, seconds(7)},
        {ClientKind::Default, seconds(20), seconds(30), {}},
    };
    AppState st;
    for (const auto& c : cases) {
        auto o = client_options(st, c.kind);
        EXPECT_EQ(o.timeouts.connect, c.connect) << static_cast<int>(c.kind);
        EXPECT_EQ(o.timeouts.read, c.read) << static_cast<int>(c.kind);
        EXPECT_EQ(o.timeouts.total, c.total) << static_cast<int>(c.kind);
        // The comparisons above would accept a row with three empty limits; this line refuses a
        // kind that could wait without end.
        EXPECT_TRUE(o.timeouts.connect || o.timeouts.read || o.timeouts.total);
        // Holds for Account and Report only while the pin variable is unset, which is why the
        // tests that set it clear it again.
        EXPECT_FALSE(o.tls.pinned());
        // A fresh state opens no test seam.
        EXPECT_FALSE(o.tls.anchors_pem);
        EXPECT_TRUE(o.connect_to.empty());
    }
    EXPECT_EQ(client_options(st, ClientKind::Account).max_idle_per_host, 8);
}

TEST(Backend, EveryClientCarriesTheStatesNetworkSeams) {
    // Computed from the test certificate, so the variable holds a well-formed pin.
    std::string pin = fakenet::default_leaf()->spki_sha256_base64();
    ::setenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64", pin.c_str(), 1);
    // Building a pinned client writes a line to stderr; the capture keeps it out of the test
    // output.
    testing::internal::CaptureStderr();
    AppState st;
    auto& seams = st.get<NetworkSeams>();
    seams.trust_anchors_pem = fakenet::pki().ca_pem();
    seams.connect_to = {"api.example.test:443:127.0.0.1:8443", "cdn.example.test:443:127.0.0.1:9443"};
    // Three pin modes times nine kinds: a kind that built its options on a path of its own and
    // skipped the seams would show up here.
    for (auto pins : {Pins::KindDefault, Pins::Off, Pins::WhenConfigured}) {
        for (auto k : {ClientKind::Account, ClientKind::Interface, ClientKind::Probe, ClientKind::Launch,
                       ClientKind::Download, ClientKind::Report, ClientKind::UpdateCheck,
                       ClientKind::UninstallFeedback, ClientKind::Default}) {
            auto o = client_options(st, k, pins);
            EXPECT_EQ(o.tls.anchors_pem, seams.trust_anchors_pem) << static_cast<int>(k);
            EXPECT_EQ(o.connect_to, seams.connect_to) << static_cast<int>(k);
        }
    }
    // The seam's anchors replace the built-in ones without dropping the pins.
    EXPECT_TRUE(client_options(st, ClientKind::Account).tls.pinned());
    // The text is dropped, but the call is needed: googletest allows one stderr capture at a time,
    // and a later test starts its own.
    testing::internal::GetCapturedStderr();
    ::unsetenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64");
    // Another state is untouched.
    AppState fresh;
    EXPECT_FALSE(client_options(fresh, ClientKind::Account).tls.anchors_pem);
}

// The probe-limit seam shortens the probe's two limits and no other kind's.
TEST(Backend, ProbeLimitSeamShortensOnlyTheProbe) {
    AppState st, fresh;
    st.get<NetworkSeams>().probe_limit = std::chrono::milliseconds(300);
    for (auto k : {ClientKind::Account, ClientKind::Interface, ClientKind::Probe, ClientKind::Launch,
                   ClientKind::Download, ClientKind::Report, ClientKind::UpdateCheck,
                   ClientKind::UninstallFeedback, ClientKind::Default}) {
        // The options of a state without the seam serve as the baseline, so the limits are not
        // spelled out a second time here.
        auto o = client_options(st, k), plain = client_options(fresh, k);
        // Both limits go from 12 s to 300 ms; the read limit stays unset as before.
        if (k == ClientKind::Probe) {
            EXPECT_EQ(o.timeouts.connect, std::chrono::milliseconds(300));
            EXPECT_EQ(o.timeouts.total, std::chrono::milliseconds(300));
            EXPECT_EQ(o.timeouts.read, plain.timeouts.read);
        } else {
            EXPECT_EQ(o.timeouts.connect, plain.timeouts.connect) << static_cast<int>(k);
            EXPECT_EQ(o.timeouts.read, plain.timeouts.read) << static_cast<int>(k);
            EXPECT_EQ(o.timeouts.total, plain.timeouts.total) << static_cast<int>(k);
        }
    }
}

// Account and Report are pinned by default, and Pins::Off takes that away. Launch and Download are
// pinned only when the caller passes Pins::WhenConfigured. The other kinds are checked with their
// default alone.
TEST(Backend, PinsGoToTheKindsThatAskForThem) {
    std::string pin = fakenet::default_leaf()->spki_sha256_base64();
    ::setenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64", (pin + "," + pin).c_str(), 1);
    testing::internal::CaptureStderr();
    AppState st;
    // The comma-separated list is kept as given: the same pin twice yields two entries, which is
    // also why the log line below says 2.
    EXPECT_EQ(client_options(st, ClientKind::Account).tls.spki_pins, (std::vector<std::string>{pin, pin}));
    EXPECT_TRUE(client_options(st, ClientKind::Report).tls.pinned());
    EXPECT_TRUE(client_options(st, ClientKind::Launch, Pins::WhenConfigured).tls.pinned());
    EXPECT_TRUE(client_options(st, ClientKind::Download, Pins::WhenConfigured).tls.pinned());
    EXPECT_FALSE(client_options(st, ClientKind::Account, Pins::Off).tls.pinned());
    for (auto k : {ClientKind::Interface, ClientKind::Probe, ClientKind::Launch, ClientKind::Download,
                   ClientKind::UpdateCheck, ClientKind::UninstallFeedback, ClientKind::Default})
        EXPECT_FALSE(client_options(st, k).tls.pinned()) << static_cast<int>(k);
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("YGGDRASIL_TLS_PINNED_SPKI_SHA256_BASE64");
    // Only the four pinned builds read the variable and said so.
    size_t lines = 0;
    // The ++p steps past the start of the match just found; without it find would return the same
    // position forever.
    for (size_t p = 0; (p = err.find("SPKI pinning enabled (2 pin(s))", p)) != std::string::npos; ++p)
        ++lines;
    // Account, Report, Launch and Download, one line each. The Off build and the seven default
    // builds in the loop add none.
    EXPECT_EQ(lines, 4u);
}
