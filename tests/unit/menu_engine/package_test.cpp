/*
 * Exercises the path of a menu engine package from its signed manifest to an unpacked folder. The
 * early tests cover path rules, the signature over exact bytes, manifest parsing and the precheck
 * that chains these steps for a build. The later ones unpack real archives in a temporary folder,
 * mostly by changing one thing in a good package and comparing the exact refusal text. Those tests
 * also list the folders afterwards, since a refused package must leave no trace inside or outside
 * the runtime folder.
 */
#include "commands/menu_engine/package.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "commands/menu_engine/trust.hpp"
#include "support/temp_home.hpp"
#include "support/uihost_packages.hpp"

namespace corvesta::menu_engine {
namespace {

using test::Package;
using test::SigningKey;
using test::TarItem;

// A temporary folder tied to the object's lifetime, so a test that stops early at an ASSERT still
// cleans up.
struct Sandbox {
    fs::path root;
    Sandbox() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/uihost-pkg-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~Sandbox() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the whole test program.
        fs::remove_all(root, ec);
    }
};

void write_bytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read right after.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every path under root, relative, sorted.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator does not descend through folder links by default, so a symlink is listed as one
    // entry and its target's contents are not mixed in.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());
    // Directory iteration has no fixed order; sorting lets the tests compare against literal
    // lists. "uihost-linux.tar.gz" comes before "uihost-rt" because 'l' is less than 'r'.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UihostPackagePaths, PackagePathRules) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"bin/host", true},
        {"lib/aux.dat", true},
        {"a b/c(1)", true},
        {"CON", false},
        {"lpt1.log", false},
        {"console", true},
        {"com10", true},
        {"nul.tar.gz", false},
        {"", false},
        {"/abs", false},
        {"a//b", false},
        {"a/", false},
        {"../x", false},
        {"./x", false},
        {"a/./b", false},
        {".hidden", false},
        {"a.", false},
        {"a b ", false},
        {"é", false},
        {"a/..", false},
        {"a\\b", false},
        {"C:x", false},
        {"a\x01b", false},
        {std::string("a\0b", 3), false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", true},  // 16 segments
        {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false},
    };
    // Reserved device names are matched without regard to case and up to the first dot, so
    // nul.tar.gz is refused while console and com10 pass. The limits are tested on both sides: a
    // name of 255 bytes passes and 256 fails, 16 segments pass and 17 fail.
    for (const auto& c : cases) EXPECT_EQ(valid_package_path(c.path), c.ok) << c.path;
    // The same name gives different answers by check: aux.dat fails as a single segment, yet
    // lib/aux.dat passes both as a package path and in not_reserved_name, which judges the string
    // as a whole.
    EXPECT_FALSE(valid_name_segment("aux.dat"));
    EXPECT_TRUE(valid_name_segment("a._b"));
    EXPECT_FALSE(valid_name_segment(".."));
    EXPECT_FALSE(not_reserved_name("CON.txt"));
    EXPECT_TRUE(not_reserved_name("lib/aux.dat"));
}

// googletest builds a new fixture for each test, so each test has its own key object, and the
// public half is passed to the checks explicitly.
class SignedTest : public ::testing::Test {
  protected:
    SigningKey key;
};

TEST_F(SignedTest, SignatureOverExactBytes) {
    std::string msg = R"({"format":1})";
    std::string sig = key.sign_b64(msg);
    // The later cases rely on this length: substr(1) leaves 87 characters and a leading "A" makes
    // 89, and both must be refused.
    ASSERT_EQ(sig.size(), 88u);
    EXPECT_TRUE(verify_manifest_signature(msg, sig, key.public_hex()));
    EXPECT_TRUE(verify_manifest_signature(msg, sig + "\n", key.public_hex()));
    EXPECT_TRUE(verify_manifest_signature(msg, "\t " + sig + "\r\n", key.public_hex()));
    // Only the surrounding whitespace tried above is tolerated: space, tab, CR and LF. A form feed
    // is not trimmed and spoils the signature.
    EXPECT_FALSE(verify_manifest_signature(msg, sig + "\f", key.public_hex()));
    EXPECT_FALSE(verify_manifest_signature(msg, sig.substr(1), key.public_hex()));
    EXPECT_FALSE(verify_manifest_signature(msg, "A" + sig, key.public_hex()));
    std::string flipped = msg;
    // Turns the 'o' of "format" into 'n'. The text is still valid JSON, so nothing but the
    // signature can notice the change.
    flipped[3] ^= 1;
    EXPECT_FALSE(verify_manifest_signature(flipped, sig, key.public_hex()));
    // A trailing space leaves the JSON meaning the same, yet it fails: the signature covers the
    // bytes, not the parsed value.
    EXPECT_FALSE(verify_manifest_signature(msg + " ", sig, key.public_hex()));
    SigningKey other;
    EXPECT_FALSE(verify_manifest_signature(msg, other.sign_b64(msg), key.public_hex()));
}

