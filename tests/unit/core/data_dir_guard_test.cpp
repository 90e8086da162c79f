// A move of the data folder against the work that writes into it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/install/progress.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launch_state.hpp"
#include "support/busy_lock.hpp"
#include "support/recording_sink.hpp"

using namespace corvesta;

TEST(DataDirGuard, AMoveAndAWriteNeverOverlap) {
    AppState st;
    // A move holds the launch busy lock for as long as it lives and keeps new writes out.
    {
        auto move = begin_data_dir_move(st);
        ASSERT_TRUE(move) << move.error();
        EXPECT_TRUE(test::busy_lock_held(st));
        auto use = use_data_dir(st);
        ASSERT_FALSE(use);
        EXPECT_EQ(use.error(), kDataDirMovingText);
        auto second = begin_data_dir_move(st);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), kDataDirBusyText);
    }
    EXPECT_FALSE(test::busy_lock_held(st));
    // Each holder of the data folder refuses a move until it lets go.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(AppState&)> hold;
    };
    test::RecordingSink sink;
    const std::vector<Case> holders = {
        {"launch busy lock",
         [](AppState& s) {
             auto lock = std::make_shared<std::unique_lock<std::timed_mutex>>(launch_busy_lock(s));
             return std::shared_ptr<void>(lock);
         }},
        {"write outside the lock",
         [](AppState& s) {
             auto use = use_data_dir(s);
             EXPECT_TRUE(use);
             return std::shared_ptr<void>(std::make_shared<DataDirUse>(std::move(*use)));
         }},
        {"install run",
         [&sink](AppState& s) {
             return std::shared_ptr<void>(
                 std::make_shared<install::ProgressRun>(install::progress_begin(s, sink)));
         }},
    };
    for (const auto& c : holders) {
        auto held = c.hold(st);
        auto move = begin_data_dir_move(st);
        ASSERT_FALSE(move) << c.name;
        EXPECT_EQ(move.error(), kDataDirBusyText) << c.name;
        held.reset();
        EXPECT_TRUE(begin_data_dir_move(st)) << c.name;
    }
    // Writes outside the lock may run side by side.
    auto a = use_data_dir(st), b = use_data_dir(st);
    EXPECT_TRUE(a && b);
}

// A launch, a preparation or a deletion asks for the busy lock: while a move holds it the answer
// is the move's own text (however long the caller would wait), not a lock to wait for.
TEST(DataDirGuard, BusyLockNamesAMoveAsSuch) {
    AppState st;
    {
        auto got = lock_busy_unless_moving(st, std::chrono::milliseconds(0));
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->owns_lock());
    }
    {
        auto move = begin_data_dir_move(st);
        ASSERT_TRUE(move);
        for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(15000)}) {
            auto got = lock_busy_unless_moving(st, wait);
            ASSERT_FALSE(got) << wait.count();
            EXPECT_EQ(got.error(), kDataDirMovingText);
        }
    }
    // Held by a launch instead: no move to name, the lock is answered unowned.
    std::promise<void> taken, done;
    std::thread holder([&] {
        std::unique_lock lock(launch_busy_lock(st));
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    auto got = lock_busy_unless_moving(st, std::chrono::milliseconds(0));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->owns_lock());
    done.set_value();
    holder.join();
    EXPECT_TRUE(lock_busy_unless_moving(st, std::chrono::milliseconds(0))->owns_lock());
}
