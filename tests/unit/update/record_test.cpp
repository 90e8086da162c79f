// The update check's rules: version comparison, the manifest record and the texts of a failed
// check.
#include <gtest/gtest.h>

#include "commands/update/record.hpp"
#include "platform/net/http.hpp"

using namespace corvesta;
using namespace corvesta::update;
using namespace std::chrono_literals;

// Feeds literal version strings, manifest texts and error texts to the update check's pure
// functions; no file or network is touched. Versions are split at the dots and compared number by
// number, the manifest parser turns JSON into a record from which the platform's entry and version
// are read, and the error describer turns low-level failure text into what the player sees.
TEST(UpdateVersions, ComparisonTable) {
    struct Case {
        const char *candidate, *installed;
        bool newer;
    } cases[] = {
        {"0.5.18", "0.5.17", true},
        {"0.5.17.1", "0.5.17", true},
        {"0.5.17-beta", "0.5.17", false},
        {"0.6.0-rc1", "0.5.17", true},
        {" 0.5.18\t", "0.5.17", true},
        {"v0.6", "0.5.17", true},  // "v0" is not a number: 0, and 0.6 > 0.5.17
        {"1.0", "1", false},
        {"0.5.17+build.3", "0.5.16", false},
        {"0.5.17", "0.5.17", false},
        {"0.5.9", "0.5.17", false},
        {"+1", "0.9", true},
        {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_is_newer(c.candidate, c.installed), c.newer)
            << c.candidate << " vs " << c.installed;
    // An empty part keeps its place as 0; dropping it would shift the later numbers.
    EXPECT_EQ(split_version_numbers("1..2"), (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(split_version_numbers(""), (std::vector<uint64_t>{0}));
}

TEST(UpdateRecord, ReadingRules) {
    auto m = parse_latest_manifest(
        R"({"version":"0.5.18","platforms":{"linux-x86_64":{"url":"https://x/a.zip","sha256":null},"win-x64":{"url":"u","extra":1}},"other":true})");
    ASSERT_TRUE(m) << m.error();
    // Absent notes and a null sha256 both read as "no value", and unknown keys are skipped.
    EXPECT_EQ(m->notes, std::nullopt);
    ASSERT_NE(m->platform(), nullptr);
    EXPECT_EQ(m->platform()->sha256, std::nullopt);
    EXPECT_EQ(platform_version(*m), "0.5.18");  // the entry names none: the record's own

    auto own = parse_latest_manifest(
        R"({"version":"0.6.0","platforms":{"linux-x86_64":{"version":"0.5.16","url":"u"}}})");
    ASSERT_TRUE(own);
    // A version in the platform entry overrides the record's own, even when it is lower.
    EXPECT_EQ(platform_version(*own), "0.5.16");

    // Refused in turn: a repeated key, text after the object, no version, an entry without url, a
    // version that is not a string, and a top level that is not an object.
    for (const char* bad : {R"({"version":"1","version":"2"})", R"({"version":"1"} x)", R"({"platforms":{}})",
                            R"({"version":"1","platforms":{"linux-x86_64":{}}})", R"({"version":1})", "[]"})
        EXPECT_FALSE(parse_latest_manifest(bad)) << bad;
    auto none = parse_latest_manifest(R"({"version":"1"})");
    ASSERT_TRUE(none);
    // Missing platforms are no parse error; the map is just empty.
    EXPECT_TRUE(none->platforms.empty());
}

TEST(UpdateRecord, CheckErrorTexts) {
    EXPECT_EQ(describe_update_check_error("missing field `platforms`"),
              "Для вашей системы сборка ещё не опубликована");
    // The describer sees just the text, so the wording of failure_text and this mapping have to
    // change together.
    EXPECT_EQ(describe_update_check_error(http::failure_text(http::Failure::Send, "https://h/x")),
              "Сервер обновлений недоступен");
    EXPECT_EQ(describe_update_check_error("operation timed out"), "Сервер обновлений недоступен");
    EXPECT_EQ(describe_update_check_error(http::status_failure_text(404)),
              "Не удалось проверить обновления: HTTP 404 Not Found");
    EXPECT_EQ(http::failure_text(http::Failure::Decode), "error decoding response body");
    EXPECT_EQ(http::failure_text(http::Failure::Body, "https://h/f"),
              "request or response body error for url (https://h/f)");
    // A code without a known reason phrase still gives a complete text.
    EXPECT_EQ(http::status_failure_text(599), "HTTP 599 <unknown status code>");
}
