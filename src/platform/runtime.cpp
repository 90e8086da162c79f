#include "platform/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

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
        if (auto started = start_detached("pool", [this] { work(); }); !started) {
            // The job stays queued for a worker that is already running (or the next one started).
            diag::error("runtime", fmt::format("поток пула не запустился: {}", started.error()));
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

// Guarded work: the work, and on a panic its record and the work's own answer to it.
void run_work(const std::string& name, const std::function<void()>& fn,
              const PanicHandler& on_panic) noexcept {
    std::string message;
    try {
        fn();
        return;
    } catch (...) {
        message = diag::exception_message(std::current_exception());
    }
    diag::record(diag::Level::Panic, name, message);
    if (on_panic) diag::run_guarded(name, [&] { on_panic(message); });
}

}  // namespace

Result<std::thread> start_thread(std::string_view name, std::function<void()> fn, PanicHandler on_panic) {
    try {
        return std::thread([name = std::string(name), fn = std::move(fn), on_panic = std::move(on_panic)] {
            // The system keeps 15 bytes of a thread's name: enough to tell threads apart in a debugger.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            run_work(name, fn, on_panic);
        });
    } catch (const std::system_error& e) {
        return fail(os_error_text(e.code()));
    }
}

Status start_detached(std::string_view name, std::function<void()> fn, PanicHandler on_panic) {
    auto th = CV_TRY(start_thread(name, std::move(fn), std::move(on_panic)));
    th.detach();
    return {};
}

void spawn(std::function<void()> task, std::string_view name, PanicHandler on_panic) {
    workers().post([task = std::move(task), name = std::string(name), on_panic = std::move(on_panic)] {
        run_work(name, task, on_panic);
    });
}

void spawn_blocking_raw(std::function<void()> task) {
    blocking().post([task = std::move(task)] { run_work("blocking", task, {}); });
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

Result<Ticker> Ticker::start(std::string_view name, Clock::duration period, std::function<bool()> tick,
                             First first) {
    using namespace std::chrono_literals;
    Ticker t;
    t.st_ = std::make_shared<State>();
    auto th = start_thread(name, [st = t.st_, period, tick = std::move(tick), first] {
        auto due = Clock::now() + (first == First::AtOnce ? Clock::duration::zero() : period);
        std::unique_lock lk(st->m);
        while (!st->cv.wait_until(lk, due, [&] { return st->stop; })) {
            lk.unlock();
            auto now = Clock::now();
            if (!tick()) return;
            due = now - due > 5ms ? now + period : due + period;
            lk.lock();
        }
    });
    if (!th) {
        diag::error("runtime", fmt::format("поток {} не запустился: {}", name, th.error()));
        return fail(th.error());
    }
    t.st_->th = std::move(*th);
    return t;
}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
    if (this != &o) {
        stop();
        st_ = std::move(o.st_);
    }
    return *this;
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

void Ticker::detach() {
    if (!st_) return;
    if (st_->th.joinable()) st_->th.detach();
    st_.reset();
}

Ticker::~Ticker() {
    stop();
}

}  // namespace corvesta::runtime
