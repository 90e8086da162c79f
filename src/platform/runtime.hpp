// The process-wide task runtime: worker pool, blocking pool, timers, cancellation; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "platform/result.hpp"

namespace corvesta::runtime {

using Clock = std::chrono::steady_clock;

// What a thread's work does when it failed fatally: it gets the panic's message, after the
// "[panic]" record is written, so the work can answer its failure (a task its error, a game
// monitor the run's end).
using PanicHandler = std::function<void(const std::string& message)>;

// The one way the launcher starts a thread. An exception that escapes fn is written as a panic
// record at `name` and ends this thread only; then on_panic runs (guarded the same way). The
// thread carries the name (its first 15 bytes). Answers the system's reason when no thread can
// be started.
Result<std::thread> start_thread(std::string_view name, std::function<void()> fn, PanicHandler on_panic = {});

// The same for a thread nobody joins.
Status start_detached(std::string_view name, std::function<void()> fn, PanicHandler on_panic = {});

// Runs a task on the worker pool. The pool grows while every worker is busy, so a task that
// waits for another task never starves it. An escaping exception is a panic of the task, handled
// as on a thread of its own.
void spawn(std::function<void()> task, std::string_view name = "task", PanicHandler on_panic = {});

// Runs blocking work (file moves, hashing, child processes) on the blocking pool.
template <class F>
auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>>;

void spawn_blocking_raw(std::function<void()> task);

// Waits for blocking work; an exception it threw becomes an error: `failure` with the
// exception's text in place of "{}".
template <class T>
Result<T> await_blocking(std::future<T> f, std::string_view failure = "{}");

// The whole-processor quota of the process's control group (v2 cpu.max or v1 cfs quota), looked
// up under root ("/" for the process itself); none when unlimited or unknown.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root);
// Processors this process may use now: its affinity mask (fewer than the machine's under taskset
// or a container's cpuset), narrowed by its control group's quota; none when unknown.
std::optional<unsigned> available_processors();

// The most threads a pool of the launcher's own work takes: past that, more threads only share
// the same processors.
inline constexpr size_t kPoolThreadsMax = 8;
// How many threads a pool of processor-bound or system-call work takes: the processors this
// process may use, at most `cap`; 4 (within `cap`) when they cannot be told. Every pool of the
// launcher is sized here, so none runs more threads than it has processors.
size_t pool_threads(size_t cap = kPoolThreadsMax);

// Calls fn(i) for every i below n, on the calling thread and up to threads - 1 helpers from the
// blocking pool, and returns when every call has returned. For many small independent pieces of
// blocking work (a system call per file). `threads` 0 takes pool_threads(). The first exception
// from fn stops further calls and is thrown here.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t threads = 0);

// A cancel flag that sleeping waiters notice at once.
class CancelToken {
  public:
    CancelToken() : s_(std::make_shared<Shared>()) {}
    void cancel() const;
    bool cancelled() const { return s_->flag.load(std::memory_order_acquire); }
    // Sleeps for d; answers true when cancelled before or during the wait.
    bool sleep_for(Clock::duration d) const;

  private:
    struct Shared {
        std::atomic<bool> flag{false};
        std::mutex m;
        std::condition_variable cv;
    };
    std::shared_ptr<Shared> s_;
};

// Calls a tick on its own thread every period until the tick answers false or the handle is
// stopped or dropped. A tick taken more than 5 ms late moves the schedule to a period after it:
// missed ticks are not caught up. A tick that throws is a panic of the ticker and ends it.
class Ticker {
  public:
    enum class First { AfterPeriod, AtOnce };

    Ticker() = default;
    // Answers the reason when its thread cannot be started (also recorded as an error).
    static Result<Ticker> start(std::string_view name, Clock::duration period, std::function<bool()> tick,
                                First first = First::AfterPeriod);
    Ticker(Ticker&&) = default;
    Ticker& operator=(Ticker&& o) noexcept;
    ~Ticker();
    // Stops the ticker and waits for a tick that runs; from inside a tick it only stops.
    void stop();
    // Lets the ticker run on its own until a tick answers false.
    void detach();

  private:
    struct State;
    std::shared_ptr<State> st_;
};

// Waits for all pools to drain; used by the command shell at end of input.
void wait_idle();

}  // namespace corvesta::runtime

namespace corvesta::runtime {

template <class F>
auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    spawn_blocking_raw([task] { (*task)(); });
    return fut;
}

template <class T>
Result<T> await_blocking(std::future<T> f, std::string_view failure) {
    try {
        if constexpr (std::is_void_v<T>) {
            f.get();
            return {};
        } else {
            return f.get();
        }
    } catch (const std::exception& e) {
        return fail(fmt::format(fmt::runtime(failure), e.what()));
    } catch (...) {
        return fail(fmt::format(fmt::runtime(failure), "неизвестная ошибка"));
    }
}

}  // namespace corvesta::runtime
