#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteBadAsideAndLocks) {
    test::TempHome home;
    auto p = home.root() / "state.json";
    ASSERT_TRUE(files::write_atomic(p, R"({"a":1})", {.fsync = true, .mode = 0600}));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((*files::read_json_state(p))["a"], 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root()), fs::directory_iterator()), 2);  // no temp left

    test::write_text(p, "{broken");
    EXPECT_EQ(files::read_json_state(p), std::nullopt);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(test::read_text(home.root() / "state.json.bad"), "{broken");
    EXPECT_EQ(files::read_json_state(home.root() / "missing.json"), std::nullopt);

    auto lock = home.root() / "x.lock";
    auto held = files::FileLock::acquire(lock);
    ASSERT_TRUE(held);
    auto second = files::FileLock::try_acquire(lock);  // a second descriptor: flock is per open file
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    held = files::FileLock::acquire(home.root() / "y.lock");  // releases x.lock
    EXPECT_TRUE(files::FileLock::try_acquire(lock)->has_value());
}

TEST(Files, WriteFileAtomicAndItsFailureTexts) {
    test::TempHome home;
    fs::path target = home.root() / "a/b/fml.toml";
    ASSERT_TRUE(files::write_file_atomic(target, "x = 1\n"));
    EXPECT_EQ(test::read_text(target), "x = 1\n");
    EXPECT_FALSE(fs::exists(home.root() / "a/b/fml.toml.tmp"));

    // A planted link under the temporary name is not written through.
    test::write_text(home.root() / "victim", "v");
    fs::create_symlink(home.root() / "victim", home.root() / "a/b/fml.toml.tmp");
    auto linked = files::write_file_atomic(target, "y");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "write " + (home.root() / "a/b/fml.toml.tmp").string() +
                                  ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(test::read_text(home.root() / "victim"), "v");

    test::write_text(home.root() / "file", "f");
    auto mk = files::write_file_atomic(home.root() / "file/sub/x", "y");
    ASSERT_FALSE(mk);
    EXPECT_TRUE(mk.error().starts_with("mkdir " + (home.root() / "file/sub").string() + ": ")) << mk.error();

    fs::create_directories(home.root() / "dir-target/x");
    auto rn = files::write_file_atomic(home.root() / "dir-target", "y");
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error(),
              "rename " + (home.root() / "dir-target").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(home.root() / "dir-target.tmp"));
}
