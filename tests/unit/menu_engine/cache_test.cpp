/*
 * Checks how the cache folder for runtimes is found, recorded and cleaned. keep_runtime writes a
 * current and a previous name to .keep.json, and gc_uihost_cache spares the folders named there.
 * Runtime folders are recognised by a name of 64 hex digits, so the tests create such names in a
 * temporary directory, run a step and compare what is left on disk. Before removing a folder the
 * clean-up takes the .lock file beside it, and a lock held by another process keeps the folder in
 * place.
 */
#include "commands/menu_engine/cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>

#include <fstream>

#include "core/data_dir.hpp"
#include "support/temp_home.hpp"
#include "support/uihost_packages.hpp"

namespace corvesta::menu_engine {
namespace {

// The cache folder sits one level below the temporary root, so a test can put a link target beside
// it, outside the folder being cleaned.
struct Cache {
    fs::path root;
    fs::path dir;
    Cache() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/uihost-cache-XXXXXX";
        root = ::mkdtemp(tmpl);
        dir = root / "uihost";
        fs::create_directories(dir);
    }
    ~Cache() {
        // The error_code overload reports a failed removal without throwing, which would end the
        // process if it left a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path runtime(const std::string& name, bool with_file = true) const {
        fs::create_directories(dir / name);
        if (with_file) std::ofstream(dir / name / "x") << "x";
        return dir / name;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets a test compare the whole list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string hex(char c) {
    return std::string(64, c);
}

// Sets access and modification time back by age, on the link itself if p is one. Call it after the
// last write to p, since writing sets the time to now again.
void set_age(const fs::path& p, std::chrono::hours age) {
    auto t = std::chrono::system_clock::now() - age;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

TEST(UihostCache, FolderOfTheDataDirectory) {
    test::TempHome home;
    home.apply_to_process();
    AppState st;
    EXPECT_EQ(uihost_cache_dir(st), home.data_dir() / "cache" / "uihost");
    EXPECT_FALSE(fs::exists(home.data_dir() / "cache"));
}

// The record is an object or an array of current and previous. A missing previous equals null and
// unknown keys are ignored, but a missing or non-string current, a repeated key or text after the
// JSON refuses the whole record.
TEST(UihostCache, KeepStateForms) {
    struct Case {
        std::string text;
        std::optional<std::string> current, previous;
        bool ok;
    } cases[] = {
        {R"({"current":"a","previous":"b"})", "a", "b", true},
        {R"({"current":"a","previous":null,"x":1})", "a", std::nullopt, true},
        {R"({"current":"a"})", "a", std::nullopt, true},
        {R"(["a",null])", "a", std::nullopt, true},
        {R"(["a","b"])", "a", "b", true},
        {R"({"current":"a","current":"b"})", {}, {}, false},
        {R"({"previous":"b"})", {}, {}, false},
        {R"({"current":1})", {}, {}, false},
        {R"({"current":"a"} x)", {}, {}, false},
        {"not json", {}, {}, false},
    };
    for (const auto& c : cases) {
        auto k = parse_keep_state(c.text);
        ASSERT_EQ(k.has_value(), c.ok) << c.text;
        if (k) {
            EXPECT_EQ(k->current, c.current);
            EXPECT_EQ(k->previous, c.previous);
        }
    }
}

// Storing a, a, b, c gives previous null, null, a, b. Storing the same name again must not shift
// it, or one runtime would fill both places and the older one would lose its protection.
TEST(UihostCache, KeepRuntimeMovesCurrentToPrevious) {
    Cache c;
    // This folder does not exist yet; keep_runtime has to create it.
    fs::path nested = c.dir / "new";
    keep_runtime(nested, hex('a'));
    EXPECT_EQ(test::read_text(nested / ".keep.json"), R"({"current":")" + hex('a') + R"(","previous":null})");
    keep_runtime(nested, hex('a'));
    EXPECT_EQ(read_keep_state(nested)->previous, std::nullopt);
    keep_runtime(nested, hex('b'));
    EXPECT_EQ(read_keep_state(nested)->current, hex('b'));
    EXPECT_EQ(read_keep_state(nested)->previous, hex('a'));
    keep_runtime(nested, hex('c'));
    EXPECT_EQ(read_keep_state(nested)->previous, hex('b'));
    // An unreadable record counts as empty: the new name is stored and c is not carried over as
    // previous.
    std::ofstream(nested / ".keep.json") << "{broken";
    keep_runtime(nested, hex('d'));
    EXPECT_EQ(read_keep_state(nested)->previous, std::nullopt);
}

TEST(UihostCache, CleanUpRemovesAllButKeptBusyAndDownloading) {
    Cache c;
    c.runtime(hex('a'));              // current
    c.runtime(hex('b'));              // previous
    c.runtime(hex('c'));              // old
    c.runtime(std::string(64, 'D'));  // upper-case hex: a candidate too
    c.runtime(hex('e'));              // recent download
    std::ofstream(c.dir / hex('e') / "pkg.tar.gz.part") << "p";
    // The age of the .part file decides, as both download folders were made just now: 6 days still
    // counts as a download in progress, 8 days as an abandoned one.
    set_age(c.dir / hex('e') / "pkg.tar.gz.part", std::chrono::hours(24 * 6));
    c.runtime(hex('f'));  // stale download
    std::ofstream(c.dir / hex('f') / "pkg.tar.gz.part") << "p";
    set_age(c.dir / hex('f') / "pkg.tar.gz.part", std::chrono::hours(24 * 8));
    c.runtime(hex('1'));  // locked by another process
    c.runtime("other-folder");
    std::ofstream(c.dir / "top.part") << "x";
    std::ofstream(c.dir / ".keep.json.tmp-99") << "x";
    c.runtime(hex('2') + ".gone-7");
    std::ofstream(c.dir / hex('3')) << "a file with a runtime name";
    fs::create_directories(c.root / "victim");
    std::ofstream(c.root / "victim" / "keep") << "k";
    fs::create_directory_symlink(c.root / "victim", c.dir / hex('4'));
    std::ofstream(c.dir / ".keep.json")
        << R"({"current":")" + hex('a') + R"(","previous":")" + hex('b') + R"("})";

    {
        // The lock is held for the first clean-up and released at the closing brace.
        test::OtherProcessLock held(c.dir / (hex('1') + ".lock"));
        gc_uihost_cache(c.dir, std::nullopt, std::nullopt);
    }
    auto names = c.names();
    // Captures names by reference, so after the list is read again below, the same helper looks at
    // the new one.
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has(hex('a')));
    EXPECT_TRUE(has(hex('b')));
    EXPECT_FALSE(has(hex('c')));
    EXPECT_FALSE(has(std::string(64, 'D')));
    EXPECT_TRUE(has(hex('e')));
    EXPECT_FALSE(has(hex('f')));
    EXPECT_TRUE(has(hex('1')));
    EXPECT_TRUE(has("other-folder"));
    EXPECT_FALSE(has("top.part"));
    EXPECT_FALSE(has(".keep.json.tmp-99"));
    EXPECT_FALSE(has(hex('2') + ".gone-7"));
    EXPECT_TRUE(has(".keep.json"));
    EXPECT_TRUE(has(hex('c') + ".lock"));  // lock files stay
    // A file named like a runtime is moved aside, and the next clean-up removes it.
    EXPECT_FALSE(has(hex('3')));
    EXPECT_TRUE(has(fmt::format("{}.gone-{}", hex('3'), ::getpid())));
    // A link named like a runtime is never followed.
    EXPECT_TRUE(fs::exists(c.root / "victim" / "keep"));
    gc_uihost_cache(c.dir, std::nullopt, std::nullopt);
    names = c.names();
    EXPECT_FALSE(has(fmt::format("{}.gone-{}", hex('3'), ::getpid())));
    EXPECT_FALSE(has(fmt::format("{}.gone-{}", hex('4'), ::getpid())));
    EXPECT_TRUE(fs::exists(c.root / "victim" / "keep"));
}

// A damaged record protects nothing, so a goes while b survives through the third argument. The
// spared b gets no .lock file, which shows it is passed over before locking, and the damaged
// record is left as it was.
TEST(UihostCache, ProtectedNamesAndMissingState) {
    Cache c;
    c.runtime(hex('a'));
    c.runtime(hex('b'));
    std::ofstream(c.dir / ".keep.json") << "{invalid";
    gc_uihost_cache(c.dir, std::nullopt, hex('b'));
    EXPECT_EQ(c.names(), (std::vector<std::string>{".keep.json", hex('a') + ".lock", hex('b')}));
    EXPECT_EQ(test::read_text(c.dir / ".keep.json"), "{invalid");
    c.runtime(hex('c'));
    // The second argument protects a name in the same way; b, no longer named, is removed now and
    // leaves its .lock file.
    gc_uihost_cache(c.dir, hex('c'), std::nullopt);
    EXPECT_EQ(c.names(),
              (std::vector<std::string>{".keep.json", hex('a') + ".lock", hex('b') + ".lock", hex('c')}));
    // A missing cache folder is no error and is not created.
    gc_uihost_cache(c.root / "missing", std::nullopt, std::nullopt);
    EXPECT_FALSE(fs::exists(c.root / "missing"));
}

}  // namespace
}  // namespace corvesta::menu_engine
