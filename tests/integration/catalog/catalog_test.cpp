// The catalog, mod search and uptime commands through command-shell against fakenet.
#include <gtest/gtest.h>

#include <memory>

#include "fakenet/fakenet.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;
namespace fakenet = corvesta::fakenet;

namespace {

// One request as the server recorded it. An empty optional means the Authorization header was
// absent, which the tests keep apart from a header that came with a blank value.
struct Seen {
    std::string target;
    std::optional<std::string> authorization;
};

// The backend routes of this family on a fakenet server; the test changes the answers between
// calls and takes the raw request targets and Authorization headers that arrived.
class FakeBackend {
  public:
    FakeBackend() = default;
    // An initializer for api_ given here replaces the default one at the member, so the TLS form
    // makes one server and never starts the plain one.
    explicit FakeBackend(fakenet::TlsTag) : api_(std::make_unique<fakenet::Server>(fakenet::Tls)) {}
    // Only GET is answered. The tests call this again for the same path to change the body or
    // status while a shell keeps running.
    void route(const std::string& path, std::string body, int status = 200) {
        api_->reply("GET", path, fakenet::Reply::text(std::move(body), status, "application/json"));
    }
    void catalog(std::string body, int status = 200) {
        route("/api/v2/servers/catalog", std::move(body), status);
    }
    // Hands over the requests since the last call and empties the record. To prove that a command
    // sent nothing, take() has to run before it to drop older requests, and the second take() must
    // then come back empty.
    std::vector<Seen> take() {
        std::vector<Seen> out;
        for (const auto& r : api_->requests())
            out.push_back({r.target, r.has_header("Authorization") ? std::optional(r.header("Authorization"))
                                                                   : std::nullopt});
        api_->clear_requests();
        return out;
    }
    std::string url() const { return api_->origin(); }

  private:
    std::unique_ptr<fakenet::Server> api_ = std::make_unique<fakenet::Server>();
};

}  // namespace

