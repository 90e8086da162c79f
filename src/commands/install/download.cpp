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
#include "commands/install/download_worker.hpp"
#include "commands/install/entry_checks.hpp"
#include "commands/install/progress.hpp"
#include "commands/install/runtime_folder.hpp"
#include "commands/install/state_records.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launcher_log.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

std::vector<const FileEntry*> unique_blob_entries(const std::vector<FileEntry>& entries) {
    std::vector<const FileEntry*> out;
    std::unordered_set<std::string_view, text::AsciiCaselessHash, text::AsciiCaselessEqual> seen;
    seen.reserve(entries.size());
    for (const auto& e : entries)
        if (seen.insert(e.sha256_hex).second) out.push_back(&e);
    return out;
}

namespace {

// Whether the blob `name` of `e` is in the cache (checked by hash or by size, as the entry's path
// asks); a blob found is made young again, so the sweep cannot take it before placement. A blob
// hashed here, or checked earlier by this process, keeps its check record across that time
// change, so placement trusts it without hashing it again. Nothing is looked at, touched or
// hashed through a link planted as the fan-out folder.
bool blob_is_cached(AppState& st, BlobFolders& cache, const FileEntry& e, const std::string& name,
                    const std::string& key, bool by_hash, const SweptFile* seen) {
    if (seen) {
        bool cached = e.size_bytes < 0 || e.size_bytes == seen->size;
        if (cached) refresh_blob_time(st, cache.fan(name), BlobFolders::rest(name), key, seen);
        return cached;
    }
    int fan = cache.fan(name);
    if (fan < 0) return false;
    const char* rest = BlobFolders::rest(name);
    if (by_hash) {
        auto fd = files::HeldFile::open_at(fan, rest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (!fd) return false;
        bool cached = verify_open_blob(st, fd->fd(), key, e.sha256_hex);
        if (cached) refresh_blob_time(st, fan, rest, key);
        return cached;
    }
    struct stat s {};
    bool cached = ::fstatat(fan, rest, &s, 0) == 0 && (e.size_bytes < 0 || e.size_bytes == s.st_size);
    if (cached) refresh_blob_time(st, fan, rest, key);
    return cached;
}

}  // namespace

namespace {

bool checked_by_hash(const FileEntry& e) {
    return is_hash_verified_path(e.path) || e.seed == true || (!e.seed && is_player_owned_file(e.path));
}

}  // namespace

std::vector<const FileEntry*> plan_downloads(AppState& st, const std::vector<const FileEntry*>& entries,
                                             const SweptFiles* swept) {
    auto cache = blob_cache_dir(st);
    std::vector<char> cached(entries.size(), 0);
    // No cache folder yet: every blob is missing.
    if (cache) {
        BlobFolders folders(*cache);
        std::vector<const SweptFile*> seen(entries.size(), nullptr);
        std::vector<size_t> look;  // the entries that need a system call or a hash
        std::vector<std::string> young;
        std::string name;  // one buffer for every lookup: a warm cache is thousands of them
        for (size_t i = 0; i < entries.size(); ++i) {
            const FileEntry& e = *entries[i];
            if (!blob_name_into(name, e.sha256_hex)) continue;
            // The sweep saw its files through real folders only.
            if (swept && !checked_by_hash(e))
                if (auto it = swept->find(name); it != swept->end()) seen[i] = &it->second;
            if (seen[i] && blob_is_young(*seen[i])) {
                cached[i] = e.size_bytes < 0 || e.size_bytes == seen[i]->size;
                if (cached[i]) young.push_back(folders.key(name));
                continue;
            }
            look.push_back(i);
        }
        // A blob the sweep saw used lately needs no time change: recorded at once, not one by one.
        note_blobs_refreshed(st, std::move(young));
        // One or two system calls per blob (or a hash): side by side, the plan keeps manifest order.
        runtime::parallel_for(look.size(), [&](size_t k) {
            size_t i = look[k];
            const FileEntry& e = *entries[i];
            std::string blob = blob_name(e.sha256_hex);
            cached[i] = blob_is_cached(st, folders, e, blob, folders.key(blob), checked_by_hash(e), seen[i]);
        });
    }
    std::vector<const FileEntry*> plan;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!cached[i]) plan.push_back(entries[i]);
    return plan;
}

