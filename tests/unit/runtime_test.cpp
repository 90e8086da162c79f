#include <gtest/gtest.h>

#include <chrono>
#include <future>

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