// Follows catalog entries through list_profiles and get_profile: defaults, cover addresses, number
// handling and the lookup by slug.
TEST(CatalogCommands, ProfilesWithDefaultsAndCovers) {
    FakeBackend be;
    TempHome home;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = be.url();
    ShellProcess shell(env, {"--acl", "main"});

    // The first entry has nothing but a slug and so shows every default. The third repeats the
    // second slug in capitals, which sets up the lookup below where two entries match.
    be.catalog(R"([{"slug":"alpha"},
                   {"slug":"myserver","name":"My","coverImage":"/covers/m.png","online":7,"max":50,
                    "gameAddress":"mc.test","requiredLevel":-5,"tps":20,"availableBuilds":[{"buildId":3}]},
                   {"slug":"MYSERVER","coverImage":"https://img.test/x.png"}])");
    json list = shell.call("list_profiles")["ok"];
    // All three stay in the list: slugs that differ only in case are not merged. The check is an
    // ASSERT because the lines below index up to list[2].
    ASSERT_EQ(list.size(), 3u) << list;
    // The whole object is compared, so a missing or an extra key fails too. The title falls back
    // to the slug, the three player counts to 0 and unknown facts to null, and hasBuild is true
    // although availableBuilds is empty.
    json alpha = {{"id", "alpha"},
                  {"title", "alpha"},
                  {"subtitle", ""},
                  {"description", ""},
                  {"coverUrl", nullptr},
                  {"mcVersion", "—"},
                  {"loader", nullptr},
                  {"modsCount", nullptr},
                  {"sizeBytes", nullptr},
                  {"modpackUrl", nullptr},
                  {"hasBuild", true},
                  {"updating", false},
                  {"onlineNow", 0},
                  {"slotsMax", 0},
                  {"dailyPeak", 0},
                  {"tps", nullptr},
                  {"openDate", nullptr},
                  {"tags", json::array()},
                  {"tagLabels", json::array()},
                  {"paid", false},
                  {"featured", false},
                  {"accessType", "PUBLIC"},
                  {"requiredLevel", nullptr},
                  {"hostLabel", nullptr},
                  {"hostDatacenter", nullptr},
                  {"hostCpu", nullptr},
                  {"hostRamGb", nullptr},
                  {"hostStorage", nullptr},
                  {"testing", false},
                  {"recommendedRamMb", nullptr},
                  {"minRamMb", nullptr},
                  {"serverAddress", nullptr},
                  {"availableBuilds", json::array()}};
    EXPECT_EQ(list[0], alpha);
    // A cover given as a path is put behind the image route of the backend with a single slash
    // between them. A full address, as in list[2], passes through unchanged.
    EXPECT_EQ(list[1]["coverUrl"], be.url() + "/api/v1/images/covers/m.png");
    EXPECT_EQ(list[1]["onlineNow"], 7);
    EXPECT_EQ(list[1]["slotsMax"], 50);
    EXPECT_EQ(list[1]["serverAddress"], "mc.test");
    // A negative level is turned into null and does not fail the catalog, unlike the wrongly typed
    // values in the next test.
    EXPECT_EQ(list[1]["requiredLevel"], nullptr);
    // The catalog says 20, but the answer must carry a floating-point number. This needs a type
    // check, because the JSON library treats 20 and 20.0 as equal.
    EXPECT_TRUE(list[1]["tps"].is_number_float());
    // A build needs only its buildId; the other four keys are filled with null.
    EXPECT_EQ(
        list[1]["availableBuilds"],
        json::parse(
            R"([{"buildId":3,"versionLabel":null,"status":null,"totalSizeBytes":null,"fileCount":null}])"));
    EXPECT_EQ(list[2]["coverUrl"], "https://img.test/x.png");

    // get_profile: ASCII letters compared without case, the first match in catalog order wins.
    EXPECT_EQ(shell.call("get_profile", {{"slug", "MyServer"}})["ok"]["title"], "My");
    // Lookup and list must build the same profile from the same entry.
    EXPECT_EQ(shell.call("get_profile", {{"slug", "alpha"}})["ok"], alpha);
    // The slug is not trimmed, so " alpha" misses the entry "alpha". The message quotes it as
    // given, which is why it has two blanks in a row.
    EXPECT_EQ(err_of(shell.call("get_profile", {{"slug", " alpha"}})), "Сборка  alpha не найдена");
    // Letters outside ASCII are compared exactly: "Привет" and "привет" differ in the first letter
    // and do not match, while the exact spelling does.
    be.catalog(R"([{"slug":"привет"}])");
    EXPECT_EQ(err_of(shell.call("get_profile", {{"slug", "Привет"}})), "Сборка Привет не найдена");
    EXPECT_EQ(shell.call("get_profile", {{"slug", "привет"}})["ok"]["id"], "привет");

    // White space around the array is allowed. An empty catalog is a success for list_profiles but
    // a "not found" error for get_profile.
    be.catalog(" [] ");
    EXPECT_EQ(shell.call("list_profiles")["ok"], json::array());
    EXPECT_EQ(err_of(shell.call("get_profile", {{"slug", "alpha"}})), "Сборка alpha не найдена");

    // Argument errors come before any request.
    be.take();
    EXPECT_EQ(err_of(shell.call("get_profile", json::object())),
              "command get_profile missing required key slug");
    // accessToken may be left out, but a value of the wrong type is an error and is not ignored.
    EXPECT_EQ(err_of(shell.call("list_profiles", {{"accessToken", 5}})),
              "invalid args `accessToken` for command `list_profiles`: invalid type: integer `5`, expected a "
              "string");
    EXPECT_TRUE(be.take().empty());
    // The exit code stays 0 although several commands answered with errors; a failed command does
    // not make the shell itself fail.
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CatalogCommands, FailuresOfTheCatalogRequest) {
    FakeBackend be;
    TempHome home;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = be.url();
    ShellProcess shell(env);
    // Every decoding fault gives this one text, without the position or the key that caused it.
    const std::string broken = "Битый каталог: error decoding response body";
    // One bad entry fails the whole catalog. A missing availableBuilds is fine but null is not; a
    // count written 12.0 is refused although it is whole; 3000000000 is above 2147483647, the
    // largest signed 32-bit value. In the last three rows the body is valid, so the status alone
    // decides, and 599 has no standard reason phrase.
    struct Case {
        std::string body;
        int status;
        std::string err;
    } cases[] = {
        {R"([{"slug":"a","availableBuilds":null}])", 200, broken},
        {R"([{"slug":"a","availableBuilds":[{"status":"x"}]}])", 200, broken},
        {R"([{"slug":"a","modsCount":12.0}])", 200, broken},
        {R"([{"slug":"a","online":3000000000}])", 200, broken},
        {R"([{"slug":"a","slug":"b"}])", 200, broken},
        {R"([{"slug":"a","tags":[1]}])", 200, broken},
        {R"([{"slug":"a"}] trailing)", 200, broken},
        {"not json", 200, broken},
        {"[]", 404, "HTTP 404 Not Found"},
        {"[]", 503, "HTTP 503 Service Unavailable"},
        {"[]", 599, "HTTP 599 <unknown status code>"},
    };
    // One shell runs all the cases, so a failed answer must leave nothing behind that changes the
    // next one.
    for (const auto& c : cases) {
        be.catalog(c.body, c.status);
        EXPECT_EQ(err_of(shell.call("list_profiles")), c.err) << c.body << " " << c.status;
    }
    // Unknown keys are skipped however deeply they nest. The call also shows that the shell still
    // works after the failures above.
    be.catalog(R"([{"slug":"a","unknown":{"deep":[1,2]}}])");
    EXPECT_EQ(shell.call("list_profiles")["ok"][0]["id"], "a");
    EXPECT_EQ(shell.finish(), 0);
}

