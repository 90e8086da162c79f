#include "commands/install/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/build_files.hpp"
#include "commands/install/cdn_rules.hpp"
#include "commands/install/download_worker.hpp"
#include "commands/install/progress.hpp"
#include "commands/install/text_rules.hpp"
#include "commands/launch/java_runtime.hpp"
#include "commands/launch/platform_support.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::install {


std::vector<FileEntry> unique_platform_entries(const std::vector<FileEntry>& entries, std::string_view key) {
    std::vector<FileEntry> out;
    std::unordered_set<std::string> seen;
    seen.reserve(entries.size());
    for (const auto& e : entries) {
        if (entry_skipped_for_platform(e, key)) continue;
        if (!seen.insert(ascii_lower(e.sha256_hex)).second) continue;
        out.push_back(clone_file_entry(e));
    }
    return out;
}

namespace {

// Whether the blob of `e` is in the cache open at `dir` (checked by hash or by size, as the
// entry's path asks); a blob found is made young again, so the sweep cannot take it before
// placement.
bool blob_is_cached(int dir, const fs::path& cache, const FileEntry& e) {
    const std::string& h = e.sha256_hex;
    std::string name = blob_name(h);
    if (name.empty()) return false;
    bool by_hash =
        is_hash_verified_path(e.path) || e.seed == true || (!e.seed && is_player_owned_file(e.path));
    bool cached;
    if (by_hash) {
        auto digest = sha256_file_hex(cache / name);
        cached = digest && text::ascii_iequal(*digest, h);
    } else {
        struct stat s {};
        cached = ::fstatat(dir, name.c_str(), &s, 0) == 0 && (e.size_bytes < 0 || e.size_bytes == s.st_size);
    }
    if (cached) ::utimensat(dir, name.c_str(), nullptr, 0);
    return cached;
}

}  // namespace

std::vector<FileEntry> plan_downloads(AppState& st, const std::vector<FileEntry>& entries) {
    auto cache = blob_cache_dir(st);
    int dir = cache ? ::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    // No cache folder yet: every blob is missing.
    std::vector<char> cached(entries.size(), 0);
    if (dir >= 0) {
        // One or two system calls per blob (or a hash): side by side, the plan keeps manifest order.
        runtime::parallel_for(entries.size(),
                              [&](size_t i) { cached[i] = blob_is_cached(dir, *cache, entries[i]); });
        ::close(dir);
    }
    std::vector<FileEntry> plan;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!cached[i]) plan.push_back(clone_file_entry(entries[i]));
    return plan;
}

void sort_entries_by_size(std::vector<FileEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
        return std::max<int64_t>(a.size_bytes, 0) > std::max<int64_t>(b.size_bytes, 0);
    });
}

std::vector<std::string> mirror_bases(const std::vector<std::string>& blob_mirrors) {
    auto strip = [](std::string s) {
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    std::string first = cdn_first_origin();
    std::vector<std::string> candidates{cdn_second_origin()};
    for (const auto& m : blob_mirrors)
        if (strip(m) != first) candidates.push_back(m);
    candidates.push_back(cdn_provider_origin());
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        std::string s = strip(std::string(trim_ws(c)));
        if (s.size() < 7 || !(s.starts_with("http://") || s.starts_with("https://"))) continue;
        if (!seen.insert(ascii_lower(s)).second) continue;
        kept.push_back(std::move(s));
    }
    return kept;
}

namespace {

// A counting semaphore whose grants are callbacks, served first come, first served.
class Pool {
  public:
    explicit Pool(size_t permits) : free_(permits) {}