// Returns a fresh, editable manifest on each call, so a change made by one case cannot leak into
// the next. The archive is built first because the manifest describes it.
json good_manifest_json() {
    Package p;
    std::string arc = p.archive();
    return json::parse(p.manifest(arc).dump());
}

TEST(UihostManifest, GoodManifestParses) {
    auto m = parse_package_manifest(good_manifest_json().dump());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->top_dir, "uihost-rt");
    EXPECT_EQ(m->exe, "bin/host");
    ASSERT_EQ(m->files.size(), 3u);
    // Modes are strings in the JSON, such as "0755", and come out as octal numbers.
    EXPECT_EQ(m->files[0].mode, 0755u);
    EXPECT_EQ(m->files[1].mode, 0644u);
    ASSERT_EQ(m->links.size(), 1u);
    EXPECT_EQ(m->links[0].target, "libcef.so.1");
}

TEST(UihostManifest, ReaderFaults) {
    std::string text = good_manifest_json().dump();
    // A byte order mark before good JSON is refused as unreadable, and so is extra text after it,
    // while trailing whitespace is accepted.
    auto bom = parse_package_manifest("\xEF\xBB\xBF" + text);
    ASSERT_FALSE(bom);
    EXPECT_TRUE(bom.error().starts_with("manifest.json — не JSON в UTF-8: ")) << bom.error();
    EXPECT_FALSE(parse_package_manifest(text + " x"));
    EXPECT_TRUE(parse_package_manifest(text + " \n"));
    // The brackets balance, so the depth of 129 is the only fault. Without a depth limit this
    // would get the "must be an object" text that "[]" gets below.
    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_TRUE(parse_package_manifest(deep).error().starts_with("manifest.json — не JSON в UTF-8: "));
    EXPECT_EQ(parse_package_manifest("[]").error(), "manifest.json — объект");
}

