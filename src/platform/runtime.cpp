/*
 * Runs work on background threads and finds out how many threads are worth having. Spawned tasks
 * go to one of two growing pools and run behind a guard that records an exception; parallel loops
 * borrow helpers from the blocking pool while the caller works along. The default thread count
 * comes from the affinity mask, cut down by the tightest CPU quota of the process's control
 * groups. Cancel tokens and tickers pair a flag with a condition variable, so a sleeping thread
 * can be woken early.
 */
#include "platform/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::runtime {

namespace fs = std::filesystem;

namespace {

// ---- control groups ----

std::optional<std::string> read_small(const fs::path& p) {
    auto text = files::read_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

// Mount points escape blanks and a few other bytes as "\ooo".
std::string unescape_octal(std::string_view s) {
    std::string out;
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

struct Mount {
    std::string root, point, fstype;
    std::vector<std::string> super_options;
};

std::vector<Mount> read_mounts(const fs::path& root) {
    std::vector<Mount> out;
    auto text = read_small(root / "proc/self/mountinfo");
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto fields = split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields before "-" varies, so the type and super options are
        // counted from the dash.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        Mount m{unescape_octal(fields[3]), unescape_octal(fields[4]), std::string(dash[1]), {}};
        for (auto o : split(dash[3], ',')) m.super_options.emplace_back(o);
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<uint64_t> to_u64(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The folder of the group inside its mount, given the group's path from /proc/self/cgroup.
fs::path group_dir(const fs::path& root, const Mount& m, std::string_view group) {
    std::string rel(group);
    // With mount root "/box" and group "/box/app", what remains is "/app" below the mount point.
    // relative_path drops the leading '/', since joining an absolute path would discard `root`.
    if (m.root != "/" && rel.starts_with(m.root)) rel = rel.substr(m.root.size());
    return root / fs::path(m.point).relative_path() / fs::path(rel).relative_path();
}

// Walks from the group up to the mount's top; the tightest quota of any level counts.
template <class ReadLevel>
std::optional<unsigned> tightest(const fs::path& top, fs::path dir, ReadLevel read_level) {
    std::optional<unsigned> best;
    auto top_len = top.lexically_normal().string().size();
    for (;;) {
        if (auto v = read_level(dir)) best = best ? std::min(*best, *v) : *v;
        fs::path up = dir.parent_path();
        // A parent whose text is shorter than that of `top` lies above the mount, and there the
        // walk ends.
        if (up == dir || up.lexically_normal().string().size() < top_len) break;
        dir = up;
    }
    return best;
}

// Rounded down, but never to zero: 250000/100000 gives 2, 50000/100000 gives 1. The upper bound
// keeps the quotient within unsigned.
unsigned whole_cpus(uint64_t quota, uint64_t period) {
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(quota / period, 1u << 20)));
}

// `cpu.max` holds quota and period: "200000 100000" means two CPUs. A level without the file sets
// no limit.
std::optional<unsigned> cgroup_v2_limit(const fs::path& root, std::string_view group,
                                        const std::vector<Mount>& mounts) {
    auto m = std::find_if(mounts.begin(), mounts.end(), [](const Mount& x) { return x.fstype == "cgroup2"; });
    if (m == mounts.end()) return std::nullopt;
    fs::path top = root / fs::path(m->point).relative_path();
    return tightest(top, group_dir(root, *m, group), [](const fs::path& dir) -> std::optional<unsigned> {
        auto t = read_small(dir / "cpu.max");
        if (!t) return std::nullopt;
        auto parts = split(text::trim(*t), ' ');
        if (parts.size() != 2) return std::nullopt;
        auto quota = to_u64(parts[0]), period = to_u64(parts[1]);
        if (!quota || !period || *period == 0) return std::nullopt;  // "max": no quota
        return whole_cpus(*quota, *period);
    });
}

std::optional<unsigned> cgroup_v1_limit(const fs::path& root, std::string_view group,
                                        const std::vector<Mount>& mounts) {
    auto m = std::find_if(mounts.begin(), mounts.end(), [](const Mount& x) {
        return x.fstype == "cgroup" &&
               std::find(x.super_options.begin(), x.super_options.end(), "cpu") != x.super_options.end();
    });
    if (m == mounts.end()) return std::nullopt;
    fs::path top = root / fs::path(m->point).relative_path();
    return tightest(top, group_dir(root, *m, group), [](const fs::path& dir) -> std::optional<unsigned> {
        auto q = read_small(dir / "cpu.cfs_quota_us");
        auto p = read_small(dir / "cpu.cfs_period_us");
        if (!q || !p) return std::nullopt;
        auto quota = to_u64(text::trim(*q)), period = to_u64(text::trim(*p));  // -1 (none) does not parse
        if (!quota || !period || *period == 0) return std::nullopt;
        return whole_cpus(*quota, *period);
    });
}

// A pool that starts a thread when work arrives and no worker is idle; idle threads end after
// a while so a quiet launcher holds few threads.
class GrowingPool {
  public:
    explicit GrowingPool(size_t cap) : cap_(cap) {}

    // The new job counts itself. With one idle worker and one job already waiting for it, the
    // queue is 2 against 1 idle, and a thread is started.
    void post(std::function<void()> job) {
        std::unique_lock lk(m_);
        q_.push_back(std::move(job));
        // A woken worker counts as idle until it takes its job, so compare with the queue:
        // a job never waits behind another one that blocks while the pool could still grow.
        if (idle_ >= q_.size() || threads_ >= cap_) {
            cv_.notify_one();
            return;
        }
        // Counted while the lock is still held, so that two posts at once cannot both pass the
        // cap.
        ++threads_;
        lk.unlock();
        if (auto started = start_detached("pool", [this] { work(); }); !started) {
            // The job stays queued for a worker that is already running (or the next one started).
            diag::error("runtime", fmt::format("поток пула не запустился: {}", started.error()));
            lk.lock();
            --threads_;
        }
    }

    // Waits until nothing is queued or running. A job of this same pool must not call it: its own
    // busy count would never drop.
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
            // Raised under the same lock as the pop, so wait_idle never finds the job in neither
            // place.
            ++busy_;
            lk.unlock();
            job();
            // The captures are destroyed outside the lock, since their destructors may post here
            // again, and before busy_ falls, so wait_idle covers them.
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
    // The handler gets a guard of its own: this function is noexcept, so an exception leaving it
    // would end the process.
    if (on_panic) diag::run_guarded(name, [&] { on_panic(message); });
}

}  // namespace

// The new thread owns its copies of name, work and handler. When the system refuses the thread,
// `fn` has already been moved away, so the caller cannot try again with it.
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

// `root` goes before each path read, so another tree than "/" can be examined. A version 2 quota
// wins over a version 1 quota.
std::optional<unsigned> cgroup_cpu_limit(const fs::path& root) {
    auto text = read_small(root / "proc/self/cgroup");
    if (!text) return std::nullopt;
    auto mounts = read_mounts(root);
    std::optional<unsigned> v2, v1;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // "<id>:<controllers>:<path>"; the path itself may hold ':'.
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string_view id(line.data(), a), controllers(line.data() + a + 1, b - a - 1);
        std::string_view group(line.data() + b + 1, line.size() - b - 1);
        // "0::/user.slice" is the version 2 form: id 0 and no controllers. "4:cpu,cpuacct:/x" is
        // version 1, looked at because its list names cpu.
        if (id == "0" && controllers.empty()) {
            v2 = cgroup_v2_limit(root, group, mounts);
        } else {
            auto list = split(controllers, ',');
            if (std::find(list.begin(), list.end(), "cpu") != list.end())
                v1 = cgroup_v1_limit(root, group, mounts);
        }
    }
    return v2 ? v2 : v1;
}

std::optional<unsigned> available_processors() {
    std::optional<unsigned> n;
    // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from
    // 1024 CPUs up to 65536.
    for (size_t size = 1024; size <= 1u << 16 && !n; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) break;
        size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            n = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
        } else if (errno != EINVAL) {
            CPU_FREE(set);
            break;
        }
        CPU_FREE(set);
    }
    if (!n || *n == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? std::optional<unsigned>(static_cast<unsigned>(online)) : std::nullopt;
    }
    if (!n) return std::nullopt;
    // The quota is read once: it takes a dozen file reads, and every pool asks.
    static const std::optional<unsigned> quota = cgroup_cpu_limit("/");
    // The mask is read anew at each call: 16 allowed CPUs with a quota of 4 give 4.
    if (quota) n = std::min(*n, *quota);
    return n;
}