    void acquire(std::function<void()> granted) {
        {
            std::lock_guard lk(m_);
            if (free_ == 0) {
                waiting_.push_back(std::move(granted));
                return;
            }
            --free_;
        }
        granted();
    }
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lk(m_);
            if (waiting_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next();
    }
    void add(size_t k) {
        std::vector<std::function<void()>> grant;
        {
            std::lock_guard lk(m_);
            free_ += k;
            while (free_ > 0 && !waiting_.empty()) {
                --free_;
                grant.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        for (auto& g : grant) g();
    }
    // Takes k free permits out for good; false (and nothing taken) when fewer are free.
    bool take_out(size_t k) {
        std::lock_guard lk(m_);
        if (free_ < k) return false;
        free_ -= k;
        return true;
    }
    // The callbacks still waiting, dropped from the pool.
    std::deque<std::function<void()>> drain() {
        std::lock_guard lk(m_);
        return std::exchange(waiting_, {});
    }

  private:
    std::mutex m_;
    size_t free_;
    std::deque<std::function<void()>> waiting_;
};

// What the stage's thread waits on.
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    size_t outstanding = 0;
    std::optional<LaunchError> first_failure;
    bool degraded = false;
};

struct StageRun {
    std::shared_ptr<DownloadRun> run;
    Pool big{kBigPoolPermits};
    Pool small{kSmallPoolStart};
    SharedCounter files_done;
    Collector c;
    std::atomic<bool> tuner_stop{false};
    size_t small_permits = kSmallPoolStart;
    uint64_t tuner_last = 0;
};

struct BlobTask {
    std::string hash, address;
    int64_t size = 0;
    bool optional = false;
    Pool* pool = nullptr;
    size_t lane = 0;
    LaunchExpected<fs::path> destination;
};

void report(StageRun& s, LaunchExpected<bool> r) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(s.c.m);
        if (r) {
            s.c.degraded = s.c.degraded || *r;
        } else if (!s.c.first_failure && !s.run->aborted.load()) {
            // The first failure ends the stage: whatever still waits or runs is given up.
            s.c.first_failure = r.error();
            s.run->aborted.store(true);
        }
        --s.c.outstanding;
    }
    if (s.run->aborted.load()) {
        for (Pool* p : {&s.big, &s.small})
            for (auto& d : p->drain()) {
                (void)d;
                std::lock_guard lk(s.c.m);
                --s.c.outstanding;
            }
    }
    s.c.cv.notify_all();
}

void run_task(std::shared_ptr<StageRun> s, std::shared_ptr<BlobTask> t) {
    auto end = [s, t](LaunchExpected<bool> r) {
        t->pool->release();
        report(*s, std::move(r));
    };
    if (s->run->aborted.load() || s->run->cancel.cancelled())
        return end(launch_fail(LaunchError::cancelled()));
    if (!t->destination) return end(launch_fail(t->destination.error()));
    BlobDownload d;
    d.address = t->address;
    d.destination = *t->destination;
    d.expected_hash = t->hash;
    d.size = static_cast<uint64_t>(std::max<int64_t>(t->size, 0));
    d.size_declared = t->size >= 0;
    d.lane = t->lane;
    d.done = [s, t, end](LaunchStatus r) {
        if (r) {
            s->files_done->fetch_add(1);
            return end(false);
        }
        if (r.error().is_cancelled() || !t->optional) return end(launch_fail(r.error()));
        eprintln(fmt::format(
            "[launch_v2] движок меню недоступен — игра продолжит запуск с обычным интерфейсом: {}",
            r.error().display()));
        s->files_done->fetch_add(1);
        end(true);
    };
    download_file(s->run, std::move(d));
}

void start_task(const std::shared_ptr<StageRun>& s, std::shared_ptr<BlobTask> t) {
    t->pool->acquire([s, t] { s->run->loop->post(t->lane, [s, t] { run_task(s, t); }); });
}

// Every 2 s: more small-file permits while no download anywhere needed a retry, fewer while
// retries happen.
void tune_small_pool(std::shared_ptr<StageRun> s) {
    if (s->tuner_stop.load()) return;
    uint64_t c = s->run->st->get<DownloadCounters>().download_failure_counter.load();
    if (c != s->tuner_last) {
        s->tuner_last = c;
        if (s->small_permits > kSmallPoolStart) {
            size_t k = std::min<size_t>(s->small_permits - kSmallPoolStart, 8);
            if (s->small.take_out(k)) s->small_permits -= k;
        }
        eprintln(fmt::format("[launch_v2] закачки срывались — пул мелочи держим на ~{}", s->small_permits));
    } else if (s->small_permits <= kSmallPoolMax - 1) {
        size_t k = std::min<size_t>(kSmallPoolMax - s->small_permits, 8);
        s->small.add(k);
        s->small_permits += k;
        eprintln(fmt::format("[launch_v2] пул мелочи разогнан до {}", s->small_permits));
    }
    s->run->loop->post_after(0, std::chrono::seconds(2), [s] { tune_small_pool(s); });
}

