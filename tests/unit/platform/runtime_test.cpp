#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"

using namespace corvesta;

// Two jobs posted back to back, the first waiting for the second: the pool must give the second
// a thread of its own even when its one idle worker was woken for the first but has not taken
// it yet. (In a fresh process the warm-up leaves exactly that one idle worker.)
TEST(TaskPools, AJobNeverQueuesBehindABlockingOne) {
    using Post = void (*)(std::function<void()>);
    for (Post post : {Post([](std::function<void()> f) { runtime::spawn(std::move(f)); }),
                      Post([](std::function<void()> f) { runtime::spawn_blocking_raw(std::move(f)); })}) {
        post([] {});
        runtime::wait_idle();
        auto second = std::make_shared<std::promise<void>>();
        auto first_saw = std::make_shared<std::promise<bool>>();
        std::shared_future<void> second_ran = second->get_future().share();
        post([second_ran, first_saw] {
            first_saw->set_value(second_ran.wait_for(std::chrono::seconds(3)) == std::future_status::ready);
        });
        post([second] { second->set_value(); });
        EXPECT_TRUE(first_saw->get_future().get());
        runtime::wait_idle();
    }
}

// Every index once, whatever the number of threads; the call returns only after the last one, and
// helpers that start late never call in.
TEST(TaskPools, ParallelForCoversEveryIndexOnce) {
    for (size_t threads : {size_t(1), size_t(3), size_t(8)}) {
        for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(2000)}) {
            std::vector<std::atomic<int>> hits(n);
            std::atomic<size_t> calls{0};
            runtime::parallel_for(
                n,
                [&](size_t i) {
                    hits[i].fetch_add(1);
                    calls.fetch_add(1);
                },
                threads);
            EXPECT_EQ(calls.load(), n) << threads;
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
        }
    }
    // One thread: everything runs on the caller's.
    auto self = std::this_thread::get_id();
    bool elsewhere = false;
    runtime::parallel_for(
        100, [&](size_t) { elsewhere = elsewhere || std::this_thread::get_id() != self; }, 1);
    EXPECT_FALSE(elsewhere);
    // An exception from any thread reaches the caller once every running call has returned.
    std::atomic<int> running{0};
    EXPECT_THROW(runtime::parallel_for(1000,
                                       [&](size_t i) {
                                           running.fetch_add(1);
                                           if (i == 10) throw std::runtime_error("boom");
                                           running.fetch_sub(1);
                                       }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 1);  // only the call that threw did not finish
    runtime::wait_idle();
}
