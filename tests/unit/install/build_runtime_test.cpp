/*
 * Checks how the description of a build is read from JSON and written back, how its looser parts
 * are interpreted, and how the address it is requested from is formed. The record itself is read
 * strictly: a wrong type, a missing key or a repeated field ends in an error with its position.
 * The flags, features and host bundle inside it are lenient, and bad content there is ignored,
 * counts as off or drops that part alone. Most tests start from one valid text and change a piece
 * of it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/install/build_runtime.hpp"
#include "core/app_config.hpp"
#include "support/versions.hpp"

using namespace corvesta;
using namespace corvesta::install;

namespace {

// The ten required keys; `extra` is spliced in before the closing brace.
std::string record(const std::string& extra = "", std::initializer_list<const char*> drop = {},
                   const std::string& first = "") {
    // In versionJson "b" stands before "a" on purpose: the written form expected below has them
    // sorted.
    json v = {
        {"buildId", 7},
        {"slug", "alpha"},
        {"versionLabel", "1.2"},
        {"mcVersion", "1.20.1"},
        {"loader", "forge"},
        {"loaderVersion", "47.2.0"},
        {"javaMajor", 17},
        {"versionJson", {{"b", 1}, {"a", 2}}},
        {"jreBundle",
         {{"perOs",
           {{"linux-x64",
             {{"sha256Hex", "ab"}, {"url", "https://x/j.tgz"}, {"topDir", "jre"}, {"sizeBytes", 10}}}}}}},
        {"manifestUrl", "/m/7"},
    };
    for (const char* d : drop) v.erase(d);
    // The additions are made in the text, because a JSON object in memory cannot hold the same key
    // twice and the tests for repeated fields need just that.
    std::string s = v.dump();
    // The closing brace is cut off and put back after the addition. At least one key must be left
    // in the object, or the text would begin with a comma.
    if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
    // Placed right after the opening brace, `first` is read before the other fields. Together with
    // `drop` it replaces a field; without it, the field appears twice.
    if (!first.empty()) s.insert(1, first + ",");
    return s;
}

}  // namespace

TEST(BuildRuntime, RequiredKeysOnlyAndWrittenForm) {
    auto r = read_build_runtime(record());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->b1);
    EXPECT_TRUE(r->launcher_features.empty());
    EXPECT_FALSE(r->uihost_bundle);
    // Fields that were absent are still written, as null or as an empty object, so the text has
    // all 13 keys in a fixed order.
    EXPECT_EQ(write_build_runtime(*r),
              R"({"buildId":7,"slug":"alpha","versionLabel":"1.2","mcVersion":"1.20.1","loader":"forge",)"
              R"("loaderVersion":"47.2.0","javaMajor":17,"versionJson":{"a":2,"b":1},"jreBundle":{"perOs":)"
              R"({"linux-x64":{"sha256Hex":"ab","url":"https://x/j.tgz","topDir":"jre","sizeBytes":10}}},)"
              R"("manifestUrl":"/m/7","b1":null,"launcherFeatures":{},"uihostBundle":null})");
    // Written form reads back to the same record.
    auto again = read_build_runtime(write_build_runtime(*r));
    // The nulls just written must read as absent again, or the two records would differ.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
}

TEST(BuildRuntime, StrictFieldFaults) {
    struct Case {
        // Only the start of the message is compared, so the columns of long records need not be
        // counted.
        std::string text, error_prefix;
    } cases[] = {
        {record("", {"slug", "loader"}), "missing field `slug` at line 1 column"},
        {record("", {"versionJson"}), "missing field `versionJson`"},
        {R"({"buildId":7.0})", "invalid type: floating point `7.0`, expected i64 at line 1 column 14"},
        {record("", {"javaMajor"}, R"("javaMajor":2147483648)"),
         "invalid value: integer `2147483648`, expected i32"},
        {record(R"("slug":"again")"), "duplicate field `slug`"},
        {record() + "x", "trailing characters at line 1 column"},
        {R"({"slug":null})", "invalid type: null, expected a string"},
        {"[1,2,3]", "invalid length 3, expected struct BuildRuntime with 13 elements"},
        {"\"text\"", "invalid type: string \"text\", expected struct BuildRuntime"},
        {R"({"jreBundle":{"perOs":{"linux-x64":{"url":"u"}}}})", "missing field `sha256Hex`"},
        {R"({"jreBundle":{"perOs":[]}})", "invalid type: sequence, expected a map"},
        {R"({"jreBundle":{"perOs":{},"perOs":{}}})", "duplicate field `perOs`"},
        {record(R"("b1":{"mode":)"), "expected value"},
    };
    // With two keys missing, the earlier field is named: slug, not loader. A whole number written
    // as 7.0 is still no integer, and column 14 is its last digit. 2147483648 is one more than an
    // i32 holds. In [1,2,3] the 2 could not be a slug, yet the error names the length, so that is
    // judged before the elements.
    for (const auto& c : cases) {
        auto r = read_build_runtime(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.text << "\n -> " << r.error();
    }
    // A negative Java major is a value; null is a version JSON.
    auto neg = read_build_runtime(record("", {"javaMajor"}, R"("javaMajor":-1)"));
    ASSERT_TRUE(neg) << neg.error();
    EXPECT_EQ(neg->java_major, -1);
    // A null that is present is a value here, while leaving the key out is an error, as the table
    // above shows.
    auto null_json = read_build_runtime(record("", {"versionJson"}, R"("versionJson":null)"));
    ASSERT_TRUE(null_json) << null_json.error();
    EXPECT_TRUE(null_json->version_json.is_null());
}

TEST(BuildRuntime, FreeValuesKeepTheLastRepeatedKey) {
    // A field of the record named twice is refused; a key repeated inside a free value keeps its
    // last value.
    auto dup = read_build_runtime(record("", {}, R"("versionJson":{})"));
    // The default versionJson was not dropped, so the field stands in the record twice, and the
    // second one is refused although both are valid.
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().starts_with("duplicate field `versionJson`")) << dup.error();
    auto ok = read_build_runtime(
        record(R"("b1":{"mode":"off","mode":"on"})", {"versionJson"}, R"("versionJson":{"k":1,"k":2})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->version_json, (json{{"k", 2}}));
    // The same rule holds inside the flags: of "off" and then "on", the later one counts.
    EXPECT_EQ(ok->b1->mode, "on");
}

TEST(BuildRuntime, ArrayFormWithDefaults) {
    json v = json::parse(record());
    // In the array form position replaces the key, so the order here is the order of the fields.
    // The last three fields may be left off the end, and the nested bundle is itself an array with
    // perOs as its one element.
    json arr = json::array({v["buildId"], v["slug"], v["versionLabel"], v["mcVersion"], v["loader"],
                            v["loaderVersion"], v["javaMajor"], v["versionJson"],
                            json::array({v["jreBundle"]["perOs"]}), v["manifestUrl"]});
    auto r = read_build_runtime(arr.dump());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->jre_bundle.per_os.at("linux-x64").size_bytes, 10);
    EXPECT_FALSE(r->b1);
}

TEST(BuildRuntime, B1Flags) {
    // Anything but an object gives no flags at all, while an object without a mode gives flags
    // that are off.
    EXPECT_FALSE(b1_flags_from_json("on"));
    auto empty = b1_flags_from_json(json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->mode, "off");
    EXPECT_TRUE(empty->routes_off.empty());
    struct {
        // The mode is trimmed and compared without regard to case. Whatever is not "on" after
        // that, a number included, is "off" and not an error.
        json mode;
        std::string want;
    } modes[] = {{"  ON \t", "on"}, {"oN", "on"}, {"onx", "off"}, {5, "off"}, {"", "off"}};
    for (const auto& m : modes) EXPECT_EQ(b1_flags_from_json({{"mode", m.mode}})->mode, m.want) << m.mode;

    json routes = json::array(
        {"EDITS", "  Main.Play  ", "srv.*", "srv.*", "nodot", ".lead", "trail.", "a.*x", "a.b.c", 5});
    // Routes are trimmed, put in lower case and listed once. Apart from the single word "edits", a
    // route needs exactly one dot with text on both sides, and a star only as the whole second
    // part: "srv.*" stays, "a.*x" and "a.b.c" go.
    auto f = b1_flags_from_json({{"routesOff", routes}});
    EXPECT_EQ(f->routes_off, (std::vector<std::string>{"edits", "main.play", "srv.*"}));

    json many = json::array();
    for (int i = 0; i < 300; ++i) many.push_back("r" + std::to_string(i) + ".*");
    auto capped = b1_flags_from_json({{"routesOff", many}});
    EXPECT_EQ(capped->routes_off.size(), 256u);
    // Added as the 301st entry, "edits" would fall beyond the limit of 256 if the list were simply
    // cut. It is moved to the front and counts towards the limit, so one other route gives way.
    many.push_back("edits");
    auto with_edits = b1_flags_from_json({{"routesOff", many}});
    EXPECT_EQ(with_edits->routes_off.front(), "edits");
    EXPECT_EQ(with_edits->routes_off.size(), 256u);
    // Long routes stop at the joined length of 2047 bytes.
    json longer = json::array();
    // Each route is 40 + 1 + 40 = 81 bytes, and the number in it makes it unique, so none is lost
    // as a repeat.
    for (int i = 0; i < 100; ++i) longer.push_back(fmt::format("{:0>40}.{:0>40}", i, i));
    auto by_length = b1_flags_from_json({{"routesOff", longer}});
    // 24 routes of 81 bytes join to 1967 bytes; a 25th would make 2049.
    EXPECT_EQ(by_length->routes_off.size(), 24u);
}

TEST(BuildRuntime, LauncherFeatures) {
    using Set = LauncherFeatureSet;
    struct Case {
        // A feature may come as a list of objects with a key or as an object from key to value.
        // Either way it has to be enabled outright: a bare name in a list, or an entry without
        // `enabled`, gives nothing. Keys are trimmed, but one with a capital letter is refused,
        // and a later false takes back an earlier true.
        json v;
        Set want;
    } cases[] = {
        {json::array({"game_action"}), {}},
        {json::array({{{"key", "game_action"}}}), {}},
        {json::array({{{"key", "game_action"}, {"enabled", true}}}), {"game_action"}},
        {{{"Game_action", true}, {" range_resume ", true}}, {"range_resume"}},
        {json::array({{{"key", "x"}, {"enabled", true}}, {{"key", "x"}, {"enabled", false}}}), {}},
        {{{"a", {{"enabled", true}, {"minVersion", test::newer_version()}}}}, {}},
        {{{"a", {{"enabled", true}, {"min_version", "0.5"}}}}, {"a"}},
        {{{"a", {{"enabled", true}, {"minVersion", nullptr}}}}, {"a"}},
        {{{"a", {{"enabled", true}, {"minVersion", 5}}}}, {}},
        {{{"a", {{"enabled", true}, {"minVersion", "1.2.3.4.5"}}}}, {}},
        {{{"a", {{"enabled", true}, {"minVersion", ""}}}}, {}},
        {{{"a", {{"enabled", true}, {"minVersion", "9"}, {"min_version", "0.1"}}}}, {}},
        {{{"a", {{"enabled", false}}}}, {}},
        {{{"a", "yes"}}, {}},
        {"string", {}},
    };
    // For the minimum version, null means no limit, but a number, an empty text or a version with
    // five parts turns the feature off. When both spellings are present minVersion decides: "9" is
    // not met, although "0.1" in min_version would be.
    for (const auto& c : cases) EXPECT_EQ(launcher_features_from_json(c.v), c.want) << c.v;
}

TEST(BuildRuntime, FeatureVersions) {
    auto have = *parse_feature_version(kAppVersion);
    const std::string built = test::built_version();
    struct {
        // A leading v or V and anything after a plus sign do not count, and missing parts are
        // zeros. A pre-release comes before its release, so the built version meets its own
        // "-rc1". A fourth part of 1 puts the minimum just above it.
        std::string min;
        bool met;
    } cases[] = {{built, true},
                 {"v0", true},
                 {built + "-rc1", true},
                 {"0.0.0.1", true},
                 {built + ".1", false},
                 {"999", false},
                 {test::newer_version(), false},
                 {"V" + built + "+build.9", true}};
    for (const auto& c : cases) {
        auto min = parse_feature_version(c.min);
        ASSERT_TRUE(min) << c.min;
        EXPECT_EQ(feature_version_met(have, *min), c.met) << c.min;
    }
    // Refused are an empty part, a fifth part, a part that is no number, one too large for 32 bits
    // (4294967296 is the first such value) and a "v" with nothing after it.
    for (std::string bad : {"", "1..2", "1.2.3.4.5", "1.x", "4294967296", "v"})
        EXPECT_FALSE(parse_feature_version(bad)) << bad;
    // A pre-release launcher does not meet its own release.
    FeatureVersion pre = *parse_feature_version(built + "-beta");
    EXPECT_FALSE(feature_version_met(pre, have));
}

TEST(BuildRuntime, UihostBundle) {
    EXPECT_FALSE(uihost_bundle_from_json(nullptr));
    EXPECT_FALSE(uihost_bundle_from_json({{"perOs", 5}}));
    // An object without perOs is a bundle with no platforms, unlike null or a perOs of the wrong
    // type, which are no bundle.
    EXPECT_TRUE(uihost_bundle_from_json(json::object())->per_os.empty());
    // One field of the wrong type costs the whole bundle, not just its platform.
    EXPECT_FALSE(uihost_bundle_from_json({{"perOs", {{"linux-x64", {{"sig", 5}}}}}}));
    auto b = uihost_bundle_from_json({{"perOs", {{"linux-x64", {{"url", "u"}, {"sig", nullptr}}}}}});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->per_os.at("linux-x64").url, "u");
    // A null signature reads like an absent one, where the number 5 above was an error.
    EXPECT_FALSE(b->per_os.at("linux-x64").sig);
    // Through the record: a bad bundle is no bundle, the record still reads.
    auto r = read_build_runtime(record(R"("uihostBundle":{"perOs":{"linux-x64":{"sig":5}}})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->uihost_bundle);
    auto written = read_build_runtime(record(R"("uihostBundle":{"perOs":{"linux-x64":{"url":"u"}}})"));
    ASSERT_TRUE(written);
    // The three fields missing from the input are written out as null, in a fixed order after the
    // url.
    EXPECT_NE(
        write_build_runtime(*written).find(
            R"("uihostBundle":{"perOs":{"linux-x64":{"url":"u","manifestB64":null,"sig":null,"signedThumbprint":null}}})"),
        std::string::npos);
}

TEST(BuildRuntime, RequestAddressEscapesSlugAndLabel) {
    setenv("CORVESTA_LAUNCHER_BACKEND_URL", "http://127.0.0.1:9/", 1);
    // The base address is used as it stands, so its final slash and the one that starts the path
    // both remain.
    EXPECT_EQ(build_runtime_url("alpha", std::nullopt), "http://127.0.0.1:9//api/v2/launcher/build/alpha");
    // An empty label is treated like none: no version parameter is added.
    EXPECT_EQ(build_runtime_url("alpha", std::string()), "http://127.0.0.1:9//api/v2/launcher/build/alpha");
    // In the slug the slash and question mark are escaped, so it stays one part of the path. In
    // the label the space becomes %20, not a plus sign, and the ampersand cannot start another
    // parameter.
    EXPECT_EQ(build_runtime_url("a/b?c", std::string("1 2&x")),
              "http://127.0.0.1:9//api/v2/launcher/build/a%2Fb%3Fc?version=1%202%26x");
    // The checks above do not end the test when they fail, so this line is still reached and later
    // tests do not see the address.
    unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
}