size_t lane_count() {
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw / 2, 1, 4);
}

}  // namespace

LaunchExpected<bool> download_build_files(CommandContext& ctx, const CancelScope& cancel,
                                                  const BuildRuntime& runtime, const Manifest& manifest) {
    AppState& st = ctx.state;
    // 1. Progress: a run of our own unless one is active.
    ProgressRun own_progress;
    if (!progress_run_active(st)) {
        own_progress = progress_begin(st, ctx.events);
        progress_stage(st, "mods", 8, 62);
    }
    // 2. Sweep (its outcome is ignored).
    if (auto cache = blob_cache_dir(st)) {
        auto now = std::chrono::system_clock::now();
        auto swept = runtime::spawn_blocking([dir = *cache, now] { sweep_blob_cache(dir, now); });
        try {
            swept.get();
        } catch (...) {
        }
    }
    // 3-4. Platform.
    auto key_r = launch::check_platform_support(launch::platform_key(), runtime.java_major);
    if (!key_r) return launch_fail(key_r.error());
    const std::string key = *key_r;
    eprintln(
        fmt::format("[launch_v2] download: {} файлов в манифесте, платформа={}", manifest.files.size(), key));
    // 5. Needed hashes.
    std::unordered_set<std::string> needed;
    needed.reserve(manifest.files.size());
    for (const auto& e : manifest.files)
        if (!entry_skipped_for_platform(e, key) && !is_reserved_component(e))
            needed.insert(ascii_lower(e.sha256_hex));
    // 6-7. Candidates and plan.
    std::vector<FileEntry> candidates = unique_platform_entries(manifest.files, key);
    std::vector<FileEntry> plan;
    try {
        plan = runtime::spawn_blocking([&st, &candidates] { return plan_downloads(st, candidates); }).get();
    } catch (const std::exception& e) {
        return launch_fail(LaunchError::spawn(fmt::format("cas-partition join: {}", e.what())));
    }
    // 8. Edges.
    auto edges = std::make_shared<EdgeState>();
    edges->mirror_bases = mirror_bases(manifest.blob_mirrors);
    // 9. Pools' lists.
    std::vector<FileEntry> big, small;
    for (auto& e : plan) (e.size_bytes > kSmallFileMax ? big : small).push_back(std::move(e));
    sort_entries_by_size(big);
    // 10. The Java runtime archive.
    std::optional<JreEntry> jre;
    enum class JreState { Absent, Unpacked, Needed } jre_state = JreState::Absent;
    if (auto it = runtime.jre_bundle.per_os.find(key); it != runtime.jre_bundle.per_os.end()) {
        auto jre_dir = jre_cache_dir(st);
        bool hex_name = !it->second.sha256_hex.empty() &&
                        std::all_of(it->second.sha256_hex.begin(), it->second.sha256_hex.end(),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        // A damaged runtime (its java gone) needs the archive again to be unpacked anew.
        if (jre_dir && hex_name && path_exists(*jre_dir / it->second.sha256_hex) &&
            launch::bundled_runtime_ready(*jre_dir / it->second.sha256_hex, it->second.top_dir)) {
            jre_state = JreState::Unpacked;
        } else {
            jre_state = JreState::Needed;
            jre = it->second;
        }
    }
    // 11. Totals.
    int64_t total_bytes = 0;
    for (const auto* list : {&big, &small})
        for (const auto& e : *list) total_bytes += std::max<int64_t>(e.size_bytes, 0);
    if (jre) total_bytes += std::max<int64_t>(jre->size_bytes, 0);
    total_bytes = std::max<int64_t>(total_bytes, 0);
    int64_t total_files = static_cast<int64_t>(big.size() + small.size()) + (jre ? 1 : 0);
    eprintln(fmt::format("[launch_v2] download: к загрузке {} крупных и {} мелких файлов", big.size(),
                         small.size()));
    // 12. Counters.
    progress_start_downloads(st, total_bytes, total_files);
    auto counters = progress_counters(st);
    SharedCounter bytes_done = counters ? counters->bytes_done : std::make_shared<std::atomic<uint64_t>>(0);
    SharedCounter files_done = counters ? counters->files_done : std::make_shared<std::atomic<uint64_t>>(0);
    if (jre)
        eprintln(
            fmt::format("[launch_v2] download: JRE для {}: {} (sha {})", key, jre->url, jre->sha256_hex));
    else if (jre_state == JreState::Absent)
        eprintln(fmt::format("[launch_v2] download: JRE bundle для платформы {} в runtime отсутствует", key));
    else
        eprintln("[launch_v2] download: JRE уже распакована — архив не качаем");
    // Everything is cached: no network threads to start.
    if (total_files == 0) {
        progress_finish_downloads(st);
        return false;
    }
    // 13. Network threads, pools, tuner.
    http::MultiLoop loop(client_options(ClientKind::Launch), lane_count());
    auto stage = std::make_shared<StageRun>();
    stage->run = std::make_shared<DownloadRun>();
    stage->run->st = &st;
    stage->run->loop = &loop;
    stage->run->edges = edges.get();
    stage->run->bytes_done = bytes_done;
    stage->run->cancel = cancel;
    stage->run->backend_origin = backend_base_url();
    stage->files_done = files_done;
    stage->tuner_last = st.get<DownloadCounters>().download_failure_counter.load();
    loop.post_after(0, std::chrono::seconds(2), [stage] { tune_small_pool(stage); });

    auto cache = blob_cache_dir(st);
    auto destination_of = [&](const std::string& hash) -> LaunchExpected<fs::path> {
        if (!cache) return launch_fail(LaunchError::io(cache.error()));
        return blob_path_in(*cache, hash);
    };
    std::vector<std::shared_ptr<BlobTask>> tasks;
    size_t next_lane = 0;
    auto add_task = [&](const std::string& hash, const std::string& address, int64_t size, bool optional,
                        Pool* pool) {
        auto t = std::make_shared<BlobTask>(
            BlobTask{hash, address, size, optional, pool, next_lane++ % loop.lanes(), destination_of(hash)});
        tasks.push_back(std::move(t));
    };
    // 14. The archive first in the big pool.
    if (jre) add_task(jre->sha256_hex, jre->url, jre->size_bytes, false, &stage->big);
    // 15. Big files, then small ones; the pools decide how many run.
    auto optional_entry = [&](const FileEntry& e) {
        return is_reserved_component(e) && !needed.count(ascii_lower(e.sha256_hex));
    };
    for (const auto& e : big) add_task(e.sha256_hex, e.url, e.size_bytes, optional_entry(e), &stage->big);
    for (const auto& e : small) add_task(e.sha256_hex, e.url, e.size_bytes, optional_entry(e), &stage->small);
    stage->c.outstanding = tasks.size();
    for (auto& t : tasks) start_task(stage, t);
    // 16. Collect until every task has ended.
    {
        std::unique_lock lk(stage->c.m);
        stage->c.cv.wait(lk, [&] { return stage->c.outstanding == 0; });
    }
    // 18. The tuner stops; the network threads end with `loop`.
    stage->tuner_stop.store(true);
    if (stage->c.first_failure) return launch_fail(*stage->c.first_failure);
    // 17.
    progress_finish_downloads(st);
    return stage->c.degraded;
}

namespace {

Result<json> download_build_v2(const Args& a, CommandContext& ctx) {
    BuildRuntime runtime = CV_TRY(a.record("runtime", build_runtime_from_json));
    Manifest manifest = CV_TRY(a.record("manifest", manifest_from_json));
    // A download of its own: a cancel issued before it began does not reach it.
    auto cancel = CancelScope::own(ctx.state.get<LaunchCancelState>());
    auto r = download_build_files(ctx, cancel, runtime, manifest);
    if (!r) return fail(launch_error_message(r.error()));
    return nullptr;
}

}  // namespace

}  // namespace corvesta::install

CV_COMMAND_FAMILY(download) {
    t.add("download_build_v2", corvesta::CommandMode::Task, corvesta::install::download_build_v2);
}
