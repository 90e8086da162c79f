#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "support/panic_records.hpp"
#include "support/temp_home.hpp"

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

// Each way the launcher starts work: a throw there is one panic record at the work's name, the
// work's own panic answer runs with its message, and everything else goes on.
TEST(GuardedStart, APanicIsRecordedAndEndsOnlyItsWork) {
    test::PanicRecords records;
    using Start = void (*)(std::string_view name, std::function<void()> fn, runtime::PanicHandler on_panic);
    const std::vector<std::pair<std::string, Start>> kinds = {
        {"thread",
         [](std::string_view name, std::function<void()> fn, runtime::PanicHandler on_panic) {
             auto th = runtime::start_thread(name, std::move(fn), std::move(on_panic));
             ASSERT_TRUE(th) << th.error();
             th->join();
         }},
        {"detached",
         [](std::string_view name, std::function<void()> fn, runtime::PanicHandler on_panic) {
             ASSERT_TRUE(runtime::start_detached(name, std::move(fn), std::move(on_panic)));
         }},
        {"task",
         [](std::string_view name, std::function<void()> fn, runtime::PanicHandler on_panic) {
             runtime::spawn(std::move(fn), name, std::move(on_panic));
         }},
    };
    for (const auto& [kind, start] : kinds) {
        auto answered = std::make_shared<std::promise<std::string>>();
        start(
            "guarded-" + kind, [kind] { throw std::runtime_error("сбой в " + kind); },
            [answered](const std::string& message) { answered->set_value(message); });
        auto message = answered->get_future();
        ASSERT_EQ(message.wait_for(std::chrono::seconds(10)), std::future_status::ready) << kind;
        EXPECT_EQ(message.get(), "сбой в " + kind);
        EXPECT_TRUE(records.wait_for("guarded-" + kind, "сбой в " + kind)) << kind;
    }
    // A throw that is not an exception object still gives a record, with the stand-in text.
    auto th = runtime::start_thread("guarded-int", [] { throw 7; });
    ASSERT_TRUE(th);
    th->join();
    EXPECT_TRUE(records.wait_for("guarded-int", "без описания"));
    // A panic handler that throws itself is recorded too and ends nothing else.
    auto twice = runtime::start_thread(
        "guarded-twice", [] { throw std::runtime_error("первый"); },
        [](const std::string&) { throw std::runtime_error("второй"); });
    ASSERT_TRUE(twice);
    twice->join();
    EXPECT_TRUE(records.wait_for("guarded-twice", "второй"));
    // The pools still run work.
    auto after = runtime::spawn_blocking([] { return 42; });
    EXPECT_EQ(runtime::await_blocking(std::move(after), "{}"), 42);
    runtime::wait_idle();
}

// A tick that throws ends its ticker with a record; stopping it afterwards is harmless.
TEST(GuardedStart, ATickerThatThrowsStopsWithARecord) {
    test::PanicRecords records;
    std::atomic<int> ticks{0};
    auto ticker = runtime::Ticker::start(
        "guarded-ticker", std::chrono::milliseconds(10),
        [&] {
            if (ticks.fetch_add(1) == 2) throw std::runtime_error("тик сорвался");
            return true;
        },
        runtime::Ticker::First::AtOnce);
    ASSERT_TRUE(ticker) << ticker.error();
    ASSERT_TRUE(records.wait_for("guarded-ticker", "тик сорвался"));
    ticker->stop();
    EXPECT_EQ(ticks.load(), 3);
}

// A ticker runs until its tick answers false, the first tick at once when asked.
TEST(GuardedStart, ATickerEndsWhenItsTickSaysSo) {
    std::promise<void> ended;
    std::atomic<int> ticks{0};
    auto ticker = runtime::Ticker::start(
        "ticker-ends", std::chrono::hours(1),
        [&] {
            ticks.fetch_add(1);
            ended.set_value();
            return false;
        },
        runtime::Ticker::First::AtOnce);
    ASSERT_TRUE(ticker);
    // An hour-long period: only a first tick at once can have come.
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ticker->stop();
    EXPECT_EQ(ticks.load(), 1);
}

// Under an affinity mask narrower than the machine (taskset, a container's cpuset) the pools take
// the processors the process may use: with one, parallel_for runs everything on its caller.
TEST(Processors, PoolsTakeTheProcessorsTheMaskAllows) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    ASSERT_FALSE(cpus.empty());
    // A thread of its own: the mask is the thread's, and the threads it starts inherit it.
    std::thread([&] {
        for (size_t want : {size_t(1), size_t(2)}) {
            if (cpus.size() < want) continue;
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t k = 0; k < want; ++k) CPU_SET(cpus[k], &some);
            ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            auto n = runtime::available_processors();
            ASSERT_TRUE(n);
            EXPECT_LE(*n, want);
            EXPECT_EQ(runtime::pool_threads(), *n);
            EXPECT_EQ(runtime::pool_threads(1), 1u);
            if (*n != 1) continue;
            auto self = std::this_thread::get_id();
            std::atomic<bool> elsewhere{false};
            std::atomic<uint64_t> sink{0};
            runtime::parallel_for(4000, [&](size_t i) {
                if (std::this_thread::get_id() != self) elsewhere = true;
                uint64_t x = i;
                for (int k = 0; k < 2000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
                sink.fetch_add(x, std::memory_order_relaxed);
            });
            EXPECT_FALSE(elsewhere);
        }
    }).join();
    EXPECT_GE(runtime::pool_threads(), 1u);
    EXPECT_LE(runtime::pool_threads(), runtime::kPoolThreadsMax);
}

TEST(Processors, ControlGroupQuota) {
    using test::write_text;
    struct Case {
        std::string cgroup, mountinfo;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<unsigned> limit;
    } cases[] = {
        {"0::/user.slice/app\n",
         "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "250000 100000\n"}},
         2},
        {"0::/user.slice/app\n",
         "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
         3},
        {"0::/a\n",
         "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
         1},  // less than one processor still gives one
        {"0::/a\n",
         "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         std::nullopt},
        // A container sees its own group as the mount's root.
        {"0::/docker/abc\n",
         "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4},
        {"4:cpu,cpuacct:/g\n1:name=systemd:/\n",
         "25 1 0:22 / /sys/fs/cgroup/cpu\\054cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
         {{"sys/fs/cgroup/cpu,cpuacct/g/cpu.cfs_quota_us", "600000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}},
         6},
        {"4:cpu,cpuacct:/g\n",
         "25 1 0:22 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
         {{"sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/g/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempHome t;
        write_text(t.root() / "proc/self/cgroup", c.cgroup);
        write_text(t.root() / "proc/self/mountinfo", c.mountinfo);
        for (const auto& [p, text] : c.files) write_text(t.root() / p, text);
        EXPECT_EQ(runtime::cgroup_cpu_limit(t.root()), c.limit) << c.cgroup << c.files.front().second;
    }
    test::TempHome empty;
    EXPECT_EQ(runtime::cgroup_cpu_limit(empty.root()), std::nullopt);
}