std::vector<FileEntry> plan_downloads(AppState& st, const std::vector<FileEntry>& entries) {
    std::vector<const FileEntry*> all;
    all.reserve(entries.size());
    for (const auto& e : entries) all.push_back(&e);
    std::vector<FileEntry> plan;
    for (const FileEntry* e : plan_downloads(st, all, nullptr)) plan.push_back(clone_file_entry(*e));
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
    // Edge 0 already serves an immutable address from the origin tried first; the bases go on
    // with the other origin, so no edge repeats it.
    std::vector<std::string> origins = cdn::mirror_origins();
    const std::string& edge0 = origins.front();
    std::vector<std::string> candidates(origins.begin() + 1, origins.end());
    for (const auto& m : blob_mirrors)
        if (strip(m) != edge0) candidates.push_back(m);
    candidates.push_back("https://" + cdn::provider_host());
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        std::string s = strip(std::string(text::trim_white_space(c)));
        if (s.size() < 7 || !(s.starts_with("http://") || s.starts_with("https://"))) continue;
        if (!seen.insert(text::ascii_lower(s)).second) continue;
        kept.push_back(std::move(s));
    }
    return kept;
}

namespace {

// A counting semaphore whose grants are callbacks, served first come, first served. A grant hears
// the lane that handed its permit over, when a task ending there did.
class Pool {
  public:
    using Grant = std::function<void(std::optional<size_t> lane)>;
    explicit Pool(size_t permits) : free_(permits) {}

