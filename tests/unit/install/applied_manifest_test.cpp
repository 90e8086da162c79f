#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/install/applied_manifest.hpp"
#include "platform/text.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

TEST(AppliedManifest, WrittenFormByteForByte) {
    EXPECT_EQ(applied_manifest_text({}), "{\n  \"version\": 1,\n  \"files\": {}\n}");
    EXPECT_EQ(applied_manifest_text({{"mods/b.jar", "BB"}, {"mods/a.jar", "aa"}}),
              "{\n  \"version\": 1,\n  \"files\": {\n    \"mods/a.jar\": \"aa\",\n    \"mods/b.jar\": "
              "\"BB\"\n  }\n}");
    EXPECT_EQ(applied_manifest_text({{"конфиг/q\"\\\x01\t.txt", "v"}}),
              "{\n  \"version\": 1,\n  \"files\": {\n    \"конфиг/q\\\"\\\\\\u0001\\t.txt\": \"v\"\n  }\n}");
}

TEST(AppliedManifest, ReadCases) {
    struct Case {
        std::string text;
        uint32_t version;
        AppliedFiles files;
        std::string err;  // a part of the error text; empty: success
    } cases[] = {
        {R"({"files":{"a":"1"}})", 0, {{"a", "1"}}, ""},
        {R"({"version":1})", 1, {}, ""},
        {R"( [1, {"a":"x"}] )", 1, {{"a", "x"}}, ""},
        {R"({"extra":{"deep":[1,{"x":null}]},"version":4294967295,"files":{}})", 4294967295u, {}, ""},
        {R"({"version":1,"version":1})", 0, {}, "duplicate field `version`"},
        {R"({"version":-1})", 0, {}, "u32"},
        {R"({"version":1.5})", 0, {}, "u32"},
        {R"({"version":4294967296})", 0, {}, "u32"},
        {R"({"files":{"a":null}})", 0, {}, "a string"},
        {R"({"version":1} x)", 0, {}, "line 1"},
        {R"("text")", 0, {}, "struct AppliedManifest"},
    };
    for (const auto& c : cases) {
        auto r = parse_applied_manifest(c.text);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(r->version, c.version) << c.text;
            EXPECT_EQ(r->files, c.files) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().find(c.err), std::string::npos) << c.text << " → " << r.error();
        }
    }
}

// The written form is read back as it was written, and reads as the general reader reads the
// same record in another layout.
TEST(AppliedManifest, WrittenFormReadsBackAsWritten) {
    std::vector<AppliedFiles> records = {
        {},
        {{"mods/a.jar", "aa"}},
        {{"mods/a.jar", "aa"}, {"mods/b.jar", "BB"}, {"options.txt", ""}},
        {{"конфиг/q\"\\\x01\t.txt", "v"}, {"mods/\xff.jar", "x"}, {"z", "1"}},
        // Past the first eight bytes of a string, as on either side of them.
        {{"mods/abcdefghijk\"l.jar", "v"},
         {"mods/abcdefghijk\\l.jar", "w"},
         {"mods/abcdefghijk\x1fl.jar", "x"},
         {"mods/abcdefghijkl\x7f\xc3\xa9 ~.jar", "0123456789abcdef0123"}},
    };
    for (const auto& files : records) {
        std::string text = applied_manifest_text(files);
        auto r = parse_applied_manifest(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(r->version, 1u) << text;
        EXPECT_EQ(r->files, files) << text;
        json other = json::object();
        for (const auto& [k, v] : files) other[k] = v;
        if (!text::is_valid_utf8(text)) continue;
        auto again = parse_applied_manifest(json{{"files", other}, {"version", 1}}.dump(-1, ' ', false));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *r);
    }
    // Out of the written form, the general reader decides: a repeated key keeps its later value,
    // a raw control character is refused.
    auto twice = parse_applied_manifest(
        "{\n  \"version\": 1,\n  \"files\": {\n    \"a\": \"1\",\n    \"a\": \"2\"\n  }\n}");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->files, (AppliedFiles{{"a", "2"}}));
    for (std::string key : {"a\x01", "abcdefghijklmnop\x1fq"})
        EXPECT_FALSE(parse_applied_manifest("{\n  \"version\": 1,\n  \"files\": {\n    \"" + key +
                                            "\": \"1\"\n  }\n}"))
            << key;
}

