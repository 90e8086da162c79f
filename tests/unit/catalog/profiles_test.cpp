/*
 * Feeds JSON text to parse_catalog and compares the profile written from it with exact text or
 * values, which fixes the field names, their order, the defaults and the refusals. Single-item
 * cases can go through only_profile, which parses a body and hands back the JSON form of its one
 * item, while the refusal cases look at the parse result itself. Cover addresses and the mod
 * search query have table tests that call their functions directly, without a catalog around them.
 */
#include <gtest/gtest.h>

#include "commands/catalog/profiles.hpp"

using namespace corvesta;
using namespace corvesta::catalog;

namespace {

constexpr std::string_view kBase = "http://cdn.test";

// EXPECT_TRUE records a parse failure but does not leave the function, so the guard after it keeps
// front() from running on an error or an empty list. The caller then gets a JSON null instead of
// an object.
ojson only_profile(std::string_view body) {
    auto r = parse_catalog(body, kBase);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    if (!r || r->size() != 1) return nullptr;
    return server_profile_json(r->front());
}

}  // namespace

// Compares the whole text rather than single keys, because the key order is part of the contract.
// The title falls back to the slug, and hasBuild is the one flag that defaults to true.
TEST(Catalog, ItemWithOnlySlugGetsEveryDefaultInOrder) {
    std::string out;
    auto r = parse_catalog(R"([{"slug":"alpha"}])", kBase);
    ASSERT_TRUE(r);
    write_server_profile(r->front(), out);
    EXPECT_EQ(
        out,
        R"({"id":"alpha","title":"alpha","subtitle":"","description":"","coverUrl":null,"mcVersion":"—",)"
        R"("loader":null,"modsCount":null,"sizeBytes":null,"modpackUrl":null,"hasBuild":true,"updating":false,)"
        R"("onlineNow":0,"slotsMax":0,"dailyPeak":0,"tps":null,"openDate":null,"tags":[],"tagLabels":[],)"
        R"("paid":false,"featured":false,"accessType":"PUBLIC","requiredLevel":null,"hostLabel":null,)"
        R"("hostDatacenter":null,"hostCpu":null,"hostRamGb":null,"hostStorage":null,"testing":false,)"
        R"("recommendedRamMb":null,"minRamMb":null,"serverAddress":null,"availableBuilds":[]})");
}

// Values that look like candidates for tidying must pass through: an empty name does not fall back
// to the slug, an empty accessType does not become PUBLIC, and negative counts stay negative.
TEST(Catalog, FullItemIsRenamedAndKeptUnchanged) {
    ojson p = only_profile(R"([{
        "slug":"tech","name":"","subtitle":"s","description":"d","coverImage":"/covers/t.png","mcVersion":"1.20.1",
        "loader":"forge","modsCount":-3,"sizeBytes":9000000000,"modpackUrl":"u","hasBuild":false,"updating":true,
        "online":5,"max":100,"dailyPeak":-1,"tps":20,"openDate":"2024-01-01","tags":["a","b"],"tagLabels":["A"],
        "paid":true,"featured":true,"accessType":"","requiredLevel":3,"gameAddress":"play.test:25565",
        "hostLabel":"h","hostDatacenter":"dc","hostCpu":"cpu","hostRamGb":64,"hostStorage":"nvme","testing":true,
        "recommendedRamMb":6144,"minRamMb":4096,"unknownKey":{"x":1},
        "availableBuilds":[{"buildId":7,"versionLabel":"v7","status":"ready","totalSizeBytes":123,"fileCount":4},
                           {"buildId":8}]}])");
    EXPECT_EQ(p["title"], "");
    EXPECT_EQ(p["coverUrl"], "http://cdn.test/api/v1/images/covers/t.png");
    EXPECT_EQ(p["modsCount"], -3);
    // Larger than 32 bits can hold, so the size has to travel as a 64-bit number the whole way.
    EXPECT_EQ(p["sizeBytes"], 9000000000LL);
    EXPECT_EQ(p["hasBuild"], false);
    EXPECT_EQ(p["onlineNow"], 5);
    EXPECT_EQ(p["slotsMax"], 100);
    EXPECT_EQ(p["dailyPeak"], -1);
    EXPECT_EQ(p["accessType"], "");
    EXPECT_EQ(p["requiredLevel"], 3);
    EXPECT_EQ(p["serverAddress"], "play.test:25565");
    EXPECT_EQ(p["tags"], ojson::array({"a", "b"}));
    EXPECT_FALSE(p.contains("unknownKey"));
    // A whole tps keeps its fraction on the wire.
    EXPECT_EQ(p["tps"].dump(), "20.0");
    // The second build gives only its buildId; the other keys are still written, as null, so a
    // reader finds the same five keys in both entries.
    EXPECT_EQ(p["availableBuilds"].dump(),
              R"([{"buildId":7,"versionLabel":"v7","status":"ready","totalSizeBytes":123,"fileCount":4},)"
              R"({"buildId":8,"versionLabel":null,"status":null,"totalSizeBytes":null,"fileCount":null}])");
}

