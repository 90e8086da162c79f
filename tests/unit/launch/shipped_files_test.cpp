/*
 * Accepts a bundled jar when the SHA-256 of its bytes matches the given pin, and otherwise
 * explains why not. The first case works on a jar written to a temporary home; the second uses the
 * agent jar beside the built executables and looks it up as the launcher does.
 */
#include <gtest/gtest.h>

#include "commands/launch/shipped_files.hpp"
#include "platform/crypto.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using corvesta::test::TempHome;
using corvesta::test::write_text;

TEST(ShippedFiles, BundledJarDigest) {
    TempHome home;
    fs::path jar = home.root() / "agent.jar";
    write_text(jar, "agent bytes");
    std::string digest = crypto::sha256_hex("agent bytes");
    std::string upper = digest;
    // The upper-case copy shows that the comparison ignores letter case. The cast to unsigned char
    // is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(launch::check_bundled_jar_sha256(jar, upper));
    auto tampered = launch::check_bundled_jar_sha256(jar, std::string(64, '0'));
    ASSERT_FALSE(tampered);
    // The message gives the path and both digests, the actual one in lower case.
    EXPECT_EQ(tampered.error(), "Bundled jar tampered: " + jar.string() + " (expected " +
                                    std::string(64, '0') + ", actual " + digest + ")");
    // A jar that cannot be read is reported as a read error, not as tampering.
    auto unreadable = launch::check_bundled_jar_sha256(home.root() / "none.jar", digest);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("read " + (home.root() / "none.jar").string() + ": "));
}

TEST(ShippedFiles, ShippedAgentJarPassesItsPin) {
    // The test build ships the test agent beside the executables; its pin is computed at build time.
    fs::path beside = fs::path(CORVESTA_BIN_DIR) / "resources" / "authlib-injector.jar";
    ASSERT_TRUE(fs::exists(beside));
    // A SHA-256 digest is 64 hex characters, so an empty pin would stop the test here.
    ASSERT_EQ(launch::pinned_agent_jar_sha256().size(), 64u);
    EXPECT_TRUE(launch::check_bundled_jar_sha256(beside, launch::pinned_agent_jar_sha256()));
    auto found = launch::check_bundled_jars();
    ASSERT_TRUE(found) << found.error().display();
    // Both sides are made canonical because the lookup may spell the same file differently.
    EXPECT_EQ(fs::canonical(*found), fs::canonical(beside));
    auto missing = launch::resolve_bundled_resource("resources/none.jar");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("Не найден файл лаунчера resources/none.jar. "))
        << missing.error().text;
}
