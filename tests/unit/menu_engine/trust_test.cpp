/*
 * Tests how a runtime tree on disk is judged against its manifest. Manifest and tree are built
 * from the same strings, so they agree until a test changes something and compares the outcome,
 * often down to the exact error text. The full check returns size and time stamps; these are
 * written as trust state beside the tree, and the quick check later holds the tree, the thumbprint
 * and the time against that state. The quick check therefore needs a full check and a written
 * state before it. Another group starts from an unpacking context whose files are on disk and
 * whose links still wait to be created.
 */
#include "commands/menu_engine/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "support/uihost_packages.hpp"

namespace corvesta::menu_engine {
namespace {

struct TrustSandbox {
    fs::path root;
    TrustSandbox() {
        char tmpl[] = "/tmp/uihost-trust-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    // Gives the owner full rights on the root again before removal, in case a test took them away.
    // Both calls take an error code, so the destructor does not throw.
    ~TrustSandbox() {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
};

// Creates the parent folders and replaces the content. The mode is set by a separate chmod because
// a new file's mode depends on the umask and an existing file keeps its old one.
void write_file(const fs::path& p, std::string_view bytes, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
}

// Builds the manifest entry from the content itself, so digest and size are right for a file
// written with the same bytes.
PackageFile pf(std::string path, std::string_view data, uint32_t mode = 0644) {
    return PackageFile{std::move(path), test::sha256_hex(data), data.size(), mode};
}

// A runtime root laid out as the manifest says.
struct Runtime {
    // box must come first: folder and root are initialised from it in declaration order.
    TrustSandbox box;
    fs::path folder = box.root / "rt";
    fs::path root = folder / "top";
    PackageManifest m;
    Runtime() {
        m.top_dir = "top";
        m.exe = "bin/host";
        m.files = {pf("bin/host", "exe", 0755), pf("lib/libx.so.1", "library"), pf("res/a.dat", "data")};
        m.links = {{"lib/libx.so", "libx.so.1"}};
        write_file(root / "bin/host", "exe", 0755);
        write_file(root / "lib/libx.so.1", "library");
        write_file(root / "res/a.dat", "data");
        // The target is relative to the link's own folder and is the same text as in the manifest.
        fs::create_symlink("libx.so.1", root / "lib/libx.so");
    }
};

TEST(RuntimeTree, SoundTreeGivesStamps) {
    Runtime rt;
    auto r = verify_runtime_tree(rt.root, rt.m);
    ASSERT_TRUE(r) << r.error();
    struct stat st;
    ::stat((rt.root / "res/a.dat").c_str(), &st);
    // The expected stamp is taken from stat on its own: 4 bytes for "data", with the modification
    // time split into seconds and nanoseconds.
    EXPECT_EQ(r->at("res/a.dat"), (FileStamp{4, static_cast<uint64_t>(st.st_mtim.tv_sec),
                                             static_cast<uint32_t>(st.st_mtim.tv_nsec)}));
    EXPECT_EQ(sha256_file(rt.root / "res/a.dat"), test::sha256_hex("data"));
    EXPECT_EQ(sha256_file(rt.root / "none").error(), "No such file or directory (os error 2)");
}

TEST(RuntimeTree, ProblemsAreCollected) {
    // Each change breaks one thing in a good tree, and the whole error text is compared. The "size
    // only" case also sets mode 700, yet only the size, 11 against 4, is reported: a file gives
    // one problem, and size goes before mode. "DATA" keeps the size at 4, so there the digest
    // decides. Modes are printed in octal without a leading zero.
    struct Case {
        std::string name;
        std::function<void(Runtime&)> change;
        std::string text;
    } cases[] = {
        {"mode", [](Runtime& r) { ::chmod((r.root / "res/a.dat").c_str(), 0700); },
         "res/a.dat: режим 700, в манифесте 644"},
        {"size only", [](Runtime& r) { write_file(r.root / "res/a.dat", "longer data", 0700); },
         "res/a.dat: размер 11, в манифесте 4"},
        {"content", [](Runtime& r) { write_file(r.root / "res/a.dat", "DATA"); },
         fmt::format("res/a.dat: размер или sha256 не сходятся с манифестом (4, {})",
                     test::sha256_hex("DATA"))},
        {"file as link",
         [](Runtime& r) {
             // The copy holds the right bytes, so following the link would find nothing wrong. The
             // entry must fail for being a link.
             write_file(r.box.root / "copy", "data");
             fs::remove(r.root / "res/a.dat");
             fs::create_symlink(r.box.root / "copy", r.root / "res/a.dat");
         },
         "res/a.dat: не обычный файл"},
        {"stray file", [](Runtime& r) { write_file(r.root / "res/b.dat", "x"); },
         "res/b.dat: лишняя запись в рантайме"},
        {"stray link", [](Runtime& r) { fs::create_symlink("a.dat", r.root / "res/l"); },
         "res/l: лишняя запись в рантайме"},
        {"file where a link goes",
         [](Runtime& r) {
             fs::remove(r.root / "lib/libx.so");
             write_file(r.root / "lib/libx.so", "x");
         },
         "lib/libx.so: ссылка не читается"},
        {"link target",
         [](Runtime& r) {
             fs::remove(r.root / "lib/libx.so");
             // This target exists and resolves from lib, but the link's text is compared with the
             // manifest, so it still fails.
             fs::create_symlink("../res/a.dat", r.root / "lib/libx.so");
         },
         "lib/libx.so: цель ссылки ../res/a.dat, в манифесте libx.so.1"},
        {"missing",
         [](Runtime& r) {
             // Two entries are removed to show how problems are joined: files first, then links,
             // with "; " between them.
             fs::remove(r.root / "res/a.dat");
             fs::remove(r.root / "lib/libx.so");
         },
         "нет в рантайме: res/a.dat; нет в рантайме симлинка: lib/libx.so"},
        {"undecodable name", [](Runtime& r) { write_file(r.root / "res/\xff", "x"); },
         "res\xEF\xBF\xBD\xEF\xBF\xBD: лишняя запись в рантайме"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so changes do not add up.
        Runtime rt;
        c.change(rt);
        auto r = verify_runtime_tree(rt.root, rt.m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

// Neither the empty folder nor the pipe is in the manifest, yet the tree passes. Only regular
// files and links count as stray entries.
TEST(RuntimeTree, OtherKindsAreIgnored) {
    Runtime rt;
    fs::create_directories(rt.root / "empty");
    // Asserted because without the pipe the check below would pass for nothing.
    ASSERT_EQ(::mkfifo((rt.root / "res/pipe").c_str(), 0644), 0);
    EXPECT_TRUE(verify_runtime_tree(rt.root, rt.m));
}

// A root that does not exist gives no error of its own. Each manifest entry is reported as
// missing, the three files in manifest order and then the link.
TEST(RuntimeTree, UnlistableRootReportsEveryEntry) {
    Runtime rt;
    EXPECT_EQ(
        verify_runtime_tree(rt.box.root / "absent", rt.m).error(),
        "нет в рантайме: bin/host; нет в рантайме: lib/libx.so.1; нет в рантайме: res/a.dat; нет в рантайме "
        "симлинка: lib/libx.so");
}

// A context as the strict reader leaves it: files written, links pending.
struct Unpacked {
    TrustSandbox box;
    UnpackContext ctx;
    // Manifest, files on disk and archive sets are filled from the same lists, so the completeness
    // checks pass and only the link rules have something to object to. A test that wants an
    // incomplete archive edits ctx afterwards.
    Unpacked(std::vector<std::string> files, std::vector<std::pair<std::string, std::string>> links) {
        PackageManifest m;
        m.top_dir = "top";
        for (auto& f : files) {
            m.files.push_back(pf(f, "x"));
            write_file(box.root / "tmp" / f, "x");
        }
        for (auto& l : links) m.links.push_back({l.first, l.second});
        // Needed when the file list is empty, as write_file would then not have made the folder.
        fs::create_directories(box.root / "tmp");
        ctx = new_unpack_context(m, box.root / "tmp");
        ctx.top_entry_seen = true;
        for (auto& f : files) ctx.archive_files.insert(f);
        for (auto& l : links) {
            ctx.archive_links.insert(l.first);
            ctx.pending_links.push_back(l);
        }
    }
};

TEST(UnpackedTree, LinkTargetRules) {
    // Fifteen folders and the file name make 16 segments, the deepest target allowed. The next
    // path has one folder more and is refused.
    std::string deep16 = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/f";
    std::string deep17 = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/f";
    // Targets are resolved from the link's own folder. From a/b, "../../x" goes up to the root and
    // finds x, while a third ".." leaves the root. ".." alone lands on a, which contains the link
    // and would make a loop, and "nothing" becomes a/b/nothing, the path named in the message.
    struct Case {
        std::pair<std::string, std::string> link;
        std::string problem;  // empty: created
    } cases[] = {
        {{"a/b/l", "../../x"}, ""},
        {{"a/b/l", "../../../x"}, "a/b/l: цель ../../../x выходит за каталог рантайма"},
        {{"a/b/l", ".."}, "a/b/l: цель .. — предок самой ссылки (петля)"},
        {{"a/b/l", "../.."}, "a/b/l: цель ../.. — корень рантайма, предок самой ссылки (петля)"},
        {{"a/b/l", ""}, "a/b/l: пустая цель симлинка"},
        {{"a/b/l", "/etc"}, "a/b/l: цель /etc абсолютная или с недопустимыми символами"},
        {{"a/b/l", "..\\x"}, "a/b/l: цель ..\\x абсолютная или с недопустимыми символами"},
        {{"a/b/l", "c:x"}, "a/b/l: цель c:x абсолютная или с недопустимыми символами"},
        {{"a/b/l", "nothing"}, "a/b/l: цели a/b/nothing нет в рантайме"},
        {{"l16", deep16}, ""},
        {{"l17", deep17}, "l17: цель " + deep17 + " глубже 16 сегментов"},
        {{"a/b/l", "../../m"}, ""},  // a link to another link of the package
        {{"a/b/l", "../.."}, "a/b/l: цель ../.. — корень рантайма, предок самой ссылки (петля)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.first + " -> " + c.link.second);
        std::vector<std::pair<std::string, std::string>> links{c.link};
        // Puts m into the package so that the target exists. It is listed after a/b/l, so a target
        // must be accepted even when it is a link standing later in the pending list.
        if (c.link.second == "../../m") links.push_back({"m", "x"});
        // Both deep files are present, so the 17-segment target fails for its depth and not for
        // being absent.
        Unpacked u({"x", deep16, deep17}, links);
        auto problems = verify_unpacked_tree(u.ctx);
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
            // is_symlink looks at the link itself. Unpacked does not create a/b, so the call has
            // to make the parent folders as well.
            EXPECT_TRUE(fs::is_symlink(u.ctx.temp_folder / c.link.first));
        } else {
            // Exactly one problem for each link: a target refused by one rule is not reported
            // again by another.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], c.problem);
            EXPECT_FALSE(fs::is_symlink(u.ctx.temp_folder / c.link.first));
        }
    }
}

TEST(UnpackedTree, CompletenessBeforeLinks) {
    Unpacked u({"x"}, {{"l", "x"}});
    // Problems found earlier must stay in the list, ahead of the new ones.
    u.ctx.problems = {"earlier"};
    u.ctx.top_entry_seen = false;
    // The manifest still names x and l, so emptying the archive sets makes both count as missing
    // although x is on disk.
    u.ctx.archive_files.clear();
    u.ctx.archive_links.clear();
    u.ctx.archive_folders = {"stray"};
    EXPECT_EQ(verify_unpacked_tree(u.ctx),
              (std::vector<std::string>{"earlier", "нет записи каталога top", "нет в архиве: x",
                                        "нет в архиве симлинка: l", "лишний каталог в архиве: stray"}));
    // The link l -> x is valid and pending, but no link is created once the list holds a problem.
    EXPECT_FALSE(fs::is_symlink(u.ctx.temp_folder / "l"));
}

TEST(TrustState, QuickCheckWindowThumbprintAndContent) {
    Runtime rt;
    auto stamps = verify_runtime_tree(rt.root, rt.m);
    ASSERT_TRUE(stamps);
    // The state goes into the folder above the runtime root, so it does not turn up as a stray
    // entry in the tree.
    write_trust_state(rt.folder, "AA:BB", *stamps);
    auto t = read_trust_state(rt.folder);
    ASSERT_TRUE(t);
    // The window is measured from the recorded time, which keeps the checks below independent of
    // the clock.
    const uint64_t at = t->last_full_ms;
    EXPECT_TRUE(runtime_is_trusted(rt.folder, rt.m, "AA:BB", at));
    // The window is 86,400,000 ms, or 24 hours, with its last millisecond included. One
    // millisecond more fails, and so does a time before the recorded check, as after a clock set
    // back.
    EXPECT_TRUE(runtime_is_trusted(rt.folder, rt.m, "AA:BB", at + 86'400'000));
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, "AA:BB", at + 86'400'001));
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, "AA:BB", at - 1));
    // The thumbprint must be the same as the recorded one, and having none is a value of its own:
    // it does not match "AA:BB", nor the other way round.
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, std::nullopt, at));
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, "AA:BC", at));
    write_trust_state(rt.folder, std::nullopt, *stamps);
    // Read again because the second write recorded a new time.
    t = read_trust_state(rt.folder);
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, "AA:BB", t->last_full_ms));
    EXPECT_TRUE(runtime_is_trusted(rt.folder, rt.m, std::nullopt, t->last_full_ms));

    // Same size and time, other content: caught for a library, not for a data file.
    auto rewrite_keeping_stamp = [&](const fs::path& p, std::string_view bytes) {
        // Taken before the write, since the mode and times in it are what is put back afterwards.
        struct stat st;
        ::stat(p.c_str(), &st);
        write_file(p, bytes, st.st_mode & 0777);
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    };
    rewrite_keeping_stamp(rt.root / "res/a.dat", "DATA");
    EXPECT_TRUE(runtime_is_trusted(rt.folder, rt.m, std::nullopt, t->last_full_ms));
    // Also 7 bytes long. The changed data file was still accepted just above, so the refusal below
    // comes from the library alone.
    rewrite_keeping_stamp(rt.root / "lib/libx.so.1", "LIBRARY");
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, std::nullopt, t->last_full_ms));
}