TEST(UihostManifest, SchemaViolationsAreCollected) {
    struct Case {
        std::function<void(json&)> change;
        std::string text;
    } cases[] = {
        {[](json& m) { m["format"] = 2, m["cef"] = ""; }, "format = 1; cef — непустая строка"},
        {[](json& m) { m["format"] = 1.0; }, "format = 1"},
        {[](json& m) { m["protocol"] = "1"; }, "protocol = 1"},
        {[](json& m) { m["os"] = "linux"; }, "os только из win-x64, macos-arm64, macos-x64, linux-x64"},
        {[](json& m) { m["topDir"] = ".rt"; }, "topDir — одно имя каталога без пробелов"},
        {[](json& m) { m["files"][1]["mode"] = "755"; }, "files[1]: mode только 0644 и 0755"},
        {[](json& m) { m["files"][1]["mode"] = "0775"; }, "files[1]: mode только 0644 и 0755"},
        {[](json& m) { m["files"][0]["mode"] = "0644"; }, "exe — путь из files с mode 0755"},
        {[](json& m) { m["files"][2]["path"] = "../x"; },
         "files[2]: недопустимый путь Some(\"../x\"); files: пути уникальны и отсортированы по байтам UTF-8"},
        {[](json& m) { m["files"][2].erase("path"); }, "files[2]: недопустимый путь None"},
        {[](json& m) { m["files"][2]["size"] = -1; }, "files[2]: неверный size"},
        {[](json& m) { m["files"][2]["sha256"] = std::string(64, 'A'); },
         "files[2]: sha256 — 64 строчных hex"},
        {[](json& m) { m["files"][2]["path"] = "bin/host"; },
         "files: пути уникальны и отсортированы по байтам UTF-8"},
        {[](json& m) { m["files"] = json::array(); },
         "files — непустой массив; exe — путь из files с mode 0755; links[0]: цели lib/libcef.so.1 нет в "
         "пакете"},
        {[](json& m) { m["links"] = json::object(); }, "links — массив"},
        {[](json& m) { m["links"][0]["target"] = ".."; }, "links[0]: цель .. — корень рантайма (петля)"},
        {[](json& m) { m["links"][0]["path"] = "l"; }, "links[0]: цели libcef.so.1 нет в пакете"},
        {[](json& m) {
             // A link's target is resolved from the folder holding the link. Here x lies directly
             // in topDir, so ".." already steps outside it.
             m["links"][0] = {{"path", "x"}, {"target", ".."}};
         },
         "links[0]: цель .. выходит за topDir"},
        {[](json& m) {
             // From lib/a the target ".." resolves to lib, a folder that contains the link itself,
             // so following it would loop.
             m["links"][0] = {{"path", "lib/a/c"}, {"target", ".."}};
         },
         "links[0]: цель .. — предок самой ссылки (петля)"},
        {[](json& m) { m["links"][0]["target"] = "/etc"; }, "links[0]: цель — относительный путь, /etc"},
        {[](json& m) { m["links"][0]["target"] = "aux.dat"; },
         "links[0]: цель — относительный путь, aux.dat"},
        {[](json& m) { m["links"][0]["target"] = 5; }, "links[0]: цель — относительный путь"},
        {[](json& m) { m["links"][0]["path"] = "bin/host"; },
         "links[0]: недопустимый путь Some(\"bin/host\")"},
        {[](json& m) { m["archive"] = 5; }, "archive — объект"},
        {[](json& m) { m["archive"]["name"] = "a.zip"; }, "archive.name — имя файла на .tar.gz"},
        {[](json& m) { m["os"] = "win-x64"; }, "archive.name — имя файла на .zip"},
        {[](json& m) { m["archive"]["size"] = 0; }, "archive.size — положительное целое"},
        {[](json& m) { m["archive"]["size"] = 500'000'000; }, "archive.size — больше потолка размера пакета"},
        {[](json& m) { m["archive"]["sha256"] = "ab"; }, "archive.sha256 — 64 строчных hex"},
    };
    // The full text is compared, so a change must cause exactly the listed faults, joined with ";
    // ". Moving files[2] to "../x" gives two, since the path is invalid and also sorts before its
    // neighbours. Emptying files gives three, because exe and the link target lose the entries
    // they point to. A missing path is reported once, with no complaint about order.
    for (const auto& c : cases) {
        json m = good_manifest_json();
        c.change(m);
        auto r = parse_package_manifest(m.dump());
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(UihostManifest, LinkTargetsResolve) {
    json m = good_manifest_json();
    // The first target names a file beside the link. The second names lib, which has no entry of
    // its own in files and counts as present because a listed file lies under it.
    m["links"] = json::array(
        {{{"path", "lib/libx.so"}, {"target", "libcef.so.1"}}, {{"path", "x"}, {"target", "lib"}}});
    EXPECT_TRUE(parse_package_manifest(m.dump()));
    m["links"] = json::array({{{"path", "bin/x"}, {"target", ".."}}});
    EXPECT_EQ(parse_package_manifest(m.dump()).error(), "links[0]: цель .. — корень рантайма (петля)");
}

TEST(UihostManifest, EntryCountsAndOrder) {
    json m = good_manifest_json();
    json files = json::array();
    // 8001 entries is one over the cap. The zero padding keeps byte order equal to number order;
    // unpadded, f10 would sort before f9 and add an ordering fault to the expected text.
    for (int i = 0; i < 8001; ++i)
        files.push_back({{"path", fmt::format("f{:05}", i)},
                         {"size", 1},
                         {"sha256", std::string(64, 'a')},
                         {"mode", "0755"}});
    m["files"] = files;
    // The old exe and link target vanished with the replaced files, so both fields are reset to
    // leave the entry count as the only fault.
    m["exe"] = "f00000";
    m["links"] = json::array();
    EXPECT_EQ(parse_package_manifest(m.dump()).error(), "files — не больше 8000 записей");
    // Order is strict: an equal neighbour and a smaller one each give one message.
    for (auto paths : {std::vector<std::string>{"a", "a"}, std::vector<std::string>{"b", "a"}}) {
        std::vector<std::string> e;
        check_paths_sorted_unique(paths, "files", e);
        EXPECT_EQ(e.size(), 1u);
    }
    std::vector<std::string> e;
    // Comparison is by bytes: "a" is a prefix of "a/b", and '/' (0x2F) is less than 'b' (0x62), so
    // "a/b" comes before "ab".
    check_paths_sorted_unique({"a", "a/b", "ab"}, "files", e);
    EXPECT_TRUE(e.empty());
}

TEST(UihostManifest, PackageSizeCapFromEnvironment) {
    struct Case {
        const char* value;
        uint64_t cap;
    } cases[] = {{nullptr, 419430400},
                 {"0", 419430400},
                 {"abc", 419430400},
                 {"-5", 419430400},
                 {" +1000 ", 1000},
                 {"", 419430400},
                 {"99999999999999999999", 419430400}};
    // An unset, empty, zero, negative, non-numeric or overflowing value falls back to 419430400
    // bytes, which is 400 MiB. Blanks around the number and a plus sign are accepted. The variable
    // changes on each pass, so the cap has to be read anew on each call.
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("CV_UIHOST_MAX_PACKAGE", c.value, 1);
        } else {
            ::unsetenv("CV_UIHOST_MAX_PACKAGE");
        }
        EXPECT_EQ(max_package_size(), c.cap) << (c.value ? c.value : "unset");
    }
    ::setenv("CV_UIHOST_MAX_PACKAGE", "1000", 1);
    // lib/libcef.so.1 alone has 3000 bytes, so the files exceed the cap of 1000. The exact text
    // also requires the compressed archive to stay within it, or the archive.size fault would be
    // added.
    EXPECT_EQ(parse_package_manifest(good_manifest_json().dump()).error(),
              "files: суммарный размер больше потолка размера пакета");
    ::unsetenv("CV_UIHOST_MAX_PACKAGE");
}

