#include "platform/runtime.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace corvesta::runtime {

namespace {

// A pool that starts a thread when work arrives and no worker is idle; idle threads end after
// a while so a quiet launcher holds few threads.
class GrowingPool {
  public:
    explicit GrowingPool(size_t cap) : cap_(cap) {}

    void post(std::function<void()> job) {
        std::unique_lock lk(m_);
        q_.push_back(std::move(job));
        // A woken worker counts as idle until it takes its job, so compare with the queue:
        // a job never waits behind another one that blocks while the pool could still grow.
        if (idle_ >= q_.size() || threads_ >= cap_) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        lk.unlock();
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            // The job stays queued for a worker that is already running (or the next one started).
            diag::error("runtime", fmt::format("поток пула не запустился: {}", e.what()));
            lk.lock();
            --threads_;
        }
    }

    void wait_idle() {
        std::unique_lock lk(m_);
        done_cv_.wait(lk, [this] { return q_.empty() && busy_ == 0; });
    }

  private:
    void work() {
        std::unique_lock lk(m_);
        for (;;) {
            if (q_.empty()) {
                ++idle_;
                bool got = cv_.wait_for(lk, std::chrono::seconds(20), [this] { return !q_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(q_.front());
            q_.pop_front();
            ++busy_;
            lk.unlock();
            job();
            job = nullptr;
            lk.lock();
            --busy_;
            if (q_.empty() && busy_ == 0) done_cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_, done_cv_;
    std::deque<std::function<void()>> q_;
    size_t cap_, threads_ = 0, idle_ = 0, busy_ = 0;
};

GrowingPool& workers() {
    static auto* p = new GrowingPool(256);  // never destroyed: detached threads outlive main
    return *p;
}

GrowingPool& blocking() {
    static auto* p = new GrowingPool(512);
    return *p;
}

}  // namespace

void spawn(std::function<void()> task, std::string_view name) {
    workers().post([task = std::move(task), name = std::string(name)] { diag::run_guarded(name, task); });
}

void spawn_blocking_raw(std::function<void()> task) {
    blocking().post([task = std::move(task)] { diag::run_guarded("blocking", task); });
}

Status start_thread(std::string_view name, std::function<void()> fn) {
    try {
        std::thread([fn = std::move(fn), name = std::string(name)] { diag::run_guarded(name, fn); }).detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t threads) {
    // Helpers that start after the caller has finished must not touch its frame: they see
    // `closed` and leave without calling fn.
    struct Shared {
        std::atomic<size_t> next{0};
        size_t n;
        const std::function<void(size_t)>* fn;
        std::mutex m;
        std::condition_variable cv;
        size_t running = 0;
        bool closed = false;
        std::exception_ptr error;
        void drain() {
            try {
                for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) (*fn)(i);
            } catch (...) {
                next.store(n);  // no further calls
                std::lock_guard lk(m);
                if (!error) error = std::current_exception();
            }
        }
    };
    auto s = std::make_shared<Shared>();
    s->n = n;
    s->fn = &fn;
    size_t helpers = std::min(n, std::max<size_t>(threads, 1)) - (n > 0 ? 1 : 0);
    for (size_t k = 0; k < helpers; ++k)
        blocking().post([s] {
            {
                std::lock_guard lk(s->m);
                if (s->closed) return;
                ++s->running;
            }
            s->drain();
            std::lock_guard lk(s->m);
            if (--s->running == 0) s->cv.notify_all();
        });
    s->drain();
    std::unique_lock lk(s->m);
    s->closed = true;
    s->cv.wait(lk, [&] { return s->running == 0; });
    if (s->error) std::rethrow_exception(s->error);
}

void wait_idle() {
    workers().wait_idle();
    blocking().wait_idle();
}

void CancelToken::cancel() const {
    {
        std::lock_guard lk(s_->m);
        s_->flag.store(true, std::memory_order_release);
    }
    s_->cv.notify_all();
}

bool CancelToken::sleep_for(Clock::duration d) const {
    std::unique_lock lk(s_->m);
    return s_->cv.wait_for(lk, d, [this] { return s_->flag.load(); });
}

struct Ticker::State {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
};

Ticker::Ticker(Clock::duration period, std::function<void()> fn) : st_(std::make_shared<State>()) {
    st_->th = std::thread([st = st_, period, fn = std::move(fn)] {
        auto next = Clock::now() + period;
        std::unique_lock lk(st->m);
        while (!st->cv.wait_until(lk, next, [&] { return st->stop; })) {
            lk.unlock();
            diag::run_guarded("ticker", fn);
            lk.lock();
            next += period;
        }
    });
}

void Ticker::stop() {
    if (!st_) return;
    {
        std::lock_guard lk(st_->m);
        st_->stop = true;
    }
    st_->cv.notify_all();
    if (st_->th.joinable()) {
        if (st_->th.get_id() == std::this_thread::get_id())
            st_->th.detach();
        else
            st_->th.join();
    }
    st_.reset();
}

Ticker::~Ticker() {
    stop();
}

}  // namespace corvesta::runtime
