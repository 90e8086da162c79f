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