TEST_F(SignedTest, PrecheckSteps) {
    Package p;
    std::string arc = p.archive();
    std::string manifest = p.manifest(arc).dump();
    // Starts from an entry that passes the precheck and lets the case spoil it. It hides the
    // build_with helper name used in other tests and builds a UihostBuild instead.
    auto build_with = [&](std::function<void(UihostEntry&)> change) {
        UihostBuild b{"srv", "on", {"uihost_channel", "range_resume"}, UihostBundleInfo{}};
        UihostEntry e{"https://cdn.example/uihost.tar.gz", key.sign_b64(manifest), test::base64(manifest),
                      "AB:CD"};
        change(e);
        // precheck_uihost_bundle takes no platform argument and the expected texts name linux-x64,
        // so this test holds only when run on that platform.
        b.uihost_bundle->per_os["linux-x64"] = e;
        return b;
    };
    auto win = p;
    win.os = "win-x64";
    // The archive name has to change along with the os, because a win-x64 manifest must name a
    // .zip; otherwise parsing would fail before the platform comparison is reached.
    win.archive_name = "uihost.zip";
    std::string win_manifest = win.manifest(arc).dump();
    struct Case {
        std::function<void(UihostEntry&)> change;
        std::string code, text;
    } cases[] = {
        {[](UihostEntry& e) { e.url = "  "; }, "bad_manifest", "пакет без адреса архива"},
        {[](UihostEntry& e) { e.sig.reset(); }, "bad_manifest", "пакет без манифеста или подписи"},
        {[](UihostEntry& e) { e.manifest_b64 = std::string(1'398'117, 'A'); }, "bad_manifest",
         "манифест подозрительно велик"},
        {[](UihostEntry& e) { e.manifest_b64 = "###="; }, "bad_manifest", "манифест не в base64"},
        {[](UihostEntry& e) { e.manifest_b64 = test::base64(std::string(1'048'577, ' ')); }, "bad_manifest",
         "манифест больше предела размера"},
        {[&](UihostEntry& e) {
             std::string flipped = manifest;
             // Only the manifest is altered and the old signature stays, so the refusal is
             // bad_signature and the content is not judged.
             flipped[5] ^= 1;
             e.manifest_b64 = test::base64(flipped);
         },
         "bad_signature", "подпись манифеста не сходится с ключом выпуска"},
        {[&](UihostEntry& e) {
             e.manifest_b64 = test::base64("{}");
             // "{}" is signed with the right key, so the signature step passes and the refusal
             // comes from the parser. The empty text in this case selects the check on the start
             // of the message below.
             e.sig = key.sign_b64("{}");
         },
         "bad_manifest", ""},
        {[&](UihostEntry& e) {
             e.manifest_b64 = test::base64(win_manifest);
             // A fresh signature again, so that the platform mismatch is the first thing left to
             // fail.
             e.sig = key.sign_b64(win_manifest);
         },
         "bad_manifest", "пакет для win-x64, а машина linux-x64"},
    };
    // Two cases test size at different stages. 1,398,117 characters are refused by length alone,
    // before decoding. 1,048,577 bytes encode to 1,398,104 characters, which pass that first test,
    // and are refused once decoded.
    for (const auto& c : cases) {
        auto r = precheck_uihost_bundle(build_with(c.change), "/cache", key.public_hex());
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code, c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text, c.text);
        } else
            EXPECT_TRUE(r.error().text.starts_with("манифест: format = 1; os только из")) << r.error().text;
    }
    UihostBuild none{"srv", "on", {}, std::nullopt};
    EXPECT_EQ(precheck_uihost_bundle(none, "/cache", key.public_hex()).error().text,
              "uihostBundle отсутствует в ответе сборки");
    // A bundle that is present but has no entry for this platform gets a different text from a
    // bundle that is absent.
    none.uihost_bundle = UihostBundleInfo{};
    EXPECT_EQ(precheck_uihost_bundle(none, "/cache", key.public_hex()).error().text,
              "нет пакета для linux-x64");
    EXPECT_EQ(precheck_uihost_bundle(none, "/cache", key.public_hex()).error().code, "no_bundle");

    auto ok = precheck_uihost_bundle(build_with([](UihostEntry&) {}), "/cache", key.public_hex());
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->archive_sha256, test::sha256_hex(arc));
    // The runtime folder is named after the archive's digest, so packages with different contents
    // get separate folders under the cache.
    EXPECT_EQ(ok->runtime_folder, fs::path("/cache") / test::sha256_hex(arc));
    EXPECT_TRUE(ok->range_resume);
    EXPECT_EQ(ok->signed_thumbprint, "AB:CD");
}

