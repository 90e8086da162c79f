/*
 * Checks the steps that turn a list of file entries into the downloads still needed: folding
 * entries that share a blob, ordering them by size, dropping what the cache already holds, and
 * choosing the mirror addresses to fetch from. The entries themselves are built in memory. The
 * plan test also fills a blob cache under a temporary home and compares modification times, and
 * the mirror test takes its origins from the build's CDN settings.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/download.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/crypto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

// keep() is called for each variable before the temporary home is applied, so it meets the values
// from before the test. saved is declared first and is therefore destroyed last, after home.
struct DownloadHome {
    test::ScopedEnv saved;
    TempHome home;
    DownloadHome() {
        for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR", "LANG"})
            saved.keep(k);
        home.apply_to_process();
    }
};

FileEntry file(std::string path, std::string sha, int64_t size, std::string scope = "client") {
    FileEntry e;
    e.path = std::move(path);
    e.sha256_hex = std::move(sha);
    e.size_bytes = size;
    e.url = "https://x/" + e.path;
    e.scope = std::move(scope);
    return e;
}

}  // namespace

TEST(DownloadStage, UniqueEntriesAndSorting) {
    using V = std::vector<std::string>;
    std::vector<FileEntry> entries = {
        file("a", "AA11", 1),         file("b", "aa11", 2),  // same blob, other case
        file("c", "bb", 5, "Server"),                        // server side
        file("d", "cc", 1048576),     file("e", "dd", -1),  file("f", "ee", 3),
    };
    // An empty os list does not drop f here, nor does the server scope drop c: six entries less
    // the repeated hash of b leave five.
    entries[5].os = V{};
    auto unique = unique_blob_entries(entries);
    ASSERT_EQ(unique.size(), 5u);
    EXPECT_EQ(unique[0]->path, "a");
    EXPECT_EQ(unique[1]->path, "c");
    EXPECT_EQ(unique[2]->path, "d");
    std::vector<FileEntry> s = {file("x", "1", 5), file("y", "2", -3), file("z", "3", 9), file("w", "4", 5),
                                file("v", "5", 0)};
    sort_entries_by_size(s);
    std::string order;
    for (const auto& e : s) order += e.path;
    // Largest first, with ties in input order: z (9), x and w (5 each), then y (-3) ahead of v
    // (0), so a negative size ranks no lower than zero.
    EXPECT_EQ(order, "zxwyv");
}

TEST(DownloadStage, PlanChecksByHashOrSize) {
    DownloadHome ph;
    AppState st;
    // Stores content at the path its own hash gives, so an entry carrying that hash leads back to
    // this blob.
    auto put = [&](const std::string& content) {
        std::string sha = crypto::sha256_hex(content);
        fs::path p = *blob_path(st, sha);
        write_text(p, content);
        // Aged, so the plan's refresh shows.
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        utimensat(AT_FDCWD, p.c_str(), old, 0);
        return std::make_pair(sha, p);
    };
    auto [jar_sha, jar] = put("jar bytes");
    auto [cfg_sha, cfg] = put("config bytes");
    write_text(cfg, "CONFIG bytes");  // same size, other content
    struct timespec aged[2] = {{1000, 0}, {1000, 0}};
    // Rewriting the blob gave it a new time, so it is aged again; otherwise the last check could
    // not tell a refresh from the write.
    utimensat(AT_FDCWD, cfg.c_str(), aged, 0);
    auto [unk_sha, unk] = put("size unknown");
    std::vector<FileEntry> entries = {
        file("mods/a.jar", jar_sha, 9),                // cached, right size: dropped
        file("mods/b.jar", jar_sha, 10),               // wrong size: kept
        file("config/x.toml", cfg_sha, 12),            // checked by hash: content differs, kept
        file("mods/c.jar", unk_sha, -1),               // unknown size, blob present: dropped
        file("mods/d.jar", std::string(64, 'f'), -1),  // no blob: kept
        file("mods/e.jar", "ab", 1),                   // no valid blob path: kept
    };
    auto plan = plan_downloads(st, entries);
    std::vector<std::string> kept;
    for (const auto& e : plan) kept.push_back(e.path);
    EXPECT_EQ(kept, (std::vector<std::string>{"mods/b.jar", "config/x.toml", "mods/d.jar", "mods/e.jar"}));
    struct stat s {};
    ASSERT_EQ(stat(jar.c_str(), &s), 0);
    EXPECT_GT(s.st_mtime, 1000);  // accepted blobs were touched
    ASSERT_EQ(stat(cfg.c_str(), &s), 0);
    EXPECT_EQ(s.st_mtime, 1000);  // a rejected one was not
}

TEST(DownloadStage, MirrorBases) {
    std::string first = cdn::primary_origin(), second = cdn::secondary_origin(),
                provider = "https://" + cdn::provider_host();
    if (first.empty()) GTEST_SKIP() << "this build has no CDN settings";
    // Edge 0 serves immutable content from the second origin, so the bases start with the first
    // and a manifest mirror naming the second is left out.
    std::vector<std::string> mirrors = {second + "/",
                                        "  https://m1.example///  ",
                                        "ftp://m2.example",
                                        "HTTPS://m3.example",
                                        "https://M1.example",
                                        first,
                                        provider,
                                        "http://x"};
    // Surrounding spaces and trailing slashes are cut from the m1 mirror, and its later spelling
    // with a capital M counts as a repeat. The ftp address and the one with an upper-case scheme
    // are left out.
    auto bases = mirror_bases(mirrors);
    EXPECT_EQ(bases, (std::vector<std::string>{first, "https://m1.example", provider, "http://x"}));
}