TEST(AppliedManifest, FileRoundTripAndFailures) {
    TempHome home;
    AppState st;
    fs::path rec = home.root() / "inst" / ".corvesta-applied.json";
    fs::create_directories(rec.parent_path());

    auto missing = read_applied_manifest_at(rec);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->version, 0u);
    EXPECT_TRUE(missing->files.empty());

    AppliedFiles files{{"mods/ä.jar", "ABC"}, {"config/x.toml", "def"}};
    ASSERT_TRUE(write_applied_manifest_at(st, rec, files));
    auto back = read_applied_manifest_at(rec);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 1u);
    EXPECT_EQ(back->files, files);
    EXPECT_EQ(read_text(rec), applied_manifest_text(files));
    // Only the record is left in the folder: the temporary file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(rec.parent_path()), fs::directory_iterator()), 1);

    write_text(rec, R"({"version":1,"files":{"a":null}})");
    auto bad = read_applied_manifest_at(rec);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, LaunchError::Kind::Io);
    EXPECT_TRUE(bad.error().text.starts_with("applied-манифест " + rec.string() + ": ")) << bad.error().text;
    // The unreadable record stays where it is.
    EXPECT_TRUE(fs::exists(rec));

    fs::remove(rec);
    fs::create_directories(rec);
    auto folder = read_applied_manifest_at(rec);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().text.starts_with("applied-манифест " + rec.string() + ": "))
        << folder.error().text;
    auto write_over_folder = write_applied_manifest_at(st, rec, files);
    ASSERT_FALSE(write_over_folder);
    EXPECT_TRUE(write_over_folder.error().text.starts_with("applied-манифест "))
        << write_over_folder.error().text;
    // The failed write left no temporary file beside the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(rec.parent_path()), fs::directory_iterator()), 1);
}

// A record of thousands of files is read, compared and written in pieces: what comes back is the
// record, a line longer than a piece included; a file that differs anywhere, even by one byte at
// its end, is written anew, and one that holds the same text is left as it is.
TEST(AppliedManifest, LargeRecordAcrossPieces) {
    TempHome home;
    AppState st;
    fs::path rec = home.root() / "inst" / ".corvesta-applied.json";
    fs::create_directories(rec.parent_path());
    AppliedFiles files;
    for (int i = 0; i < 3000; ++i)
        files[fmt::format("mods/file{:05d}.jar", i)] = std::string(64, 'a' + i % 6);
    files["config/" + std::string(150'000, 'k') + ".toml"] = "long";
    std::string text = applied_manifest_text(files);
    ASSERT_GT(text.size(), 400'000u);
    AppliedFiles less = files, more = files;
    less.erase(std::prev(less.end()));
    more["mods/file99999.jar"] = "c";

    ASSERT_TRUE(write_applied_manifest_at(st, rec, files));
    EXPECT_EQ(read_text(rec), text);
    auto back = read_applied_manifest_at(rec);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->version, 1u);
    EXPECT_EQ(back->files, files);

    struct stat before {};
    ASSERT_EQ(::stat(rec.c_str(), &before), 0);
    ASSERT_TRUE(write_applied_manifest_at(st, rec, files));
    struct stat same {};
    ASSERT_EQ(::stat(rec.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino) << "an unchanged record is not written again";

    struct Case {
        std::string name;
        std::string on_disk;
    } cases[] = {
        {"one byte more", text + "\n"},
        {"one byte less", text.substr(0, text.size() - 1)},
        {"last value changed", text.substr(0, text.size() - 40) + "b" + text.substr(text.size() - 39)},
        {"first piece changed", "{" + text.substr(1, 10) + " " + text.substr(12)},
        {"an entry fewer", applied_manifest_text(less)},
        {"an entry more", applied_manifest_text(more)},
        {"no entries", applied_manifest_text({})},
    };
    for (const auto& c : cases) {
        write_text(rec, c.on_disk);
        ASSERT_TRUE(write_applied_manifest_at(st, rec, files)) << c.name;
        EXPECT_EQ(read_text(rec), text) << c.name;
    }

    // Unchanged records with no entries and with escaped names are not written again either; a
    // record with no entries over one with some is.
    for (const AppliedFiles& small : {AppliedFiles{}, AppliedFiles{{"конфиг/q\"\\\x01.txt", "v"}}}) {
        ASSERT_TRUE(write_applied_manifest_at(st, rec, small));
        ASSERT_EQ(::stat(rec.c_str(), &before), 0);
        ASSERT_TRUE(write_applied_manifest_at(st, rec, small));
        ASSERT_EQ(::stat(rec.c_str(), &same), 0);
        EXPECT_EQ(same.st_ino, before.st_ino) << applied_manifest_text(small);
        ASSERT_TRUE(write_applied_manifest_at(st, rec, files));
        ASSERT_TRUE(write_applied_manifest_at(st, rec, small));
        EXPECT_EQ(read_text(rec), applied_manifest_text(small));
    }

    // Out of the written form, the whole file goes to the general reader: a line break after the
    // end still reads, a record cut short does not.
    write_text(rec, text + "\n");
    auto trailing = read_applied_manifest_at(rec);
    ASSERT_TRUE(trailing) << trailing.error().text;
    EXPECT_EQ(trailing->files, files);
    write_text(rec, text.substr(0, text.size() / 2));
    EXPECT_FALSE(read_applied_manifest_at(rec));
}
