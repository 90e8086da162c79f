/*
 * Follows a Java runtime from discovery to use: property output is parsed, the major and
 * architecture are matched to a requirement, the environment is searched, and bundled JRE archives
 * are unpacked. The unpack cases build tar archives in memory, write them into a temporary home
 * and then look both inside the destination and around it. The last case takes one cache through a
 * fixed order of states, from a missing blob to unpacking, reuse, damage and repair, and each step
 * relies on what the one before left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>

#include "commands/install/blob_cache.hpp"
#include "commands/launch/java_detect.hpp"
#include "commands/launch/java_properties.hpp"
#include "commands/launch/java_runtime.hpp"
#include "core/app_state.hpp"
#include "platform/os_error.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/uihost_packages.hpp"

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::fake_java;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

// The platform release line, by the JVM's own name for it.
const std::string kRelease = std::string(kJavaReleaseProperty) + " = ";
// Imitates the JVM's settings listing, with its heading and indented lines. It carries both the
// release line and java.version, so the parsers have to pick their keys out of surrounding text.
const std::string kProps17 = "Property settings:\n    " + kRelease +
                             "17\n    java.vendor = Acme\n"
                             "    java.version = 17.0.2\n    os.arch = amd64\n";

void write_bytes(const fs::path& p, const std::string& bytes) {
    write_text(p, bytes);
}

}  // namespace

TEST(JavaProbe, PropertiesBlock) {
    auto p = parse_java_probe(kProps17);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->major, 17);
    EXPECT_EQ(p->arch, "x64");
    // parse_java_major reads "21-ea" as 21, but the probe gives no result when such a java.version
    // is its one source for the version.
    auto ea = parse_java_probe("java.version = 21-ea\r\nos.arch = AARCH64\r\n");
    EXPECT_FALSE(ea);
    // Leading zeros do not change the number, and a missing os.arch does not fail the probe.
    auto zeros = parse_java_probe("java.version = 000017.0.2\n");
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->major, 17);
    // The release line goes through the same "1." rule, so 1.8 gives 8. An architecture the parser
    // does not know leaves arch empty and keeps the rest of the probe.
    auto legacy = parse_java_probe(kRelease + "1.8\nos.arch = weird\n");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->major, 8);
    EXPECT_FALSE(legacy->arch);
    auto rt = parse_java_runtime(kProps17, "/j", "PATH");
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->version, "17.0.2");
    EXPECT_EQ(rt->vendor, "Acme");
    // Both lines say 1, which names no major, so no runtime comes back at all.
    EXPECT_FALSE(parse_java_runtime("java.version = 1\n" + kRelease + "1\n", "/j", "PATH"));
}

TEST(JavaProbe, Requirement) {
    JavaProbe j8arm{"arm64", 8}, j8none{std::nullopt, 8}, j8x64{"x64", 8}, j21{"arm64", 21}, j11{"x64", 11};
    // A requirement of 0 accepts a runtime of a foreign architecture too.
    EXPECT_TRUE(java_meets_requirement(0, "linux-x64", j8arm));
    // For major 8 the architecture has to match the platform, and an unknown one counts as a
    // mismatch: arm64 and nullopt are refused for linux-x64, x64 passes.
    EXPECT_FALSE(java_meets_requirement(8, "linux-x64", j8arm));
    EXPECT_FALSE(java_meets_requirement(8, "linux-x64", j8none));
    EXPECT_TRUE(java_meets_requirement(8, "linux-x64", j8x64));
    // From 17 up the requirement is a minimum, so 21 satisfies it. The arm64 probe passes for
    // linux-x64 here, unlike under requirement 8.
    EXPECT_TRUE(java_meets_requirement(17, "linux-x64", j21));
    EXPECT_FALSE(java_meets_requirement(17, "linux-x64", j11));
    EXPECT_EQ(java_requirement_text(8), "ровно 8");
    EXPECT_EQ(java_requirement_text(17), "17+");
    EXPECT_EQ(java_requirement_text(0), "0+");
    // A negative requirement is clamped to 0, which then means that any version will do.
    EXPECT_EQ(required_java_major(-3), 0);
}

TEST(JavaProbe, RealJvm) {
    // CORVESTA_JAVA has to be an x64 JVM of major 17, or the expectations below do not hold.
    auto p = probe_java_properties(CORVESTA_JAVA);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->major, 17);
    EXPECT_EQ(p->arch, "x64");
    auto rt = probe_java(CORVESTA_JAVA, "PATH");
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->major, 17);
    EXPECT_FALSE(rt->vendor.empty());
}

TEST(JavaProbe, HangingJavaIsKilled) {
    TempHome home;
    fs::path p = home.root() / "java";
    // The version line is printed before the hang, so an empty result shows that output of a
    // timed-out process is not used. With exec, sleep takes over the shell's pid, so killing that
    // pid ends the sleep itself and leaves no child holding the output open.
    write_text(p, "#!/bin/sh\necho 'java.version = 17' >&2\nexec sleep 1000\n");
    ::chmod(p.c_str(), 0755);
    // The limit of 300 ms keeps the test short; without it the call would have to wait for the
    // sleep of 1000 seconds.
    EXPECT_FALSE(probe_java_properties(p, {}, std::chrono::milliseconds(300)));
    EXPECT_FALSE(probe_java(home.root(), "указана вручную"));  // a folder cannot be started
}

TEST(JavaSearch, CandidatesSkipEmptyEntries) {
    TempHome home;
    fs::path a = home.root() / "a", b = home.root() / "b";
    fake_java(a, "11.0.1", "amd64");
    fs::path b_java = fake_java(b, "17.0.1", "amd64");
    // The leading, doubled and trailing colons produce empty PATH entries, which shells read as
    // the current folder. Here they must add no candidate, and neither must the empty JAVA_HOME.
    std::string path = ":" + (a / "bin").string() + "::" + (b / "bin").string() + ":";
    test::ScopedEnv env;
    env.set("JAVA_HOME", "").set("JDK_HOME", std::nullopt).set("PATH", path);
    auto c = system_java_candidates();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], a / "bin" / "java");
    // The first candidate is version 11, so a search for 17 has to go on to the second. A
    // requirement of 0 stops at the first one in PATH order, and 21 is met by neither.
    EXPECT_EQ(find_system_java(17, "linux-x64"), b_java);
    EXPECT_EQ(find_system_java(0, "linux-x64"), a / "bin" / "java");
    EXPECT_EQ(find_system_java(21, "linux-x64"), std::nullopt);
}

TEST(JreUnpack, HostileEntriesStayInside) {
    TempHome home;
    using test::TarItem;
    // The type flags are those of the tar format: '5' is a folder, '0' a regular file and '2' a
    // symbolic link. Harmless entries are mixed with ones that try to leave the destination by
    // "..", by an absolute name or through a link.
    std::string tgz = test::make_tar_gz({
        TarItem("jdk/", '5', "", 0755),
        TarItem("jdk/bin/java", '0', "#!/bin/sh\n", 0755),
        TarItem("../escape.txt", '0', "x"),
        TarItem("jdk/../../escape2.txt", '0', "x"),
        TarItem("/abs.txt", '0', "inside"),
        TarItem("jdk/lib/out", '2', "", 0777, "../../../outside"),
        TarItem("jdk/lib/abs", '2', "", 0777, "/etc"),
        TarItem("jdk/lib/ok", '2', "", 0777, "../bin/java"),
        TarItem("jdk/lib/abs/passwd", '0', "through a link"),
        TarItem("jdk/lnk", '2', "", 0777, "bin"),
        TarItem("jdk/lnk/sneaky", '0', "through an inside link"),
    });
    fs::path archive = home.root() / "jre.tar.gz";
    write_bytes(archive, tgz);
    // The destination sits one level down, so that "../escape.txt" would land in out, still within
    // the temporary home, where the test can look for it.
    fs::path dest = home.root() / "out" / "dest";
    // Unpacking succeeds as a whole: entries that would escape are left out and do not fail the
    // archive.
    ASSERT_TRUE(unpack_jre_archive(archive, dest));
    struct stat st {};
    ASSERT_EQ(::stat((dest / "jdk/bin/java").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(home.root() / "out" / "escape.txt"));
    EXPECT_FALSE(fs::exists(home.root() / "escape2.txt"));
    // An absolute name loses its leading slash and is written below the destination.
    EXPECT_EQ(test::read_text(dest / "abs.txt"), "inside");
    // Links are judged by their target. "../bin/java" seen from jdk/lib stays within the
    // destination and is kept, while "../../../outside" and "/etc" lead out of it and are dropped.
    EXPECT_FALSE(fs::is_symlink(dest / "jdk/lib/out"));
    EXPECT_FALSE(fs::is_symlink(dest / "jdk/lib/abs"));
    EXPECT_TRUE(fs::is_symlink(dest / "jdk/lib/ok"));
    // jdk/lnk points to jdk/bin, which is inside the destination, yet a file named through that
    // link must still not appear in bin.
    EXPECT_FALSE(fs::exists(dest / "jdk/bin/sneaky"));

    // Half of the compressed stream is a damaged archive. It fails while extracting, whereas a
    // file that does not exist fails at the opening step, and the two error prefixes keep these
    // apart.
    write_bytes(archive, tgz.substr(0, tgz.size() / 2));
    auto broken = unpack_jre_archive(archive, home.root() / "broken");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().display().starts_with("io: tar extract: ")) << broken.error().display();
    auto missing = unpack_jre_archive(home.root() / "nope.tar.gz", home.root() / "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("io: open jre blob: "));
}

// A NUL byte in a PAX name ends the name for the system: "..\0/x" would be ".." there. Such an
// entry, and a link whose target holds one, is not written.
TEST(JreUnpack, NamesWithANulByteAreNotWritten) {
    TempHome home;
    using test::TarItem;
    // Names too long for the plain header, so they travel in PAX records; the marker byte
    // becomes NUL there.
    const std::string tail(120, 'n');
    std::string tar =
        test::make_tar({TarItem("jdk/bin/java", '0', "#!/bin/sh\n", 0755),
                        TarItem("..#/" + tail, '0', "escaped"), TarItem("up", '2', "", 0777, "..#/" + tail)},
                       test::TarForm::Pax, false);
    // "path=" is also the end of "linkpath=", so the first search finds the right record because
    // the file entry comes before the link in the archive.
    for (std::string_view key : {"path=..#/", "linkpath=..#/"}) {
        size_t at = tar.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        // Two before the end of the key is the '#': in "path=..#/" that is index 7 of 9
        // characters. Replacing one byte by another keeps the record's length right, and the tar
        // header checksum does not cover record contents, so the archive stays readable.
        tar[at + key.size() - 2] = '\0';
    }
    fs::path archive = home.root() / "jre.tar.gz";
    // Compression comes last, because the bytes could not be found and edited inside a gzip
    // stream.
    write_bytes(archive, test::gzip_bytes(tar));
    fs::path dest = home.root() / "out" / "dest";
    ASSERT_TRUE(unpack_jre_archive(archive, dest));
    EXPECT_TRUE(fs::exists(dest / "jdk/bin/java"));
    EXPECT_FALSE(fs::exists(home.root() / "out" / tail));
    // symlink_status looks at the link itself. Plain exists would follow it and report a dangling
    // link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "up")));
    EXPECT_EQ(test::read_text(dest / "jdk/bin/java"), "#!/bin/sh\n");
}

// Kinds a runtime never holds, and archives that expand past the caps, are refused before the
// offending entry is written.
TEST(JreUnpack, RefusesOddKindsAndOversizedArchives) {
    TempHome home;
    using test::TarItem;
    fs::path archive = home.root() / "jre.tar.gz";
    const TarItem java("jdk/bin/java", '0', "#!/bin/sh\n", 0755);
    struct Case {
        TarItem odd;
        std::string text;
    } kinds[] = {
        {TarItem("jdk/hard", '1', "", 0644, "jdk/bin/java"), "jdk/hard: запись типа Link"},
        {TarItem("jdk/tty", '3', "", 0644), "jdk/tty: запись типа Char"},
        {TarItem("jdk/pipe", '6', "", 0644), "jdk/pipe: запись типа Fifo"},
    };
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.text);
        // The valid java entry goes first, so the refusal has to come in the middle of an archive
        // that began well.
        write_bytes(archive, test::make_tar_gz({java, c.odd}));
        fs::path dest = home.root() / "kinds";
        auto r = unpack_jre_archive(archive, dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "io: tar extract: " + c.text + " — в JRE допустимы только файлы, каталоги и симлинки");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / c.odd.path)));
    }

    // A big file is judged by its header: nothing of it is written.
    write_bytes(archive, test::make_tar_gz({java, TarItem("jdk/lib/big", '0', std::string(1 << 20, 'z'))}));
    // The big file has exactly 1048576 bytes, which equals the cap. Together with the 10 bytes of
    // the java script before it, the archive goes over.
    auto big = unpack_jre_archive(archive, home.root() / "big", {.max_bytes = 1 << 20, .max_entries = 10});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "io: tar extract: распакованная JRE больше 1 МБ — архив отвергнут");
    EXPECT_FALSE(fs::exists(home.root() / "big/jdk/lib/big"));
    // One java entry and ten small files make 11 entries: a cap of 10 refuses them and a cap of 11
    // accepts them, so the cap itself is still allowed.
    std::vector<TarItem> many{java};
    for (int i = 0; i < 10; ++i) many.emplace_back("jdk/f" + std::to_string(i), '0', "x");
    write_bytes(archive, test::make_tar_gz(many));
    auto count = unpack_jre_archive(archive, home.root() / "many", {.max_bytes = 1 << 20, .max_entries = 10});
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().display(), "io: tar extract: в архиве JRE больше 10 записей — архив отвергнут");
    EXPECT_TRUE(unpack_jre_archive(archive, home.root() / "fits", {.max_bytes = 1 << 20, .max_entries = 11}));
}

TEST(JreUnpack, PrepareReuseAndRepair) {
    TempHome home;
    home.apply_to_process();
    AppState st;
    using test::TarItem;
    std::string tgz = test::make_tar_gz({TarItem("jdk-17/bin/java", '0', "#!/bin/sh\n", 0755)});
    // The digest names both the blob file and the cache folder of the unpacked runtime, so the two
    // are tied to the same archive contents.
    std::string sha = test::sha256_hex(tgz);
    install::BuildRuntime b;
    b.jre_bundle.per_os["linux-x64"] = install::JreEntry{sha, "https://x/", "jdk-17", 1};

    auto none = prepare_bundled_jre(st, b, "linux-arm64");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "JRE для платформы linux-arm64 не найден в bundle");

    fs::path blob = *install::blob_path(st, sha);
    // The platform is known now but its blob is not on disk, and the error names the path where it
    // was expected.
    auto absent = prepare_bundled_jre(st, b, "linux-x64");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().display(), "io: JRE blob отсутствует: " + path_text(blob));

    write_bytes(blob, tgz);
    fs::path cache = *install::jre_cache_dir(st);
    auto java = prepare_bundled_jre(st, b, "linux-x64");
    ASSERT_TRUE(java) << java.error().display();
    EXPECT_EQ(*java, cache / sha / "jdk-17" / "bin" / "java");
    // Success removes the archive and leaves no ".unpacking" folder beside the finished runtime.
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_FALSE(fs::exists(cache / (sha + ".unpacking")));

    // Reused without the archive; a wrong topDir still finds the one folder with bin/java.
    b.jre_bundle.per_os["linux-x64"].top_dir = "other";
    EXPECT_EQ(prepare_bundled_jre(st, b, "linux-x64"), cache / sha / "jdk-17" / "bin" / "java");

    // A damaged runtime is unpacked anew from the archive.
    fs::remove(cache / sha / "jdk-17" / "bin" / "java");
    // The first unpacking deleted the blob, so it has to be put back before the repair can have
    // anything to unpack.
    write_bytes(blob, tgz);
    auto repaired = prepare_bundled_jre(st, b, "linux-x64");
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_TRUE(fs::exists(*repaired));

    // The digest becomes part of a path, so a value that is not plain hex must be refused before
    // it can lead out of the cache.
    b.jre_bundle.per_os["linux-x64"].sha256_hex = "../../x";
    EXPECT_EQ(prepare_bundled_jre(st, b, "linux-x64").error().display(), "io: некорректный sha_hex: ../../x");
}