// ---- Strict unpacking ----

class UnpackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = box.root / "cache" / "rt";
        fs::create_directories(runtime);
        // The outside folder is a witness: it lies beside the cache, and the tests expect it to
        // stay empty.
        fs::create_directories(box.root / "outside");
    }
    // Writes the archive into the runtime folder and unpacks it against a manifest made from the
    // good package's files and the archive's own size and digest.
    Result<fs::path> unpack(const std::string& archive_bytes, const Package& pkg = Package{}) {
        write_bytes(runtime / pkg.archive_name, archive_bytes);
        // Because size and digest are taken from the bytes given, even a spoiled archive matches
        // its manifest at that level. The refusal then has to come from the checks on the gzip
        // header and the entries.
        auto m = parse_package_manifest(pkg.manifest(archive_bytes).dump());
        EXPECT_TRUE(m) << m.error();
        return unpack_uihost_package(runtime, *m, runtime / pkg.archive_name);
    }
    Sandbox box;
    fs::path runtime;
};

TEST_F(UnpackTest, ReproduciblePackageUnpacksAndVerifies) {
    Package pkg;
    std::string arc = pkg.archive();
    auto r = unpack(arc);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, runtime / "uihost-rt");
    // read_symlink gives the stored target, so this shows that the link was kept relative and not
    // rewritten to an absolute path.
    EXPECT_EQ(fs::read_symlink(runtime / "uihost-rt/lib/libcef.so"), "libcef.so.1");
    struct stat st;
    ASSERT_EQ(::stat((runtime / "uihost-rt/bin/host").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto m = parse_package_manifest(pkg.manifest(arc).dump());
    auto stamps = verify_runtime_tree(*r, *m);
    ASSERT_TRUE(stamps) << stamps.error();
    // Only the three regular files have stamps; the libcef.so link is checked against the manifest
    // but not counted here.
    EXPECT_EQ(stamps->size(), 3u);
    EXPECT_EQ(stamps->at("lib/libcef.so.1").size, 3000u);
    // The exact list also proves that no uihost-rt.tmp- folder remains after success and that the
    // archive itself is kept.
    EXPECT_EQ(listing(runtime), (std::vector<std::string>{
                                    "uihost-linux.tar.gz", "uihost-rt", "uihost-rt/bin", "uihost-rt/bin/host",
                                    "uihost-rt/lib", "uihost-rt/lib/libcef.so", "uihost-rt/lib/libcef.so.1",
                                    "uihost-rt/res", "uihost-rt/res/a.dat"}));
    // A second unpack never writes over the first.
    auto again = unpack(arc);
    EXPECT_EQ(again.error(),
              fmt::format("{} уже есть — распаковка не перезаписывает", (runtime / "uihost-rt").string()));
}

std::vector<TarItem> with(std::function<void(std::vector<TarItem>&)> change) {
    auto e = Package{}.entries();
    change(e);
    return e;
}

// Returns a reference into the vector, which an insert or push_back may invalidate, so use it
// before changing the vector's size.
TarItem& item(std::vector<TarItem>& e, std::string_view path) {
    for (auto& i : e)
        if (i.path == path) return i;
    // A mistyped path fails loudly here; otherwise the case would quietly test an unchanged
    // package.
    throw std::runtime_error("no entry");
}

TEST_F(UnpackTest, HostilePackagesAreRefusedAndLeaveNothing) {
    const std::string good = Package{}.archive();
    auto gz_with = [&](std::function<void(std::string&)> change) {
        std::string s = good;
        change(s);
        return s;
    };
    // Faults are mostly placed on res/a.dat, the last entry, to keep the texts short: unpacking
    // stops at the refused entry and what was not yet written is reported as missing. Owner names
    // are printed as byte values, so "ab" shows as [97, 98].
    struct Case {
        std::string name;
        std::string archive;
        std::string text;  // the whole text, or its start when `prefix`
        bool prefix = false;
    } cases[] = {
        {"owner 1000", test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/res/a.dat").uid = 1000; })),
         "пакет отвергнут: uihost-rt/res/a.dat: uid/gid/uname/gname 1000/0/[]/[], ожидались 0/0/''/''; нет в "
         "архиве: "
         "res/a.dat"},
        {"owner name", test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/res/a.dat").uname = "ab"; })),
         "пакет отвергнут: uihost-rt/res/a.dat: uid/gid/uname/gname 0/0/[97, 98]/[], ожидались 0/0/''/''; "
         "нет в "
         "архиве: res/a.dat"},
        {"real mtime",
         test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/res/a.dat").mtime = 1700000000; })),
         "пакет отвергнут: uihost-rt/res/a.dat: mtime 1700000000, ожидался 315532800; нет в архиве: "
         "res/a.dat"},
        {"gzip FNAME", gz_with([](std::string& s) {
             // Byte 3 of the gzip header holds the flags, and 0x08 announces a file name. The name
             // goes right after the fixed 10-byte header and ends in a zero byte, hence the length
             // of 6, so the stream stays well formed. The next case sets byte 5, part of the
             // four-byte mtime field at 4 to 7.
             s[3] = 0x08;
             s.insert(10, std::string("x.tar\0", 6));
         }),
         "пакет отвергнут: заголовок gzip с флагами 0x8 (имя файла, комментарий или extra запрещены)"},
        {"gzip mtime", gz_with([](std::string& s) { s[5] = 0x11; }),
         "пакет отвергнут: mtime в заголовке gzip не 0"},
        {"not gzip", "plain bytes, not an archive", "пакет отвергнут: архив не gzip"},
        // Cut inside the first file's data: its read meets the end of the gzip stream.
        {"truncated", good.substr(0, good.size() / 2), "пакет отвергнут: архив не читается: ", true},
        {"dot-dot", test::make_tar_gz(with([](auto& e) {
             // Placed second, right after the top folder, so bin/host has not been written yet and
             // heads the missing list.
             e.insert(e.begin() + 1, TarItem{"uihost-rt/../x", '0', "evil"});
         })),
         "пакет отвергнут: uihost-rt/../x: недопустимый путь; нет в архиве: bin/host", true},
        {"absolute", test::make_tar_gz(with([](auto& e) {
             // Placed first, so the entry for the top folder itself is never reached and is
             // reported as missing too.
             e.insert(e.begin(), TarItem{"/etc/evil", '0', "evil"});
         })),
         "пакет отвергнут: /etc/evil: путь вне topDir uihost-rt (абсолютный, «..» или чужой корень); нет "
         "записи "
         "каталога uihost-rt",
         true},
        {"stray file", test::make_tar_gz(with([](auto& e) {
             // Type '0' is a regular file, '5' a folder, '1' a hard link, '3' a character device
             // and '6' a fifo. Added at the end in byte order, the entry breaks no ordering rule
             // and nothing is missing, so the text names one fault.
             e.push_back(TarItem{"uihost-rt/res/b.dat", '0', "x"});
         })),
         "пакет отвергнут: лишний файл в архиве: res/b.dat"},
        {"stray folder", test::make_tar_gz(with([](auto& e) {
             e.push_back(TarItem{"uihost-rt/zz", '5', "", 0755});
         })),
         "пакет отвергнут: лишний каталог в архиве: zz"},
        {"out of order", test::make_tar_gz(with([](auto& e) { std::swap(e[1], e[2]); })),
         "пакет отвергнут: uihost-rt/bin: нарушен порядок записей (по байтам пути, без повторов)", true},
        {"repeated", test::make_tar_gz(with([](auto& e) { e.push_back(e.back()); })),
         "пакет отвергнут: uihost-rt/res/a.dat: нарушен порядок записей (по байтам пути, без повторов)"},
        {"AppleDouble", test::make_tar_gz(with([](auto& e) {
             // Inserted before the last entry to keep byte order, since '.' is less than 'a'; the
             // refusal is then about the name and not the order.
             e.insert(e.end() - 1, TarItem{"uihost-rt/res/._a.dat", '0', "x"});
         })),
         "пакет отвергнут: uihost-rt/res/._a.dat: запись AppleDouble (._*); нет в архиве: res/a.dat"},
        {"link to /etc",
         test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/lib/libcef.so").link = "/etc"; })),
         "пакет отвергнут: lib/libcef.so: симлинка с целью /etc нет в манифесте", true},
        {"path through link", test::make_tar_gz(with([](auto& e) {
             // Index 6 is right after lib/libcef.so.1. That is the correct byte order, as '.'
             // (0x2E) is less than '/' (0x2F), so the ordering rule stays quiet and the walk
             // through the link is what gets refused.
             e.insert(e.begin() + 6, TarItem{"uihost-rt/lib/libcef.so/evil", '0', "x"});
         })),
         "пакет отвергнут: uihost-rt/lib/libcef.so/evil: путь проходит через симлинк; нет в архиве: "
         "res/a.dat"},
        {"hard link", test::make_tar_gz(with([](auto& e) {
             // The link points to a file that does exist in the package, so the entry type alone
             // is the reason for refusal.
             e.push_back(TarItem{"uihost-rt/res/b.dat", '1', "", 0644, "uihost-rt/res/a.dat"});
         })),
         "пакет отвергнут: запись типа Link — только файл, каталог и симлинк"},
        {"device", test::make_tar_gz(with([](auto& e) {
             e.push_back(TarItem{"uihost-rt/res/tty", '3'});
         })),
         "пакет отвергнут: запись типа Char — только файл, каталог и симлинк"},
        {"fifo", test::make_tar_gz(with([](auto& e) {
             e.push_back(TarItem{"uihost-rt/res/p", '6'});
         })),
         "пакет отвергнут: запись типа Fifo — только файл, каталог и симлинк"},
        {"xattr", test::make_tar_gz(with([](auto& e) {
             item(e, "uihost-rt/res/a.dat").xattrs = {{"user.x", "1"}};
         })),
         "пакет отвергнут: uihost-rt/res/a.dat: расширенный заголовок PAX [", true},
        {"folder mode", test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/res").mode = 0750; })),
         "пакет отвергнут: uihost-rt/res: режим каталога 750, ожидался 0o755; нет в архиве: res/a.dat"},
        {"file mode", test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/res/a.dat").mode = 0755; })),
         "пакет отвергнут: res/a.dat: режим 755, в манифесте 644; нет в архиве: res/a.dat"},
        {"top is a file", test::make_tar_gz(with([](auto& e) { e[0].type = '0'; })),
         "пакет отвергнут: uihost-rt: topDir должен быть каталогом", true},
        {"wrong content",
         test::make_tar_gz(with([](auto& e) { item(e, "uihost-rt/res/a.dat").data = "data b"; })),
         fmt::format("пакет отвергнут: res/a.dat: размер или sha256 не совпадают с манифестом (6, {}); нет в "
                     "архиве: res/a.dat",
                     test::sha256_hex("data b"))},
        {"longer data", test::make_tar_gz(with([](auto& e) {
             // The report says 2,097,152 bytes and not 2,200,000, so reading stops before the end
             // of an entry that is far longer than the manifest's 6 bytes.
             item(e, "uihost-rt/res/a.dat").data = std::string(2'200'000, 'z');
         })),
         "пакет отвергнут: res/a.dat: размер 2097152, в манифесте 6; нет в архиве: res/a.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = unpack(c.archive);
        ASSERT_FALSE(r);
        if (c.prefix) {
            EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
        // Nothing but the archive itself is left, and nothing appeared outside.
        EXPECT_EQ(listing(runtime), std::vector<std::string>{"uihost-linux.tar.gz"});
        EXPECT_EQ(listing(box.root / "outside"), std::vector<std::string>{});
        // Listing the whole sandbox also catches a file that a path such as "../x" might drop
        // beside the runtime folder.
        EXPECT_EQ(listing(box.root),
                  (std::vector<std::string>{"cache", "cache/rt", "cache/rt/uihost-linux.tar.gz", "outside"}));
        fs::remove(runtime / "uihost-linux.tar.gz");
    }
}

// A link standing in the unpacking folder at any level is refused, never written through.
TEST_F(UnpackTest, FilesAreWrittenOnlyThroughRealFolders) {
    fs::path temp = runtime / "uihost-rt.tmp-1";
    fs::path outside = box.root / "outside";
    fs::create_directories(temp / "res");
    fs::create_directory_symlink(outside, temp / "lib");
    fs::create_directory_symlink(outside, temp / "res/deep");
    // The victim file does not exist, so a plain create would follow this link and make it
    // outside. The expected "File exists" shows that the link itself counts as an occupied name.
    fs::create_symlink(outside / "victim", temp / "host");
    const std::string data = "bytes";
    // Size and digest match the data, so a refusal in this test can only come from the path.
    const PackageFile file{"", test::sha256_hex(data), data.size(), 0644};
    auto reader = [&] {
        // Each call to reader() gives a new EntryReader with its own done flag. It hands over the
        // data once and then returns 0, which marks the end.
        return EntryReader([&, done = false](char* buf, size_t cap) mutable -> Result<size_t> {
            if (done) return size_t{0};
            done = true;
            size_t n = std::min(cap, data.size());
            std::memcpy(buf, data.data(), n);
            return n;
        });
    };
    const std::string link = "символическая ссылка — не идём по ней";
    struct Case {
        std::string rel, text;
    } cases[] = {
        {"lib/x.so", "lib/x.so: " + link},           {"lib/sub/x.so", "lib/sub/x.so: " + link},
        {"res/deep/x.so", "res/deep/x.so: " + link}, {"host", "host: File exists (os error 17)"},
        {"res/../x", "res/../x: недопустимый путь"},
    };
    // A link is refused at the first folder level where it stands: lib/sub/x.so stops at lib, and
    // res/deep/x.so passes the real folder res and stops at deep.
    for (const auto& c : cases) {
        auto r = write_package_file(temp, c.rel, file, 0644, reader());
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_EQ(listing(outside), std::vector<std::string>{});
    // The same call succeeds through real folders and creates the missing res/new on the way, so
    // the refusals above are not caused by a missing parent.
    ASSERT_TRUE(write_package_file(temp, "res/new/x.so", file, 0644, reader()));
    EXPECT_EQ(test::read_text(temp / "res/new/x.so"), data);
}

TEST_F(UnpackTest, FolderRulesBeforeReading) {
    Package pkg;
    std::string arc = pkg.archive();
    auto m = *parse_package_manifest(pkg.manifest(arc).dump());
    write_bytes(runtime / "a.tar.gz", arc);
    EXPECT_EQ(
        unpack_uihost_package(runtime, m, runtime / "missing.tar.gz").error(),
        fmt::format("{}: No such file or directory (os error 2)", (runtime / "missing.tar.gz").string()));
    // One byte is enough to miss the size in the manifest, so the archive is refused as a whole
    // before its gzip header is looked at.
    write_bytes(runtime / "short.tar.gz", "x");
    EXPECT_EQ(unpack_uihost_package(runtime, m, runtime / "short.tar.gz").error(),
              fmt::format("архив 1 байт, в манифесте {}: размер или sha256 не совпадают", arc.size()));
    // The link leads to the very folder that is otherwise accepted, so only the fact that it is a
    // link can cause the refusal.
    fs::create_directory_symlink(runtime, box.root / "cache" / "via-link");
    EXPECT_EQ(unpack_uihost_package(box.root / "cache" / "via-link", m, runtime / "a.tar.gz").error(),
              fmt::format("{} — не каталог (симлинк?): распаковка не следует по ссылкам",
                          (box.root / "cache" / "via-link").string()));
    // A dangling link where the final folder goes counts as present.
    fs::create_symlink(box.root / "nowhere", runtime / "uihost-rt");
    // A check that follows links would report this name as free, because its target is missing.
    EXPECT_TRUE(unpack_uihost_package(runtime, m, runtime / "a.tar.gz")
                    .error()
                    .ends_with(" уже есть — распаковка не перезаписывает"));
    // Must go before the next step, or the unpack would stop at the occupied final name and never
    // reach the temporary folder.
    fs::remove(runtime / "uihost-rt");
    // A leftover temporary folder of this process is cleared; a plain file there stops the unpack.
    fs::path temp = runtime / fmt::format("uihost-rt.tmp-{}", ::getpid());
    fs::create_directories(temp / "old");
    EXPECT_TRUE(unpack_uihost_package(runtime, m, runtime / "a.tar.gz"));
    // Frees the final name again; the successful unpack above has just filled it, and that refusal
    // would hide the one about the temporary name.
    fs::remove_all(runtime / "uihost-rt");
    write_bytes(temp, "plain");
    EXPECT_TRUE(unpack_uihost_package(runtime, m, runtime / "a.tar.gz")
                    .error()
                    .ends_with("(место занято или гонка за остатком)"));
}

}  // namespace
}  // namespace corvesta::menu_engine
