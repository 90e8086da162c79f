/*
 * Checks the manifest reader and writer against fixed texts and against each other.
 * parse_manifest_json takes text, while manifest_from_json takes an already parsed value and
 * serves as the reference the text reader must agree with. manifest_to_json closes the loop, since
 * what it writes must read back as an equal manifest. Faults come back as strings in the result,
 * and their wording and positions are part of what is checked. The last test covers how the
 * address of a manifest request is formed.
 */
#include <gtest/gtest.h>

#include "commands/install/manifest.hpp"

using namespace corvesta;
using namespace corvesta::install;

namespace {

// Leaves out the optional fields so that tests can add them. It must end in the closing brace,
// because NullableAndPresentValues inserts text right before the last character.
const char* kEntry =
    R"({"path":"mods/a.jar","sha256Hex":"ab","sizeBytes":5,"url":"https://x/a","scope":"client"})";

std::string manifest_with(const std::string& entry) {
    return std::string(R"({"buildId":7,"files":[)") + entry + "]}";
}

}  // namespace

TEST(Manifest, DefaultsAndWrittenForm) {
    // Spaces around the document are accepted, and a missing blobMirrors reads as an empty list.
    auto empty = parse_manifest_json(R"( {"buildId":7,"files":[]} )");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->build_id, 7);
    EXPECT_TRUE(empty->files.empty());
    EXPECT_TRUE(empty->blob_mirrors.empty());
    EXPECT_EQ(manifest_to_json(*empty), R"({"buildId":7,"files":[],"blobMirrors":[]})");

    auto m = parse_manifest_json(manifest_with(kEntry));
    ASSERT_TRUE(m) << m.error();
    const FileEntry& e = m->files.at(0);
    // os, seed and playerKeys are left without a value when their key is absent, while executable
    // falls back to false. The written form below shows the difference as null against false.
    EXPECT_FALSE(e.os);
    EXPECT_FALSE(e.executable);
    EXPECT_FALSE(e.seed);
    EXPECT_FALSE(e.player_keys);
    // The writer spells out absent fields too, in a fixed order and without spaces, so the output
    // can be compared as one string.
    EXPECT_EQ(
        manifest_to_json(*m),
        R"({"buildId":7,"files":[{"path":"mods/a.jar","sha256Hex":"ab","sizeBytes":5,"url":"https://x/a",)"
        R"("os":null,"scope":"client","executable":false,"seed":null,"playerKeys":null}],"blobMirrors":[]})");
    auto again = parse_manifest_json(manifest_to_json(*m));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
}

TEST(Manifest, NullableAndPresentValues) {
    struct Case {
        std::string extra;
        bool ok;
        // Three states: no value for a missing or null key, otherwise the given true or false.
        std::optional<bool> seed;
        // An empty os list counts as present and null as absent. The two differ in effect: the
        // entry checks leave out a file whose list is empty but keep one that has no list.
        bool os_present;
    } cases[] = {
        {R"(,"seed":null)", true, std::nullopt, false},
        {R"(,"seed":false)", true, false, false},
        {R"(,"os":[])", true, std::nullopt, true},
        {R"(,"os":null)", true, std::nullopt, false},
        {R"(,"executable":null)", false, std::nullopt, false},
        {R"(,"os":["linux-x64",null])", false, std::nullopt, false},
        {R"(,"unknown":{"deep":[{"x":[1,2,{"y":null}]}]})", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::string entry = std::string(kEntry);
        // The closing brace stays last, so the extra text lands inside the entry's object and its
        // leading comma follows the scope value.
        entry.insert(entry.size() - 1, c.extra);
        auto m = parse_manifest_json(manifest_with(entry));
        ASSERT_EQ(m.has_value(), c.ok) << c.extra << (m ? "" : " -> " + m.error());
        if (!m) continue;
        EXPECT_EQ(m->files[0].seed, c.seed) << c.extra;
        EXPECT_EQ(m->files[0].os.has_value(), c.os_present) << c.extra;
    }
}

TEST(Manifest, FaultTexts) {
    struct Case {
        std::string text, prefix;
    } cases[] = {
        {R"({"buildId":7,"files":[],"blobMirrors":null})", "invalid type: null, expected a sequence"},
        {manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":1.0,"url":"u","scope":"s"})"),
         "invalid type: floating point `1.0`, expected i64"},
        {manifest_with(
             R"({"path":"p","sha256Hex":"h","sizeBytes":9223372036854775808,"url":"u","scope":"s"})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"buildId":"7","files":[]})", "invalid type: string \"7\", expected i64"},
        {manifest_with(R"({"path":"p","sha256Hex":"h","SizeBytes":1,"url":"u","scope":"s"})"),
         "missing field `sizeBytes`"},
        {manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":1})"), "missing field `url`"},
        {manifest_with(R"({"path":"p","path":"q"})"), "duplicate field `path`"},
        {R"({"buildId":7})", "missing field `files`"},
        {R"({"buildId":7,"files":[]} x)", "trailing characters at line 1 column 26"},
        {"[7]", "invalid length 1, expected struct Manifest with 3 elements"},
        {"null", "invalid type: null, expected struct Manifest"},
        {manifest_with("5"), "invalid type: integer `5`, expected struct FileEntry"},
        {"{\"buildId\":7,\n\"files\":[}", "expected value at line 2 column 10"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest_json(c.text);
        ASSERT_FALSE(m) << c.text;
        // Comparing just the start leaves room for a fault to carry more after it.
        EXPECT_TRUE(m.error().starts_with(c.prefix)) << c.text << "\n -> " << m.error();
    }
    // A negative size is a value; an array form reads too.
    auto neg = parse_manifest_json(
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":-1,"url":"u","scope":"s"})"));
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->files[0].size_bytes, -1);
    // Fields are taken by position: build id and files, then path, hash, size, url, os and scope.
    // What comes after scope may be left off, whereas a list that ends before files is refused, as
    // [7] is above.
    auto arr = parse_manifest_json(R"([7,[["p","h",1,"u",null,"s"]]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->files[0].scope, "s");
}