// Checks when a token becomes an Authorization header, and how an origin with a trailing slash is
// joined to paths.
TEST(CatalogCommands, BearerRuleAndOrigins) {
    FakeBackend be;
    // This answers the path with one slash and the route below the one with two. A request to
    // either would succeed, so the check of the target is what tells them apart.
    be.catalog(R"([{"slug":"a","coverImage":"a.png"}])");
    TempHome home;
    auto env = home.env();
    // An origin ending in "/" is used as given for the request and trimmed for covers.
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = be.url() + "/";
    be.route("//api/v2/servers/catalog", R"([{"slug":"a","coverImage":"a.png"}])");
    ShellProcess shell(env);

    // A token that is null, empty or only white space counts as no token, and then no header is
    // sent at all.
    struct Case {
        json args;
        std::optional<std::string> header;
    } cases[] = {
        {json::object(), std::nullopt},
        {{{"accessToken", nullptr}}, std::nullopt},
        {{{"accessToken", ""}}, std::nullopt},
        {{{"accessToken", " \t "}}, std::nullopt},
        {{{"accessToken", "tok"}}, "Bearer tok"},
        // Sent untrimmed; the server drops the trailing blank as optional white space.
        {{{"accessToken", " tok "}}, "Bearer  tok"},
    };
    for (const auto& c : cases) {
        json answer = shell.call("list_profiles", c.args);
        ASSERT_TRUE(answer.contains("ok")) << answer;
        // The origin's own slash is dropped and "a.png" gets one in front, so the address has no
        // doubled slash.
        EXPECT_EQ(answer["ok"][0]["coverUrl"], be.url() + "/api/v1/images/a.png");
        auto seen = be.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "//api/v2/servers/catalog");
        // An optional without a value equals only an absent header; an empty Authorization header
        // would fail here.
        EXPECT_EQ(seen[0].authorization, c.header) << c.args;
    }
    // A token that would add header lines is refused before anything is sent.
    EXPECT_EQ(err_of(shell.call("list_profiles", {{"accessToken", "tok\r\nX-Evil: 1"}})),
              "Нет связи с сервером: builder error");
    // The loop took its requests in each round, so anything found here could only come from the
    // refused call.
    EXPECT_TRUE(be.take().empty());
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CatalogCommands, TransportFailures) {
    TempHome home;
    // Declared outside the block so that the number outlives the server. Once the block ends the
    // server object is gone, and the cases below connect to a port where nothing should answer.
    int closed_port;
    {
        LoopbackServer gone;
        closed_port = gone.start();
    }
    // A failed connection names the full address it tried. Port 99999 is above the limit of 65535,
    // so that request already fails while it is built, and its text carries no address.
    struct Case {
        std::string origin, cmd, err;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port), "list_profiles",
         "Нет связи с сервером: error sending request for url (http://127.0.0.1:" +
             std::to_string(closed_port) + "/api/v2/servers/catalog)"},
        {"http://127.0.0.1:" + std::to_string(closed_port), "network_uptime",
         "Нет связи с сервером: error sending request for url (http://127.0.0.1:" +
             std::to_string(closed_port) + "/api/v2/servers/network-uptime)"},
        {"http://127.0.0.1:99999", "list_profiles", "Нет связи с сервером: builder error"},
    };
    // The origin is passed in the environment, which a process gets when it starts, so each case
    // needs a shell of its own.
    for (const auto& c : cases) {
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = c.origin;
        ShellProcess shell(env);
        EXPECT_EQ(err_of(shell.call(c.cmd)), c.err) << c.origin;
        EXPECT_EQ(shell.finish(), 0);
    }
}