// A cap of 0 counts as 1. 16 processors under a cap of 8 give 8; an unknown number gives 4, or the
// cap if lower.
size_t pool_threads(size_t cap) {
    cap = std::max<size_t>(cap, 1);
    auto n = available_processors();
    return n ? std::clamp<size_t>(*n, 1, cap) : std::min<size_t>(4, cap);
}

// Calls fn for the indexes below n from several threads at once, in no fixed order. The caller
// takes indexes itself, so the loop finishes even if no helper gets a thread. After an exception
// no further indexes are handed out, and the first one caught is thrown again here.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t threads) {
    if (threads == 0) threads = pool_threads();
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
                // fetch_add gives each index to one thread, and relaxed order is enough for that;
                // the mutex makes the helpers' writes visible to the caller.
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
    // The caller is one of the threads: n = 10 with 4 threads gives 3 helpers, and n = 0 gives 0
    // without wrapping around.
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
    // Under the lock a helper has either counted itself in `running` and is waited for, or will
    // find `closed` set. Once the wait ends, `fn` may go away.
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
        // Without the lock the flag could change between a sleeper's check and its wait, and the
        // notice would be lost.
        std::lock_guard lk(s_->m);
        s_->flag.store(true, std::memory_order_release);
    }
    s_->cv.notify_all();
}

bool CancelToken::sleep_for(Clock::duration d) const {
    std::unique_lock lk(s_->m);
    return s_->cv.wait_for(lk, d, [this] { return s_->flag.load(); });
}

// Shared by the Ticker and its thread, so a detached thread still has its mutex and flag after the
// Ticker is gone.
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
        // Answers the flag: false when the time came, true on a stop. The lock is dropped around
        // the tick so stop() can set the flag meanwhile.
        while (!st->cv.wait_until(lk, due, [&] { return st->stop; })) {
            lk.unlock();
            auto now = Clock::now();
            if (!tick()) return;
            // Up to 5 ms late the beat is kept: period 100, due 1000, woken 1002, next 1100. Woken
            // at 1040, the next is 1140, so missed beats are not made up in a burst. The tick's
            // own time counts into the period.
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
        // Replacing st_ alone would leave the old thread running with no one to stop it.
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
        // Called from inside the tick, a join would wait for itself; the detached thread leaves
        // its loop at the next check of the flag.
        if (st_->th.get_id() == std::this_thread::get_id())
            st_->th.detach();
        else
            st_->th.join();
    }
    st_.reset();
}

// The thread goes on until the tick answers false; this object can no longer stop it.
void Ticker::detach() {
    if (!st_) return;
    if (st_->th.joinable()) st_->th.detach();
    st_.reset();
}

Ticker::~Ticker() {
    stop();
}

}  // namespace corvesta::runtime