TEST(TrustState, FileFormatAndLinks) {
    Runtime rt;
    // Given with b first, while the JSON below lists a first: files are written in path order.
    FileStamps s{{"b", {2, 20, 7}}, {"a", {1, 10, 5}}};
    EXPECT_EQ(
        trust_state_json(TrustState{1, 42, "t", s}),
        R"({"v":1,"last_full_ms":42,"thumbprint":"t","files":{"a":{"size":1,"mtime_s":10,"mtime_ns":5},"b":{"size":2,"mtime_s":20,"mtime_ns":7}}})");
    // With no thumbprint the key is left out, not written as null.
    EXPECT_EQ(trust_state_json(TrustState{1, 42, std::nullopt, {}}),
              R"({"v":1,"last_full_ms":42,"files":{}})");
    // A repeated key makes the state unreadable, even though both values are equal.
    write_file(rt.folder / kTrustFileName, R"({"v":1,"v":1,"last_full_ms":1,"files":{}})");
    EXPECT_FALSE(read_trust_state(rt.folder));
    // Key order does not matter, and the reader also takes a v other than 1.
    write_file(rt.folder / kTrustFileName, R"({"files":{},"last_full_ms":1,"v":3})");
    EXPECT_TRUE(read_trust_state(rt.folder));
    // A manifest file standing as a symbolic link fails the quick check.
    auto stamps = *verify_runtime_tree(rt.root, rt.m);
    write_trust_state(rt.folder, std::nullopt, stamps);
    uint64_t at = read_trust_state(rt.folder)->last_full_ms;
    // A rename keeps content, size and modification time, so what differs at the manifest path is
    // that a link now stands there.
    fs::rename(rt.root / "res/a.dat", rt.box.root / "a.dat");
    fs::create_symlink(rt.box.root / "a.dat", rt.root / "res/a.dat");
    EXPECT_FALSE(runtime_is_trusted(rt.folder, rt.m, std::nullopt, at));
}

TEST(TrustState, ThumbprintForm) {
    PackageManifest m;
    EXPECT_TRUE(check_thumbprint("/", m, std::nullopt));
    // Twenty pairs make the 40 hex digits of a SHA-1. Colons, outer spaces and mixed case are
    // accepted.
    EXPECT_TRUE(check_thumbprint("/", m, " AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01 "));
    EXPECT_TRUE(check_thumbprint("/", m, "abcdef0123456789abcdef0123456789abcdef01"));
    EXPECT_EQ(check_thumbprint("/", m, "xyz").error(), "Authenticode: отпечаток xyz — не SHA-1 сертификата");
    // These are valid hex digits, but 64 of them, the length of a SHA-256.
    EXPECT_FALSE(check_thumbprint("/", m, std::string(64, 'a')));
    // A blank thumbprint counts as none. One with content comes back unchanged, outer spaces
    // included.
    EXPECT_EQ(effective_thumbprint("  "), std::nullopt);
    EXPECT_EQ(effective_thumbprint(" a "), " a ");
}

}  // namespace
}  // namespace corvesta::menu_engine
