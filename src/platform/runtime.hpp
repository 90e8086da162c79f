// The process-wide task runtime: worker pool, blocking pool, timers, cancellation; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "platform/result.hpp"

namespace corvesta::runtime {

using Clock = std::chrono::steady_clock;

// Runs a task on the worker pool. The pool grows while every worker is busy, so a task that
// waits for another task never starves it. Exceptions are reported as panics.
void spawn(std::function<void()> task, std::string_view name = "task");

// Runs blocking work (file moves, hashing, child processes) on the blocking pool.
template <class F>
auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>>;

void spawn_blocking_raw(std::function<void()> task);

// Runs fn on a thread of its own, apart from the pools, for a loop that lives long and waits
// on its own sockets. Exceptions are reported as panics. The error is the system's text when
// no thread could be started.
Status start_thread(std::string_view name, std::function<void()> fn);

// Waits for blocking work; an exception it threw becomes an error: `failure` with the
// exception's text in place of "{}".
template <class T>
Result<T> await_blocking(std::future<T> f, std::string_view failure);

// Calls fn(i) for every i below n, on the calling thread and up to threads - 1 helpers from the
// blocking pool, and returns when every call has returned. For many small independent pieces of
// blocking work (a system call per file). The first exception from fn stops further calls and is
// thrown here.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t threads = 8);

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

// Runs fn every period on its own thread until the handle is stopped or dropped.
class Ticker {
  public:
    Ticker() = default;
    Ticker(Clock::duration period, std::function<void()> fn);
    Ticker(Ticker&&) = default;
    Ticker& operator=(Ticker&&) = default;
    ~Ticker();
    void stop();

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
        return f.get();
    } catch (const std::exception& e) {
        return fail(fmt::format(fmt::runtime(failure), e.what()));
    } catch (...) {
        return fail(fmt::format(fmt::runtime(failure), "неизвестная ошибка"));
    }
}

}  // namespace corvesta::runtime
