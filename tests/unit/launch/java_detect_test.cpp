/*
 * Reduces Java version strings to a major number, then checks how installed runtimes are listed
 * and ordered. The listing case builds fake JDK trees in a temporary home and replaces JAVA_HOME,
 * JDK_HOME and PATH, so that the Java of the machine running the tests does not enter the expected
 * list.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/launch/java_detect.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::fake_java;
using corvesta::test::TempHome;

TEST(JavaProbe, LenientMajor) {
    struct Case {
        const char* text;
        std::optional<uint16_t> want;
    } cases[] = {{"17.0.2", 17}, {"1.8.0_292", 8},    {"21", 21}, {"21-ea", 21},        {"9-ea", 9},
                 {"1.8", 8},     {"1", std::nullopt}, {"0", 0},   {"abc", std::nullopt}};
    // A leading "1." is dropped, so "1.8.0_292" gives 8, but a bare "1" names no release and gives
    // nothing.
    for (const auto& c : cases) EXPECT_EQ(parse_java_major(c.text), c.want) << c.text;
}

TEST(JavaSearch, DetectionListing) {
    TempHome home;
    fs::path root = home.root() / "jvm";
    fake_java(root / "jdk-17", "17.0.1", "amd64");
    fake_java(root / "vendor" / "jdk-8", "1.8.0_1", "amd64");
    fs::create_directories(root / "not-java");
    fs::create_directories(home.root() / "bin");
    // The link leads to jdk-17, which the scan of root can reach as well. Two results instead of
    // three mean that a runtime found by both ways is listed once, under its PATH spelling.
    fs::create_symlink(root / "jdk-17" / "bin" / "java", home.root() / "bin" / "java");
    // A folder named java must not pass for the executable.
    fs::create_directories(home.root() / "dirbin" / "java");
    std::string path = (home.root() / "dirbin").string() + ":" + (home.root() / "bin").string() + "/";
    test::ScopedEnv env;
    env.set("JAVA_HOME", std::nullopt).set("JDK_HOME", std::nullopt).set("PATH", path);
    auto list = list_java_candidates({{root, "система"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, home.root() / "bin" / "java");
    EXPECT_EQ(list[0].source, "PATH");
    EXPECT_EQ(list[1].path, root / "vendor" / "jdk-8" / "bin" / "java");
    EXPECT_EQ(list[1].source, "система");

    // Newer majors come first and equal majors go by path, so /a and /b (17) precede /z (8).
    std::vector<JavaRuntime> rts{{"/b", 17, "", "", ""}, {"/z", 8, "", "", ""}, {"/a", 17, "", "", ""}};
    sort_java_runtimes(rts);
    EXPECT_EQ(rts[0].path, "/a");
    EXPECT_EQ(rts[1].path, "/b");
    EXPECT_EQ(rts[2].path, "/z");
}
