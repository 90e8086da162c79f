#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "commands/install/entry_checks.hpp"
#include "support/checked_build.hpp"

using namespace corvesta;
using namespace corvesta::install;

namespace {

FileEntry entry(std::string path, int64_t size) {
    FileEntry e;
    e.path = std::move(path);
    e.sha256_hex = std::string(64, 'a');
    e.size_bytes = size;
    e.scope = "client";
    return e;
}

// A path of `n` bytes made of names the system accepts.
std::string long_path(size_t n) {
    std::string p;
    while (p.size() + 100 < n) p += std::string(99, 'p') + "/";
    return p + std::string(n - p.size(), 'q');
}

}  // namespace

// Sizes are summed with a check: a list whose total cannot be held, or passes the limit, is
// refused with a clear text instead of wrapping around.
TEST(EntryChecks, SizesAndTheirSum) {
    EXPECT_EQ(add_size(5, -1), 5);
    EXPECT_EQ(add_size(kMaxBuildBytes - 1, 1), kMaxBuildBytes);
    EXPECT_FALSE(add_size(kMaxBuildBytes, 1));
    EXPECT_FALSE(add_size(INT64_MAX, INT64_MAX, INT64_MAX));
    struct Case {
        std::vector<FileEntry> files;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {{entry("mods/a.jar", -1), entry("mods/b.jar", 0), entry("mods/c.jar", kMaxEntryBytes)}, ""},
        {{entry("mods/a.jar", INT64_MAX), entry("mods/b.jar", INT64_MAX)}, "размер файла mods/a.jar"},
        {{entry("mods/a.jar", kMaxEntryBytes + 1)}, "размер файла"},
        {std::vector<FileEntry>(17, entry("mods/a.jar", kMaxEntryBytes)), "общий размер"},
    };
    for (const auto& c : cases) {
        auto r = check_build_entries(c.files, "linux-x64");
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.refusal;
            EXPECT_NE(r.error().text.find(c.refusal), std::string::npos) << r.error().text;
        }
    }
    // Entries that are not installed here are not judged.
    auto server = entry("../server.jar", INT64_MAX);
    server.scope = "server";
    auto other_os = entry("/abs", 1);
    other_os.sha256_hex = "x";
    other_os.os = std::vector<std::string>{"win-x64"};
    EXPECT_TRUE(check_build_entries({server, other_os}, "linux-x64"));
}

// The checked build answers this platform's entries alone, so no consumer can count another's.
TEST(EntryChecks, CheckedBuildHoldsThisPlatformsEntriesOnly) {
    auto win = entry("mods/win.jar", 1);
    win.os = std::vector<std::string>{"win-x64"};
    auto server = entry("server.jar", 1);
    server.scope = "SERVER";
    auto none = entry("mods/none.jar", 1);
    none.os = std::vector<std::string>{};
    auto linux_only = entry("mods/linux.jar", 1);
    linux_only.os = std::vector<std::string>{"macos-x64", "linux-x64"};
    auto build = test::checked_build({entry("mods/any.jar", 1), win, server, none, linux_only});
    ASSERT_TRUE(build) << build.error().display();
    std::vector<std::string> paths;
    for (const auto& f : build->files()) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"mods/any.jar", "mods/linux.jar"}));
    EXPECT_EQ(build->manifest().files.size(), 5u);  // as received
}

TEST(EntryChecks, PathsHashesAndFolders) {
    struct Case {
        FileEntry e;
        bool ok;
    } cases[] = {
        {entry("mods/a.jar", 1), true},
        {entry(long_path(2048), 1), true},
        {entry(long_path(2049), 1), false},
        {entry("mods/" + std::string(255, 'n'), 1), true},
        {entry("mods/" + std::string(256, 'n'), 1), false},
        {entry("mods/", 1), false},
        {entry("./a", 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(check_build_entries({c.e}, "linux-x64")), c.ok) << c.e.path;
    for (std::string hash :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        auto e = entry("mods/a.jar", 1);
        e.sha256_hex = hash;
        EXPECT_FALSE(check_build_entries({e}, "linux-x64")) << hash;
    }
    auto upper = entry("mods/a.jar", 1);
    upper.sha256_hex = std::string(64, 'F');
    EXPECT_TRUE(check_build_entries({upper}, "linux-x64"));
    // The same path twice is fine (the later entry counts); a path that is another's folder is not.
    EXPECT_TRUE(check_build_entries({entry("mods/a.jar", 1), entry("mods/a.jar", 2)}, "linux-x64"));
    auto clash = check_build_entries({entry("mods/x/y.jar", 1), entry("mods/x", 1)}, "linux-x64");
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().text.find("одновременно файл и папка"), std::string::npos) << clash.error().text;
}