TEST(CatalogCommands, ModSearch) {
    FakeBackend be;
    TempHome home;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = be.url();
    ShellProcess shell(env);
    const std::string path = "/api/v2/servers/mods/search";
    // The expected result is a, b, c, a: order and duplicates are kept, the extra score is
    // ignored, and an entry may also be an array whose first element is the slug.
    be.route(path, R"([{"slug":"a"},{"slug":"b","score":3},["c"],{"slug":"a"}])");

    // Fewer than two characters after trimming: no request at all.
    for (std::string q : {"", "a", "  a  ", "ж", " \u3000я "}) {
        // Characters are counted, not bytes: "ж" takes two bytes in UTF-8 and is still too short.
        // Trimming also removes the wide blank U+3000. The route would answer with four slugs, so
        // the empty list is made without it.
        EXPECT_EQ(shell.call("search_by_mods", {{"query", q}})["ok"], json::array()) << q;
    }
    EXPECT_TRUE(be.take().empty());

    // The query is trimmed and then form-encoded: an inner blank becomes "+", "&" becomes %26 and
    // "=" becomes %3D. Text such as "a&limit=1000" therefore stays inside q and cannot change the
    // fixed limit of 20.
    struct Case {
        json args;
        std::string target;
        std::optional<std::string> header;
    } cases[] = {
        {{{"query", "ab"}}, path + "?q=ab&limit=20", std::nullopt},
        {{{"query", "  red stone "}}, path + "?q=red+stone&limit=20", std::nullopt},
        {{{"query", "a&limit=1000&q=x"}}, path + "?q=a%26limit%3D1000%26q%3Dx&limit=20", std::nullopt},
        {{{"query", "шах"}}, path + "?q=%D1%88%D0%B0%D1%85&limit=20", std::nullopt},
        {{{"query", "ab"}, {"accessToken", "   "}}, path + "?q=ab&limit=20", std::nullopt},
        {{{"query", "ab"}, {"accessToken", "t"}}, path + "?q=ab&limit=20", "Bearer t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell.call("search_by_mods", c.args)["ok"], json::parse(R"(["a","b","c","a"])")) << c.args;
        auto seen = be.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_EQ(seen[0].authorization, c.header);
    }

    const std::string broken = "Битый ответ поиска: error decoding response body";
    // An empty err marks a case that must succeed. A slug that is missing, null, repeated or not a
    // string fails the whole answer, as does a second JSON value after the first.
    struct Body {
        std::string body;
        int status;
        std::string err;
    } bodies[] = {
        {"[]", 200, ""},
        {R"([{"x":1}])", 200, broken},
        {R"([{"slug":null}])", 200, broken},
        {R"([{"slug":"a","slug":"b"}])", 200, broken},
        {R"([{"slug":5}])", 200, broken},
        {R"({"slug":"a"})", 200, broken},
        {R"([] [])", 200, broken},
        {"[]", 500, "HTTP 500 Internal Server Error"},
    };
    for (const auto& b : bodies) {
        be.route(path, b.body, b.status);
        json answer = shell.call("search_by_mods", {{"query", "ab"}});
        if (b.err.empty())
            EXPECT_EQ(answer["ok"], json::array()) << b.body;
        else
            EXPECT_EQ(err_of(answer), b.err) << b.body;
    }
    // A missing query is an error, whereas one that is too short gives an empty list.
    EXPECT_EQ(err_of(shell.call("search_by_mods", json::object())),
              "command search_by_mods missing required key query");
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CatalogCommands, NetworkUptime) {
    FakeBackend be;
    TempHome home;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = be.url();
    ShellProcess shell(env);
    const std::string path = "/api/v2/servers/network-uptime";
    const std::string broken = "Битый ответ: error decoding response body";
    // An absent or null percent gives null. Whole numbers come out as floating point, so 100
    // becomes 100.0; -3 is passed on without clamping, and [42] is read by position. A number in
    // quotes is refused.
    struct Case {
        std::string body;
        int status;
        std::string raw_ok;  // the answer as command-shell writes it, or empty for an error
        std::string err;
    } cases[] = {
        {"{}", 200, "null", ""},
        {R"({"percent":null,"other":1})", 200, "null", ""},
        {R"({"percent":100})", 200, "100.0", ""},
        {R"({"percent":99.95})", 200, "99.95", ""},
        {R"({"percent":-3})", 200, "-3.0", ""},
        {R"([42])", 200, "42.0", ""},
        {R"({"percent":"99"})", 200, "", broken},
        {R"({"percent":1,"percent":2})", 200, "", broken},
        {R"({"percent":1} x)", 200, "", broken},
        {"[]x", 200, "", broken},
        {"{}", 502, "", "HTTP 502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        be.route(path, c.body, c.status);
        // The token is accepted as an argument but must not be sent on; the loop below checks that
        // no Authorization header arrived.
        json answer = shell.call("network_uptime", {{"accessToken", "never-sent"}});
        // The text is compared because 100 and 100.0 are equal as JSON values and the difference
        // would go unseen.
        if (c.err.empty())
            EXPECT_EQ(answer["ok"].dump(), c.raw_ok) << c.body;
        else
            EXPECT_EQ(err_of(answer), c.err) << c.body;
        for (const auto& s : be.take()) {
            EXPECT_EQ(s.target, path);
            EXPECT_EQ(s.authorization, std::nullopt);
        }
    }
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CatalogCommands, OverTlsWithTheTestAnchors) {
    FakeBackend be(fakenet::Tls);
    be.catalog(R"([{"slug":"secure"}])");
    TempHome home;
    // The shell gets the test authority as a file path, so the file has to exist before the shell
    // starts.
    auto ca = fakenet::pki().write_ca(home.root() / "ca.pem");
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = be.url();
    {
        ShellProcess shell(env, {"--trust-anchors", ca.string()});
        EXPECT_EQ(shell.call("get_profile", {{"slug", "secure"}, {"accessToken", "t"}})["ok"]["id"],
                  "secure");
        EXPECT_EQ(shell.finish(), 0);
    }
    // This take() also empties the record, so the last check of the test covers the second shell
    // alone. The header shows that get_profile passes its token to the catalog request.
    auto seen = be.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer t");
    // Without the test anchors the certificate is not trusted and nothing reaches the backend.
    ShellProcess untrusted(env);
    // The text has the same form as for a closed port and does not mention the certificate.
    EXPECT_EQ(
        err_of(untrusted.call("list_profiles")),
        "Нет связи с сервером: error sending request for url (" + be.url() + "/api/v2/servers/catalog)");
    EXPECT_EQ(untrusted.finish(), 0);
    EXPECT_TRUE(be.take().empty());
}