// An explicit null counts as absent for name and mcVersion. A requiredLevel of 0 or -5 becomes
// null, while the 3 in the test above is kept. The modsCount rows sit on the two ends of the
// 32-bit range.
TEST(Catalog, FieldRulesAndDefaults) {
    struct Case {
        std::string item, key;
        ojson want;
    } cases[] = {
        {R"({"slug":"s","name":null})", "title", "s"},
        {R"({"slug":"s","requiredLevel":0})", "requiredLevel", nullptr},
        {R"({"slug":"s","requiredLevel":-5})", "requiredLevel", nullptr},
        {R"({"slug":"s","coverImage":""})", "coverUrl", nullptr},
        {R"({"slug":"s","coverImage":null})", "coverUrl", nullptr},
        {R"({"slug":"s","tps":19.5})", "tps", 19.5},
        {R"({"slug":"s","mcVersion":null})", "mcVersion", "—"},
        {R"({"slug":"s","modsCount":2147483647})", "modsCount", 2147483647},
        {R"({"slug":"s","modsCount":-2147483648})", "modsCount", -2147483648LL},
        {R"({"slug":"s","sizeBytes":-9223372036854775808})", "sizeBytes", INT64_MIN},
        // The array form: values in field order, missing trailing values absent.
        {R"(["arr","Named",null,"desc"])", "title", "Named"},
        {R"(["arr"])", "mcVersion", "—"},
    };
    for (const auto& c : cases) {
        // The brackets make the item a list of one, also for the array form: ["arr"] becomes
        // [["arr"]], an outer list holding one positional item.
        ojson p = only_profile("[" + c.item + "]");
        EXPECT_EQ(p[c.key], c.want) << c.item;
    }
}

// One bad item discards its valid neighbours too, as in [{"slug":"a"},5]. Integers are refused
// when written as 12.0 or 1e2, or when one step or more out of range: 9223372036854775808 is one
// past the 64-bit maximum. A null availableBuilds fails although a missing one gives an empty
// list.
TEST(Catalog, AnyUnreadableItemFailsTheWholeBody) {
    std::string bad[] = {
        R"([{"slug":"a","availableBuilds":null}])",
        R"([{"slug":"a","availableBuilds":[{"versionLabel":"v"}]}])",
        R"([{"slug":"a","availableBuilds":[{"buildId":null}]}])",
        R"([{"slug":"a","modsCount":12.0}])",
        R"([{"slug":"a","modsCount":3000000000}])",
        R"([{"slug":"a","sizeBytes":9223372036854775808}])",
        R"([{"slug":"a","online":1e2}])",
        R"([{"slug":"a","name":"x","name":"y"}])",
        R"([{"slug":"a","tags":["x",1]}])",
        R"([{"slug":"a","tags":"x"}])",
        R"([{"slug":"a","hasBuild":"true"}])",
        R"([{"slug":"a","tps":"20"}])",
        R"([{"slug":"a"},{"name":"no slug"}])",
        R"([{"slug":null}])",
        R"([{"slug":"a"},5])",
        R"([["a"],[]])",
        R"({"slug":"a"})",
        R"([] [])",
        R"([{"slug":"a"}] x)",
        "",
    };
    for (const auto& body : bad) {
        auto r = parse_catalog(body, kBase);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error(), "error decoding response body") << body;
    }
    // An empty list with white space around it is a success without profiles, unlike the empty
    // body above, which is an error.
    auto empty = parse_catalog(" [ ] \n", kBase);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Catalog, CoverAddressRule) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"http://x/a.png", "http://x/a.png"},
        {"https://x/a.png", "https://x/a.png"},
        {"HTTP://x/a.png", "http://cdn.test/api/v1/images/HTTP://x/a.png"},
        {"/api/v1/images/a.png", "http://cdn.test/api/v1/images/a.png"},
        {"/covers/a.png", "http://cdn.test/api/v1/images/covers/a.png"},
        {"a.png", "http://cdn.test/api/v1/images/a.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_cover_url(c.value, kBase), c.want) << c.value.value_or("<none>");
}

// Escaping & and = keeps a typed "a&limit=999" inside q, so the fixed limit=20 stands. Space
// becomes +, and Cyrillic is escaped per UTF-8 byte: ш gives %D1%88.
TEST(ModSearch, QueryIsFormEncoded) {
    struct Case {
        std::string query, want;
    } cases[] = {
        {"red stone", "?q=red+stone&limit=20"},
        {"a&limit=999", "?q=a%26limit%3D999&limit=20"},
        {"x*-._~/", "?q=x*-._%7E%2F&limit=20"},
        {"шахта", "?q=%D1%88%D0%B0%D1%85%D1%82%D0%B0&limit=20"},
    };
    for (const auto& c : cases) EXPECT_EQ(search_query_string(c.query), c.want) << c.query;
}