// Whatever form the text takes, the manifest read from it is the one the general reader gets
// from the same value parsed first; a fault is the general reader's own.
TEST(Manifest, EveryFormReadsAsTheGeneralReaderReadsIt) {
    // Sets each field of an entry, with a non-ASCII path, a hash in upper case and -0 as the size.
    const std::string full =
        R"({"path":"mods/é.jar","sha256Hex":"AB","sizeBytes":-0,"url":"u","os":["linux-x64","windows-x64"],)"
        R"("scope":"client","executable":true,"seed":false,"playerKeys":["a","b"]})";
    // These vary key order, spacing, escapes and unknown keys, and include the lowest i64 as a
    // build id.
    const std::string texts[] = {
        manifest_with(kEntry),
        R"({"files":[],"buildId":-9223372036854775808,"blobMirrors":["http://m/1","http://m/2"]})",
        " \r\n\t{ \"buildId\" : 7 , \"files\" : [ " + std::string(kEntry) + " , " + full + " ] } \n",
        manifest_with(R"({"scope":"s","url":"u","sizeBytes":0,"sha256Hex":"h","path":"p","os":null,)"
                      R"("seed":null,"playerKeys":null,"executable":false})"),
        manifest_with(R"({"path":"a\"b\\c\u00e9","sha256Hex":"h","sizeBytes":1,"url":"u","scope":"s"})"),
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":1,"url":"u","scope":"s","more":{"x":[1]}})"),
        R"({"buildId":7,"files":[],"note":"kept out"})",
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":12,"url":"u","scope":"s","os":[]})"),
    };
    for (const auto& t : texts) {
        auto m = parse_manifest_json(t);
        ASSERT_TRUE(m) << t << " -> " << m.error();
        auto general = manifest_from_json(json::parse(t));
        ASSERT_TRUE(general) << t;
        EXPECT_EQ(*m, *general) << t;
    }
    // Some of these are broken JSON, such as a number with a leading zero; others are valid JSON
    // with an unfit value, such as seed given as 1.
    const std::string faults[] = {
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":01,"url":"u","scope":"s"})"),
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":1e3,"url":"u","scope":"s"})"),
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":1,"url":"u","scope":"s",})"),
        manifest_with(R"({"path":"p","sha256Hex":"h","sizeBytes":1,"url":"u","scope":"s","seed":1})"),
        manifest_with(
            R"({"path":"p\u0001","sha256Hex":"h","sizeBytes":1,"url":"u","scope":"s","executable":nul})"),
        manifest_with(std::string(kEntry) + ","),
        R"({"buildId":7,"buildId":8,"files":[]})",
        R"({"buildId":7,"files":[]}})",
        std::string(R"({"buildId":7,"files":[{"path":"a)") + '\n' + R"(","sha256Hex":"h"}]})",
        R"({"buildId":7,"files":[)",
    };
    for (const auto& t : faults) {
        auto m = parse_manifest_json(t);
        ASSERT_FALSE(m) << t;
        // A text that is no JSON at all is told with its place, as the general reader tells it.
        if (auto tree = jsonx::parse_tree(t); !tree) {
            // When the text does parse as JSON, the refusal above is all that is checked, not its
            // wording.
            EXPECT_EQ(m.error(), tree.error().text()) << t;
        }
    }
}

TEST(Manifest, FromParsedValueAndEscapes) {
    json v = json::parse(manifest_with(kEntry));
    // The path is replaced after parsing, so the writer has to produce the escapes itself and
    // cannot pass on source text.
    v["files"][0]["path"] = "a\"b\\c\n\x01/é";
    auto m = manifest_from_json(v);
    ASSERT_TRUE(m) << m.error();
    std::string out = manifest_to_json(*m);
    EXPECT_NE(out.find(R"("path":"a\"b\\c\n\u0001/é")"), std::string::npos) << out;
    auto bad = manifest_from_json(nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: null, expected struct Manifest");
}

TEST(Manifest, RequestAddress) {
    // The last argument replaces a value that is already set, so the outcome does not hang on the
    // environment the tests were started in.
    setenv("CORVESTA_LAUNCHER_BACKEND_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(manifest_request_url("https://cdn/m.json"), "https://cdn/m.json");
    EXPECT_EQ(manifest_request_url("/api/m/7"), "http://127.0.0.1:9/api/m/7");
    // The scheme is matched in lower case, so this address is joined to the base like a path. No
    // slash is put between the two parts.
    EXPECT_EQ(manifest_request_url("HTTPS://cdn/m"), "http://127.0.0.1:9HTTPS://cdn/m");
    EXPECT_EQ(manifest_request_url(""), "http://127.0.0.1:9");
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run. EXPECT instead of ASSERT above lets a failed check still reach this line.
    unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
}