    void acquire(Grant granted) {
        {
            std::lock_guard lk(m_);
            if (free_ == 0) {
                waiting_.push_back(std::move(granted));
                return;
            }
            --free_;
        }
        granted(std::nullopt);
    }
    void release(std::optional<size_t> lane) {
        Grant next;
        {
            std::lock_guard lk(m_);
            if (waiting_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next(lane);
    }
    void add(size_t k) {
        std::vector<Grant> grant;
        {
            std::lock_guard lk(m_);
            free_ += k;
            while (free_ > 0 && !waiting_.empty()) {
                --free_;
                grant.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        for (auto& g : grant) g(std::nullopt);
    }
    // Takes k free permits out for good; false (and nothing taken) when fewer are free.
    bool take_out(size_t k) {
        std::lock_guard lk(m_);
        if (free_ < k) return false;
        free_ -= k;
        return true;
    }
    // The callbacks still waiting, dropped from the pool.
    std::deque<Grant> drain() {
        std::lock_guard lk(m_);
        return std::exchange(waiting_, {});
    }

  private:
    std::mutex m_;
    size_t free_;
    std::deque<Grant> waiting_;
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
    bool planned = false;  // the plan found its blob missing or wrong (not the Java archive)
    Pool* pool = nullptr;
    size_t lane = 0;
    LaunchExpected<fs::path> destination;
};

void report(StageRun& s, LaunchExpected<bool> r) {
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
    // The stage waits for the last task only: waking it for every file cost two calls each.
    bool last = false;
    {
        std::lock_guard lk(s.c.m);
        last = s.c.outstanding == 0;
    }
    if (last) s.c.cv.notify_all();
}

void run_task(std::shared_ptr<StageRun> s, std::shared_ptr<BlobTask> t) {
    auto end = [s, t](LaunchExpected<bool> r) {
        t->pool->release(s->run->loop->lane_here());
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
    d.planned = t->planned;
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
    // A permit handed over by a task ending on a lane starts the next task on that lane, which
    // needs no wake-up: a cold install would wake another lane for most of its files.
    t->pool->acquire([s, t](std::optional<size_t> here) {
        if (here) t->lane = *here;
        s->run->loop->post(t->lane, [s, t] { run_task(s, t); });
    });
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

// A lane waits on the network about as long as it hashes and writes: two lanes a processor, at
// most 4. One lane on 2 processors took 1.5 times as long as 2 and 1.75 times as long as 4.
size_t lane_count() {
    return std::clamp<size_t>(2 * runtime::pool_threads(), 2, 4);
}

enum class JreState { Absent, Unpacked, Needed };

// What the stage fetches: the two pools' lists and the Java runtime archive when it is needed.
struct DownloadPlan {
    std::vector<FileEntry> big, small;
    std::optional<JreEntry> jre;
    JreState jre_state = JreState::Absent;
    // The hashes this platform needs, gathered only when a reserved component is to be fetched.
    std::unordered_set<std::string_view, text::AsciiCaselessHash, text::AsciiCaselessEqual> needed;

    // The checked sum of what is fetched; none when it passes the build's limit.
    std::optional<int64_t> total_bytes() const {
        std::optional<int64_t> total = 0;
        for (const auto* list : {&big, &small})
            for (const auto& e : *list)
                if (total) total = add_size(*total, e.size_bytes);
        if (jre && total)
            total = jre->size_bytes <= kMaxEntryBytes ? add_size(*total, jre->size_bytes) : std::nullopt;
        return total;
    }
    int64_t total_files() const { return static_cast<int64_t>(big.size() + small.size()) + (jre ? 1 : 0); }
    // A reserved component no platform entry needs may fail without failing the stage.
    bool optional_entry(const FileEntry& e) const {
        return is_reserved_component(e) && !needed.contains(e.sha256_hex);
    }
};

// The sweep's outcome is ignored: a cache it cannot tidy is still usable. Started here, it answers
// what it kept when awaited; the manifest's checks run meanwhile.
class QuietSweep {
  public:
    explicit QuietSweep(AppState& st) {
        auto cache = blob_cache_dir(st);
        if (!cache) return;
        auto now = std::chrono::system_clock::now();
        swept_ = runtime::spawn_blocking([dir = *cache, now] {
            SweptFiles kept;
            sweep_blob_cache(dir, now, &kept);
            return kept;
        });
    }
    QuietSweep(const QuietSweep&) = delete;
    QuietSweep& operator=(const QuietSweep&) = delete;
    // The sweep never outlives the stage, whichever way the stage ends.
    ~QuietSweep() { kept(); }

    SweptFiles kept() {
        if (!swept_.valid()) return {};
        auto kept = runtime::await_blocking(std::move(swept_));
        return kept ? std::move(*kept) : SweptFiles{};
    }

  private:
    std::future<SweptFiles> swept_;
};

void gather_needed(DownloadPlan& plan, const std::vector<FileEntry>& files) {
    plan.needed.reserve(files.size());
    for (const auto& e : files)
        if (!is_reserved_component(e)) plan.needed.insert(e.sha256_hex);
}

// The archive is needed unless its unpacked folder is already in the Java runtime cache.
void plan_jre(AppState& st, const BuildRuntime& runtime, const std::string& key, DownloadPlan& plan) {
    auto it = runtime.jre_bundle.per_os.find(key);
    if (it == runtime.jre_bundle.per_os.end()) return;
    auto jre_dir = jre_cache_dir(st);
    bool hex_name = !it->second.sha256_hex.empty() &&
                    std::all_of(it->second.sha256_hex.begin(), it->second.sha256_hex.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // A damaged runtime (its java gone) needs the archive again to be unpacked anew.
    if (jre_dir && hex_name && path_exists(*jre_dir / it->second.sha256_hex) &&
        bundled_runtime_ready(*jre_dir / it->second.sha256_hex, it->second.top_dir)) {
        plan.jre_state = JreState::Unpacked;
    } else {
        plan.jre_state = JreState::Needed;
        plan.jre = it->second;
    }
}

// The entries still missing from the cache, split into the pools' lists, and the archive.
LaunchExpected<DownloadPlan> plan_stage(AppState& st, const CheckedBuild& build, const SweptFiles& swept) {
    DownloadPlan plan;
    std::vector<const FileEntry*> candidates = unique_blob_entries(build.files());
    std::vector<const FileEntry*> missing;
    try {
        missing = runtime::spawn_blocking([&st, &candidates, &swept] {
                      return plan_downloads(st, candidates, &swept);
                  }).get();
    } catch (const std::exception& e) {
        return launch_fail(LaunchError::spawn(fmt::format("cas-partition join: {}", e.what())));
    }
    bool reserved = false;
    for (const FileEntry* e : missing) {
        (e->size_bytes > kSmallFileMax ? plan.big : plan.small).push_back(clone_file_entry(*e));
        reserved = reserved || is_reserved_component(*e);
    }
    if (reserved) gather_needed(plan, build.files());
    sort_entries_by_size(plan.big);
    plan_jre(st, build.runtime(), build.platform_key(), plan);
    return plan;
}

void log_jre_plan(const DownloadPlan& plan, const std::string& key) {
    if (plan.jre)
        eprintln(fmt::format("[launch_v2] download: JRE для {}: {} (sha {})", key, plan.jre->url,
                             plan.jre->sha256_hex));
    else if (plan.jre_state == JreState::Absent)
        eprintln(fmt::format("[launch_v2] download: JRE bundle для платформы {} в runtime отсутствует", key));
    else
        eprintln("[launch_v2] download: JRE уже распакована — архив не качаем");
}

// Starts one task per file on the network threads (the archive first, then big files, then
// small ones; the pools decide how many run) and waits until every task has ended.
LaunchExpected<bool> fetch_planned(CommandContext& ctx, const CancelScope& cancel, const DownloadPlan& plan,
                                   EdgeState& edges, SharedCounter bytes_done, SharedCounter files_done) {
    AppState& st = ctx.state;
    http::MultiLoop loop(client_options(ctx.state, ClientKind::Launch), lane_count());
    auto stage = std::make_shared<StageRun>();
    stage->run = std::make_shared<DownloadRun>();
    stage->run->st = &st;
    stage->run->loop = &loop;
    stage->run->edges = &edges;
    stage->run->bytes_done = std::move(bytes_done);
    stage->run->cancel = cancel;
    stage->run->backend_origin = backend_base_url();
    stage->files_done = std::move(files_done);
    stage->tuner_last = st.get<DownloadCounters>().download_failure_counter.load();
    loop.post_after(0, std::chrono::seconds(2), [stage] { tune_small_pool(stage); });

    auto cache = blob_cache_dir(st, true);
    // Each fan-out folder is checked once for the stage, not once per file.
    std::unordered_map<std::string, std::optional<LaunchError>> fans;
    auto destination_of = [&](const std::string& hash) -> LaunchExpected<fs::path> {
        if (!cache) return launch_fail(LaunchError::io(cache.error()));
        std::string name = blob_name(hash);
        if (name.empty()) return blob_path_in(*cache, hash);
        auto [it, fresh] = fans.try_emplace(name.substr(0, 2));
        if (fresh)
            if (auto checked = blob_path_in(*cache, hash); !checked) it->second = checked.error();
        if (it->second) return launch_fail(*it->second);
        return *cache / name;
    };
    std::vector<std::shared_ptr<BlobTask>> tasks;
    size_t next_lane = 0;
    auto add_task = [&](const std::string& hash, const std::string& address, int64_t size, bool optional,
                        bool planned, Pool* pool) {
        auto t = std::make_shared<BlobTask>(BlobTask{hash, address, size, optional, planned, pool,
                                                     next_lane++ % loop.lanes(), destination_of(hash)});
        tasks.push_back(std::move(t));
    };
    // The Java archive was not looked at in the cache: only whether its runtime is unpacked.
    if (plan.jre)
        add_task(plan.jre->sha256_hex, plan.jre->url, plan.jre->size_bytes, false, false, &stage->big);
    for (const auto& e : plan.big)
        add_task(e.sha256_hex, e.url, e.size_bytes, plan.optional_entry(e), true, &stage->big);
    for (const auto& e : plan.small)
        add_task(e.sha256_hex, e.url, e.size_bytes, plan.optional_entry(e), true, &stage->small);
    stage->c.outstanding = tasks.size();
    for (auto& t : tasks) start_task(stage, t);
    {
        std::unique_lock lk(stage->c.m);
        stage->c.cv.wait(lk, [&] { return stage->c.outstanding == 0; });
    }
    // The tuner stops; the network threads end with `loop`.
    stage->tuner_stop.store(true);
    if (stage->c.first_failure) return launch_fail(*stage->c.first_failure);
    progress_finish_downloads(st);
    return stage->c.degraded;
}

}  // namespace

LaunchExpected<bool> download_build_files(CommandContext& ctx, const CancelScope& cancel,
                                          const CheckedBuild& build) {
    AppState& st = ctx.state;
    // A run of our own unless one is active.
    ProgressRun own_progress;
    if (!progress_run_active(st)) {
        own_progress = progress_begin(st, ctx.events);
        progress_stage(st, "mods", 8, 62);
    }
    QuietSweep sweep(st);
    const std::string& key = build.platform_key();
    const Manifest& manifest = build.manifest();
    SweptFiles swept = sweep.kept();
    eprintln(
        fmt::format("[launch_v2] download: {} файлов в манифесте, платформа={}", manifest.files.size(), key));
    auto plan = CV_TRY(plan_stage(st, build, swept));
    std::optional<int64_t> total_bytes = plan.total_bytes();
    if (!total_bytes)
        return launch_fail(LaunchError::message(fmt::format(
            "Манифест сборки повреждён: общий размер файлов больше допустимых {} Б", kMaxBuildBytes)));
    EdgeState edges;
    edges.mirror_bases = mirror_bases(manifest.blob_mirrors);
    eprintln(fmt::format("[launch_v2] download: к загрузке {} крупных и {} мелких файлов", plan.big.size(),
                         plan.small.size()));
    progress_start_downloads(st, *total_bytes, plan.total_files());
    auto counters = progress_counters(st);
    SharedCounter bytes_done = counters ? counters->bytes_done : std::make_shared<std::atomic<uint64_t>>(0);
    SharedCounter files_done = counters ? counters->files_done : std::make_shared<std::atomic<uint64_t>>(0);
    log_jre_plan(plan, key);
    // Everything is cached: no network threads to start.
    if (plan.total_files() == 0) {
        progress_finish_downloads(st);
        return false;
    }
    return fetch_planned(ctx, cancel, plan, edges, std::move(bytes_done), std::move(files_done));
}

namespace {

Result<json> download_build_v2(const Args& a, CommandContext& ctx) {
    BuildRuntime runtime = CV_TRY(a.record("runtime", build_runtime_from_json));
    Manifest manifest = CV_TRY(a.record("manifest", manifest_from_json));
    // It writes into the data folder without the launch busy lock: never during a move of it.
    DataDirUse use = CV_TRY(use_data_dir(ctx.state));
    // A build that cannot be installed whole is refused before anything is fetched.
    auto build = CheckedBuild::check(std::move(runtime), std::move(manifest));
    if (!build) return fail(launch_error_message(build.error()));
    // A download of its own: a cancel issued before it began does not reach it.
    auto cancel = CancelScope::own(ctx.state.get<LaunchCancelState>());
    auto r = download_build_files(ctx, cancel, *build);
    if (!r) return fail(launch_error_message(r.error()));
    return nullptr;
}

}  // namespace

}  // namespace corvesta::install

CV_COMMAND_FAMILY(download) {
    t.add("download_build_v2", corvesta::CommandMode::Task, corvesta::install::download_build_v2);
}
