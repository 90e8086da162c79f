#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;

// Equal only for the same bytes: a prefix, a longer text or one changed byte anywhere is not.
TEST(Crypto, ConstantTimeEqualOnlyForTheSameBytes) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string given;
        bool equal;
    } cases[] = {
        {secret, true},
        {"", false},
        {secret.substr(0, 31), false},
        {secret + "0", false},
        {"1" + secret.substr(1), false},
        {secret.substr(0, 31) + "0", false},
        {std::string("0123456789abcdef\0"
                     "123456789abcdef",
                     32),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::equal_constant_time(c.given, secret), c.equal) << c.given;
    EXPECT_TRUE(crypto::equal_constant_time("", ""));
    EXPECT_FALSE(crypto::equal_constant_time("x", ""));
}

// A file's digest covers every byte however the reads cut it, follows links, and tells which step
// failed: a missing file fails at opening, a folder opens but fails at reading.
TEST(Crypto, Sha256OfAFile) {
    corvesta::test::TempHome home;
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
    corvesta::test::write_text(home.root() / "data", content);
    corvesta::test::write_text(home.root() / "empty", "");
    std::filesystem::create_symlink(home.root() / "data", home.root() / "link");
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{999}, size_t{1000}, size_t{65536}})
        EXPECT_EQ(crypto::sha256_file(home.root() / "data", chunk), crypto::sha256_hex(content)) << chunk;
    EXPECT_EQ(crypto::sha256_file(home.root() / "link"), crypto::sha256_hex(content));
    EXPECT_EQ(crypto::sha256_file(home.root() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto missing = crypto::sha256_file(home.root() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, crypto::FileHashError::Step::Open);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    auto folder = crypto::sha256_file(home.root());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().step, crypto::FileHashError::Step::Read);
    EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
}
