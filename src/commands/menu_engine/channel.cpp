/*
 * Gets the new menu's runtime onto disk and turns it into JVM properties, or into a coded outcome
 * that leaves the game in its old menu. await_runtime checks the package, uses a present runtime
 * at once, and otherwise joins or starts one background preparation per cache folder and archive
 * hash, then waits on an OutcomeChannel. The preparation holds a lock file against other processes
 * and goes through reuse, space check, download, unpacking and verification in that order. The
 * registry, behind its mutex, shares running preparations and remembers a launch's failure.
 */
#include "commands/menu_engine/channel.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/menu_engine/cache.hpp"
#include "commands/menu_engine/state_records.hpp"
#include "commands/menu_engine/trust.hpp"
#include "core/backend.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launcher_log.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::menu_engine {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMemoryThresholdMib = 1473;
constexpr uint64_t kMemoryNeedShownMib = 450;

// Changes a to z only and does not depend on the locale; other bytes, such as UTF-8 text, pass
// through unchanged.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void emit_status(const UihostDeps& deps, const UihostOutcome& o) {
    if (auto st = uihost_status_of(o); st && deps.progress) deps.progress(*st);
}

void log_info(const UihostDeps& deps, std::string_view msg) {
    if (deps.log) deps.log("info", msg);
}

// Builds a failed outcome without sending a report; uihost_fallback is the way that also reports.
UihostOutcome not_ready(std::string code, std::string message, std::string detail) {
    UihostOutcome o;
    o.code = std::move(code);
    o.message = std::move(message);
    o.detail = std::move(detail);
    return o;
}

// Stops at UINT64_MAX instead of wrapping, so absurd file sizes in a manifest add up to "too much"
// and not to a small number that would pass the space check.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// stat follows links, so a link to a folder counts as a folder here, unlike in the lstat check of
// unlink_planted.
bool is_dir_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mount table writes backslash, space, tab and newline as octal escapes: "/mnt/My\040Disk"
// becomes "/mnt/My Disk". An unknown or cut-off escape is copied as it stands.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 4 <= s.size()) {
            std::string_view esc = s.substr(i, 4);
            if (esc == "\\134")
                out.push_back('\\');
            else if (esc == "\\040")
                out.push_back(' ');
            else if (esc == "\\011")
                out.push_back('\t');
            else if (esc == "\\012")
                out.push_back('\n');
            else {
                out.push_back(s[i]);
                continue;
            }
            // Three characters here and one from the loop header skip the four of the escape.
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// Whole-component prefix test.
bool at_or_below(const fs::path& p, const fs::path& mount) {
    // Compares components and not characters, so "/data2/x" is not below "/data", while "/data/x"
    // is. The mount "/" matches every absolute path.
    auto m = mount.begin(), q = p.begin();
    for (; m != mount.end(); ++m, ++q) {
        if (m->empty()) continue;  // a trailing separator
        if (q == p.end() || *q != *m) return false;
    }
    return true;
}

}  // namespace

// ---- Outcome, events, properties ----

ojson uihost_progress_json(const UihostProgress& p) {
    ojson o = ojson::object();
    o["phase"] = p.phase;
    o["done"] = p.done ? ojson(*p.done) : ojson(nullptr);
    o["total"] = p.total ? ojson(*p.total) : ojson(nullptr);
    o["code"] = p.code ? ojson(*p.code) : ojson(nullptr);
    o["why"] = p.why ? ojson(*p.why) : ojson(nullptr);
    return o;
}

// Passes on a call only when the whole percentage changes: 50 of 200 reports 25, and further calls
// up to 51 of 200 stay silent. With an unknown total of 0 the percentage counts as 0, which also
// prevents a division by zero.
void PercentProgress::operator()(uint64_t done, uint64_t total) {
    int64_t percent = 0;
    if (total != 0) {
        percent = static_cast<int64_t>(done) * 100 / static_cast<int64_t>(total);
        if (percent == last_) return;
    } else {
        if (last_ == 0) return;
        percent = 0;
    }
    last_ = percent;
    if (sink_) sink_(UihostProgress{"download", done, total, std::nullopt, std::nullopt});
}

namespace {

std::string_view uihost_platform() {
    return kPlatformKey;
}

}  // namespace

// Takes the first PRETTY_NAME line that has a value, without its quotes: PRETTY_NAME="Example 12"
// gives Example 12. A name longer than 64 bytes is not shortened but answered as "unknown", as is
// a text without such a line.
std::string os_build_name_from(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A last line without a newline moves the start to the end of the text, which ends the
        // loop.
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string_view v = text::trim(line.substr(12));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty()) continue;
        return v.size() <= 64 ? std::string(v) : "unknown";
    }
    return "unknown";
}

namespace {

std::string os_build_name(const MachineFacts& machine) {
    auto text = files::read_file(machine.at("/etc/os-release"));
    if (!text) return "unknown";
    return os_build_name_from(*text);
}

// Total memory in MiB, 0 when unknown.
uint64_t total_memory_mib(const MachineFacts& machine) {
    auto text = files::read_file(machine.at("/proc/meminfo"));
    if (!text) return 0;
    size_t pos = text->find("MemTotal:");
    if (pos == std::string::npos) return 0;
    // Only the digits up to the end of the line are gathered, so the padding and the unit are
    // skipped. The figure is in KiB: 16384000 gives 16000 MiB.
    uint64_t kb = 0;
    for (size_t i = pos + 9; i < text->size() && (*text)[i] != '\n'; ++i) {
        char c = (*text)[i];
        if (c >= '0' && c <= '9') kb = kb * 10 + static_cast<uint64_t>(c - '0');
    }
    return (kb * 1024) >> 20;
}

}  // namespace

// Judges what the game's heap leaves over: 4096 MiB with a heap of 3072 leaves 1024, which is not
// above 1473, so there is a warning; 8192 with 4096 leaves 4096 and gives none. An unknown total
// gives no warning, and a heap larger than the memory counts as 0 left.
std::optional<std::string> memory_warning(uint64_t total_mib, uint32_t heap_mib) {
    if (total_mib == 0) return std::nullopt;
    uint64_t left = total_mib > heap_mib ? total_mib - heap_mib : 0;
    if (left > kMemoryThresholdMib) return std::nullopt;
    return fmt::format(
        "Новому меню нужно ещё до {} МБ памяти, а после игры остаётся {} МБ — меню может не подняться, игра "
        "останется в прежнем меню",
        kMemoryNeedShownMib, left);
}

UihostOutcome uihost_jvm_properties(std::string_view cef, const fs::path& root, std::string_view platform,
                                    uint32_t heap_mib, const MachineFacts& machine) {
    UihostOutcome o;
    o.ready = true;
    o.cef = std::string(cef);
    // A memory warning does not make the outcome a failure: ready stays true and the message only
    // travels along.
    o.message = memory_warning(total_memory_mib(machine), heap_mib);
    o.jvm_properties = {
        fmt::format("-Dcvcore.uihost.dir={}", path_text(root)),
        fmt::format("-Dcvcore.uihost.os={}", platform),
        "-Dcvcore.cpu.arch=x64",
        fmt::format("-Dcvcore.os.build={}", os_build_name(machine)),
    };
    return o;
}

UihostOutcome uihost_fallback(const UihostDeps& deps, std::string_view token, std::string_view slug,
                              std::string_view code, std::string_view text) {
    if (deps.report) {
        // The code gets a prefix and capitals for the report, so "no_space" becomes
        // "UIHOST_NO_SPACE"; the outcome keeps the short form, which the other methods compare.
        UihostFailureReport r{"INSTALL",         upper_ascii(fmt::format("UIHOST_{}", code)),
                              "uihost",          std::string(text),
                              std::string(slug), std::nullopt};
        // A blank token is left out of the report altogether. The early start from
        // start_uihost_channel passes an empty one.
        if (!text::trim(token).empty()) r.token = std::string(token);
        deps.report(r);
    }
    return not_ready(std::string(code), fmt::format("Новое меню не загрузилось ({}), играем в прежнем", text),
                     std::string(text));
}

// An outcome that is neither ready nor coded, as for a build that does not want the new menu, has
// no status to show. "not_ready" is shown as a running download, since another process may still
// be working on the runtime; other codes appear as failed, with the detail preferred over the
// message.
std::optional<UihostProgress> uihost_status_of(const UihostOutcome& o) {
    if (o.ready) return UihostProgress{"ready", {}, {}, {}, {}};
    if (!o.code) return std::nullopt;
    if (*o.code == "not_ready") return UihostProgress{"download", {}, {}, {}, {}};
    return UihostProgress{"failed", {}, {}, o.code, o.detail ? o.detail : o.message};
}

namespace {

void emit_uihost_progress(EventSink& events, const UihostProgress& p) {
    try {
        events.emit(kUihostProgressEvent, uihost_progress_json(p));
    } catch (...) {
        // Emission errors are dropped.
    }
}

}  // namespace

// Answers a copy taken under the mutex, so the caller can use it while another thread sets a new
// key.
std::string uihost_release_key(AppState& state) {
    auto& k = state.get<UihostReleaseKey>();
    std::lock_guard lk(k.m);
    return k.hex;
}

void set_uihost_release_key(AppState& state, std::string hex) {
    auto& k = state.get<UihostReleaseKey>();
    std::lock_guard lk(k.m);
    k.hex = std::move(hex);
}

// The callbacks hold st and events by reference and are copied into the detached preparation, so
// both must outlive that task and not just the launch that asked. Callbacks not set here stay
// empty, which is why report and cancelled are tested before each call.
UihostDeps default_uihost_deps(AppState& st, EventSink& events) {
    UihostDeps d;
    d.log = [](std::string_view, std::string_view msg) { log_both(fmt::format("[b1] {}", msg)); };
    d.progress = [&events](const UihostProgress& p) { emit_uihost_progress(events, p); };
    d.mirrors = [](const std::string& url) { return cdn::cdn_mirror_candidates(url); };
    d.download_client = [&st] { return make_client(st, ClientKind::Download, Pins::WhenConfigured); };
    return d;
}

// ---- Free-space rule ----

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    // Takes the first three fields of a line, which are source, mount point and type, and ignores
    // the rest. Fields end at blanks, so the mount point is unescaped only after the split; a
    // blank inside it would otherwise cut it in two. Shorter lines are skipped.
    std::vector<MountEntry> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        std::vector<std::string_view> f;
        size_t i = 0;
        while (i < line.size() && f.size() < 3) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) f.push_back(line.substr(i, j - i));
            i = j;
        }
        if (f.size() < 3) continue;
        out.push_back(MountEntry{std::string(f[0]), unescape_mount(f[1]), std::string(f[2])});
    }
    return out;
}

// The deepest mount that holds the folder decides: for /home/u/cache with mounts "/" and "/home",
// the space of "/home" counts. When no mount can be judged the answer is yes, so an unreadable
// mount table does not block the installation.
bool enough_space(const fs::path& folder, uint64_t needed, const std::vector<MountEntry>& mounts,
                  const MountStat& stat) {
    static constexpr std::string_view kSkippedTypes[] = {
        "rootfs",   "sysfs",      "proc",    "devtmpfs", "cgroup", "cgroup2", "pstore",
        "squashfs", "rpc_pipefs", "iso9660", "tmpfs",    "cifs",   "nfs",     "nfs4"};
    std::error_code ec;
    // Resolving links shows the file system that really holds the folder. If that fails, for
    // instance because the folder does not exist, the path is used as given.
    fs::path canon = fs::canonical(folder, ec);
    if (ec) canon = folder;
    const MountEntry* best = nullptr;
    MountSpace best_space;
    for (const auto& m : mounts) {
        if (std::find(std::begin(kSkippedTypes), std::end(kSkippedTypes), m.type) != std::end(kSkippedTypes))
            continue;
        const std::string& mp = m.mount_point;
        if (mp.starts_with("/sys") || mp.starts_with("/proc") ||
            (mp.starts_with("/run") && !mp.starts_with("/run/media")))
            continue;
        if (m.source.starts_with("sunrpc")) continue;
        // Either form of the path may match, the resolved one or the one handed in.
        if (!at_or_below(canon, mp) && !at_or_below(folder, mp)) continue;
        if (best && mp.size() <= best->mount_point.size()) continue;
        // A mount whose space cannot be read, or is 0 in total, does not become the best one, so a
        // shallower mount found earlier or later can still decide.
        auto space = stat(mp);
        if (!space || space->total == 0) continue;
        best = &m;
        best_space = *space;
    }
    return !best || best_space.available >= needed;
}

bool enough_space(const fs::path& folder, uint64_t needed, const MachineFacts& machine) {
    auto text = files::read_file(machine.at("/proc/mounts"));
    std::vector<MountEntry> mounts = text ? parse_mount_table(*text) : std::vector<MountEntry>{};
    return enough_space(folder, needed, mounts, [](const std::string& mp) -> std::optional<MountSpace> {
        struct statvfs sv;
        if (::statvfs(mp.c_str(), &sv) != 0) return std::nullopt;
        return MountSpace{static_cast<uint64_t>(sv.f_blocks) * sv.f_bsize,
                          static_cast<uint64_t>(sv.f_bavail) * sv.f_bsize};
    });
}

// ---- Channel ----

OutcomeChannel::Receiver::Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    // The count lets the preparation see whether anyone still waits, so each receiver adds itself
    // here and takes itself off in the destructor.
    std::lock_guard lk(s_->m);
    ++s_->receivers;
}

OutcomeChannel::Receiver::~Receiver() {
    std::lock_guard lk(s_->m);
    --s_->receivers;
}

OutcomeChannel::Receiver::Wake OutcomeChannel::Receiver::wait_for(std::chrono::milliseconds d,
                                                                  UihostOutcome& out) {
    std::unique_lock lk(s_->m);
    // The predicate guards against wake-ups without cause and against a value that arrived before
    // the wait began.
    s_->cv.wait_for(lk, d, [&] { return s_->value.has_value() || !s_->sender_alive; });
    // The value is looked at before the sender's state, so an outcome sent just before the sender
    // went away is still delivered. It is copied and stays in place, because several receivers may
    // wait for the same one.
    if (s_->value) {
        out = *s_->value;
        return Wake::Value;
    }
    return s_->sender_alive ? Wake::Tick : Wake::Gone;
}

OutcomeChannel::Sender::~Sender() {
    // A sender whose state was moved into another one has nothing to announce; only the one that
    // holds the state may mark the sender as gone.
    if (!s_) return;
    {
        std::lock_guard lk(s_->m);
        // Without a value sent before, this is what wakes the receivers with Gone instead of
        // letting them wait until their deadline.
        s_->sender_alive = false;
    }
    s_->cv.notify_all();
}

int OutcomeChannel::Sender::receivers() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
}

void OutcomeChannel::Sender::send(UihostOutcome o) {
    {
        std::lock_guard lk(s_->m);
        s_->value = std::move(o);
    }
    s_->cv.notify_all();
}

std::pair<OutcomeChannel::Sender, OutcomeChannel::Receiver> OutcomeChannel::make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
}

// ---- Preparation ----

namespace {

// Owns its data by value, as the preparation runs on after the call that started it has returned.
struct PrepareInput {
    UihostPrecheck precheck;
    std::filesystem::path cache_folder;
    std::string token;
    std::string slug;
    uint32_t heap_mib = 0;
};

// What one preparation works on: its inputs and the paths derived from them.
struct Preparation {
    // These are references into the input and the dependencies, so both must outlive the
    // Preparation. The members are initialised in the order of declaration: root, lock_path and
    // archive_file are built from pc, m and folder and must stay below them.
    const PrepareInput& in;
    const UihostDeps& deps;
    const UihostPrecheck& pc;
    const PackageManifest& m;
    const fs::path& folder;
    fs::path root;
    fs::path lock_path;
    fs::path archive_file;
    std::optional<std::string> thumb;

    Preparation(const PrepareInput& input, const UihostDeps& d)
        : in(input),
          deps(d),
          pc(input.precheck),
          m(pc.manifest),
          folder(pc.runtime_folder),
          root(folder / m.top_dir),
          lock_path(in.cache_folder / fmt::format("{}.lock", pc.archive_sha256)),
          archive_file(folder / m.archive.name),
          thumb(effective_thumbprint(pc.signed_thumbprint)) {}

    UihostOutcome fallback(std::string_view code, std::string_view text) const {
        return uihost_fallback(deps, in.token, in.slug, code, text);
    }
    UihostOutcome ready() const {
        return uihost_jvm_properties(m.cef, root, uihost_platform(), in.heap_mib, deps.machine);
    }
};

// Across processes one preparation per runtime folder: the lock file, retried until the deadline.
// Answers the descriptor, or none held when the deadline passed.
files::HeldFile take_runtime_lock(const Preparation& p) {
    // The lock is tried before the deadline is looked at, so there is at least one attempt even
    // with a wait of zero. Between attempts the thread sleeps, which blocks it.
    const auto deadline = runtime::Clock::now() + p.deps.timings.lock;
    files::HeldFile lock;
    while (!(lock = try_lock_file(p.lock_path)).valid()) {
        if (runtime::Clock::now() >= deadline) return {};
        std::this_thread::sleep_for(p.deps.timings.lock_retry);
    }
    return lock;
}

// The runtime folder and the runtime root are ours and must be real folders: through a link
// planted there the verification, the removal of a bad copy and the download would work in the
// link's target. A link (or any other non-folder) in their place is removed as such, never walked.
// Answers the text when it cannot be removed.
std::optional<std::string> unlink_planted(const Preparation& p) {
    // The folder comes first because the path of the root leads through it; as long as the folder
    // is a link, a look at the root would land in the link's target.
    for (const fs::path* at : {&p.folder, &p.root}) {
        struct stat st;
        if (::lstat(at->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // An entry that has vanished in the meantime is as good as removed, hence ENOENT is no
        // problem.
        if (::unlink(at->c_str()) != 0 && errno != ENOENT)
            return fmt::format("{} — не каталог и не удаляется: {}", path_text(*at), os_error_text(errno));
    }
    return std::nullopt;
}

// Reuses a trusted runtime, or verifies the one that is there. Answers the ready outcome, or none
// when a fresh copy is needed (a bad copy is removed first).
std::optional<UihostOutcome> reuse_or_verify(const Preparation& p) {
    if (!is_dir_following(p.root)) return std::nullopt;
    if (runtime_is_trusted(p.folder, p.m, p.thumb)) return p.ready();
    std::optional<std::string> reason;
    // The task gets its own copies of the root and the manifest. The answer has two layers: the
    // outer one is empty when the task itself failed, the inner one carries the result of the
    // verification.
    auto verified = runtime::await_blocking(
        runtime::spawn_blocking([root = p.root, m = p.m] { return verify_runtime_tree(root, m); }));
    if (!verified) {
        reason = "внутренняя ошибка сверки";
    } else if (!*verified) {
        reason = verified->error();
    } else if (auto t = check_thumbprint(p.root, p.m, p.thumb); !t) {
        reason = t.error();
    } else {
        // Written only after both the tree and the thumbprint have passed, so that a later
        // runtime_is_trusted call does not rest on a half-checked copy.
        write_trust_state(p.folder, p.thumb, **verified);
        keep_runtime(p.in.cache_folder, p.pc.archive_sha256);
        return p.ready();
    }
    log_info(p.deps, fmt::format("Кэш рантайма не годен ({}) — переустанавливаем", *reason));
    (void)paths::remove_tree(p.root);  // a link at the root goes itself; nothing behind it is touched
    std::error_code ec;
    // The trust record describes the tree just removed and must not remain for the copy that
    // replaces it.
    fs::remove(p.folder / kTrustFileName, ec);
    fs::remove(p.archive_file, ec);
    return std::nullopt;
}

// Fetches the archive from the mirror candidates in order. Answers the error of the attempt that
// ended the search, or none when the archive is complete and verified.
std::optional<DownloadError> download_archive(const Preparation& p) {
    http::Client client = p.deps.download_client();
    log_info(p.deps, fmt::format("Рантайм нового меню: качаем {} ({} КБ)", p.m.archive.name,
                                 p.m.archive.size / 1024));
    if (p.deps.progress) p.deps.progress(UihostProgress{"download", std::nullopt, p.m.archive.size, {}, {}});
    PercentProgress percent(p.deps.progress);
    DownloadProgress on_progress = [&percent](uint64_t done, uint64_t total) { percent(done, total); };
    ArchiveDownload req{p.m.archive.size, p.deps.timings.stall, "",
                        p.archive_file,   p.m.archive.sha256,   p.pc.range_resume};

    // Without a mirror callback, or with an empty list from it, the package's own address is the
    // single candidate.
    std::vector<std::string> candidates =
        p.deps.mirrors ? p.deps.mirrors(p.pc.archive_url) : std::vector<std::string>{};
    if (candidates.empty()) candidates.push_back(p.pc.archive_url);
    std::optional<DownloadError> last;
    for (const auto& url : candidates) {
        req.url = url;
        req.resume = p.pc.range_resume;
        // Noted before the download, because the attempt itself changes the part file: it tells
        // whether this attempt could build on bytes from an earlier one.
        bool partial = false;
        if (p.pc.range_resume) {
            fs::path part = part_file_path(p.archive_file);
            struct stat st;
            if (::lstat(part.c_str(), &st) == 0) {
                // A link in place of the part file is removed, so that resuming does not go on in
                // the link's target.
                if (S_ISLNK(st.st_mode))
                    ::unlink(part.c_str());
                else if (st.st_size > 0)
                    partial = true;
            }
        }
        auto got = download_resumable(client, req, on_progress);
        if (got) return std::nullopt;
        last = got.error();
        // An Io error ends the search, whichever candidate it came from; errors of other kinds
        // lead on to the next address.
        if (last->kind == DownloadErrorKind::Io) break;
        // Old bytes in the part file may be what spoiled the hash or the size, so the same address
        // gets one more try from the start. Without old bytes the mismatch lies with this
        // download, and the next candidate follows at once.
        if (partial && (last->kind == DownloadErrorKind::HashMismatch ||
                        last->kind == DownloadErrorKind::SizeMismatch)) {
            req.resume = false;
            got = download_resumable(client, req, on_progress);
            if (got) return std::nullopt;
            last = got.error();
            if (last->kind == DownloadErrorKind::Io) break;
        }
    }
    return last;
}

// Unpacks the downloaded archive, checks the tree and the thumbprint, and records the runtime.
UihostOutcome unpack_and_record(const Preparation& p) {
    if (p.deps.progress) p.deps.progress(UihostProgress{"unpack", {}, {}, {}, {}});
    auto unpacked = runtime::await_blocking(
        runtime::spawn_blocking([folder = p.folder, m = p.m, archive = p.archive_file] {
            return unpack_uihost_package(folder, m, archive);
        }));
    if (!unpacked) return p.fallback("bad_package", "распаковка: внутренняя ошибка");
    if (!*unpacked) return p.fallback("bad_package", fmt::format("распаковка: {}", unpacked->error()));
    const fs::path& unpacked_root = **unpacked;

    // The unpacked tree goes through the same two checks as one found on disk, and nothing is
    // recorded until both have passed.
    auto stamps = verify_runtime_tree(unpacked_root, p.m);
    if (!stamps) return p.fallback("bad_package", fmt::format("сверка файлов: {}", stamps.error()));
    if (auto t = check_thumbprint(unpacked_root, p.m, p.thumb); !t)
        return p.fallback("bad_thumbprint", t.error());

    write_trust_state(p.folder, p.thumb, *stamps);
    std::error_code ec;
    fs::remove(p.archive_file, ec);
    // Must come before the clean-up, which is started without names and reads them from this
    // record. Even if the write fails, the lock held by this preparation keeps the new folder: the
    // clean-up opens the lock file anew, and flock refuses a second descriptor in the same process
    // too.
    keep_runtime(p.in.cache_folder, p.pc.archive_sha256);
    (void)runtime::await_blocking(runtime::spawn_blocking(
        [cache = p.in.cache_folder] { gc_uihost_cache(cache, std::nullopt, std::nullopt); }));
    return p.ready();
}

// Puts the runtime on disk (reuse, verify or install) and answers its outcome; blocks.
UihostOutcome run_uihost_preparation(const PrepareInput& in, const UihostDeps& deps) {
    const Preparation p(in, deps);
    (void)files::make_dirs(in.cache_folder);  // a missing folder shows in the lock

    // Held until this function returns, so reuse, removal, download and unpacking all happen under
    // the one lock. Moving it into a narrower scope would let another process work in the same
    // folder.
    files::HeldFile lock = take_runtime_lock(p);
    if (!lock.valid()) {
        log_info(deps, "Рантайм распаковывает другой запуск — играем в прежнем меню");
        // A busy folder goes out as "not_ready" without a report: it does not count as a failure,
        // so a later call in the same launch may try again.
        return not_ready("not_ready", "каталог рантайма занят", "каталог рантайма занят");
    }

    if (auto problem = unlink_planted(p)) {
        log_info(deps, *problem);
        return not_ready("not_ready", *problem, *problem);
    }
    if (auto reused = reuse_or_verify(p)) return *reused;

    (void)files::make_dirs(p.folder);  // a missing folder shows in the unpacking
    // The archive and the unpacked files lie on disk side by side until the archive is removed, so
    // both count: 100 MiB packed and 250 MiB unpacked need 350 MiB.
    uint64_t needed = p.m.archive.size;
    for (const auto& f : p.m.files) needed = sat_add(needed, f.size);
    if (!enough_space(in.cache_folder, needed, deps.machine))
        return p.fallback("no_space",
                          fmt::format("на диске не хватит места под рантайм нового меню (нужно ~{} МБ)",
                                      needed / 1'048'576));

    if (auto failed = download_archive(p))
        return p.fallback("download_failed",
                          fmt::format("{}: {}", download_error_kind_name(failed->kind), failed->text));
    return unpack_and_record(p);
}

// A failure that holds for the rest of a launch; a cancel or a wait that ran out does not.
bool settles_launch(const UihostOutcome& o) {
    // "not_ready" falls out by itself, because its status is a download and not a failure.
    auto st = uihost_status_of(o);
    return st && st->phase == "failed" && o.code != "cancelled" && o.code != "prepare_timeout";
}

// The status record of an outcome; a launch's failure is shown once, by whoever settles it first.
void emit_settled(UihostPrepareRegistry::Entries& reg, const UihostDeps& deps, const UihostOutcome& o) {
    // The launch number 0 stands for work outside a launch: nothing is remembered then, and each
    // outcome is shown. Otherwise the first failure is stored with its launch number, and the
    // record of an earlier launch is replaced.
    if (deps.launch != 0 && settles_launch(o)) {
        std::lock_guard lk(reg.m);
        if (reg.launch_failure && reg.launch_failure->first == deps.launch) return;
        reg.launch_failure.emplace(deps.launch, o);
    }
    // Reached with the registry unlocked, so the progress callback does not run under its mutex.
    emit_status(deps, o);
}

// The detached preparation task: runs `run_uihost_preparation`, then removes its registry entry and sends the
// outcome to whoever still waits.
void prepare_uihost_runtime(PrepareInput in, UihostDeps deps,
                            std::shared_ptr<UihostPrepareRegistry::Entries> registry,
                            std::shared_ptr<OutcomeChannel::Sender> sender) {
    const auto key = std::pair{in.cache_folder, in.precheck.archive_sha256};
    // The entry goes with the task, also when the task dies; the sender then disappears unsent.
    struct EntryGuard {
        UihostPrepareRegistry::Entries& reg;
        std::pair<fs::path, std::string> key;
        std::shared_ptr<OutcomeChannel::Sender>& sender;
        std::optional<UihostOutcome> outcome;
        // The entry goes and the receivers are counted under one hold of the registry lock. A
        // caller that found the entry has taken its receiver under the same lock and is counted;
        // one that comes later finds no entry and starts anew. The locks are taken in the order
        // registry, then channel, as in await_runtime, and must stay so to avoid a deadlock.
        ~EntryGuard() {
            std::lock_guard lk(reg.m);
            reg.entries.erase(key);
            if (outcome && sender->receivers() > 0) sender->send(std::move(*outcome));
            sender.reset();
        }
    } guard{*registry, key, sender, std::nullopt};
    UihostOutcome o = run_uihost_preparation(in, deps);
    // Runs before the outcome is handed to the guard, so a failure is already stored when the
    // waiters wake; their own emit_settled then finds it and stays silent.
    emit_settled(*registry, deps, o);
    guard.outcome = std::move(o);
}

UihostOutcome await_runtime(AppState& state, const std::shared_ptr<UihostPrepareRegistry::Entries>& registry,
                            std::string_view token, const fs::path& cache_folder, const UihostDeps& deps,
                            const UihostBuild& build, uint32_t heap_mib) {
    if (!wants_new_menu(build)) return UihostOutcome{};
    // Outcomes pass through here on their way out so that their status is shown. The remembered
    // failure below is returned directly, as it has been shown before.
    auto finish = [&](UihostOutcome o) {
        emit_settled(*registry, deps, o);
        return o;
    };
    // This launch already saw the package fail: no second preparation, report or download.
    if (deps.launch != 0) {
        std::lock_guard lk(registry->m);
        if (registry->launch_failure && registry->launch_failure->first == deps.launch)
            return registry->launch_failure->second;
    }

    // The package check runs on the blocking pool, bounded; a late answer is dropped.
    auto fut = runtime::spawn_blocking([build, cache_folder, key = deps.release_key_hex] {
        return precheck_uihost_bundle(build, cache_folder, key);
    });
    if (fut.wait_for(deps.timings.precheck) != std::future_status::ready)
        return finish(uihost_fallback(deps, token, build.slug, "bad_manifest",
                                      "манифест не разобрался за отведённое время"));
    std::expected<UihostPrecheck, PrecheckFailure> pre = std::unexpected(PrecheckFailure{});
    try {
        // get rethrows what the check threw; it is turned into an outcome here so that it does not
        // reach the launch.
        pre = fut.get();
    } catch (...) {
        return finish(uihost_fallback(deps, token, build.slug, "bad_manifest", "внутренняя ошибка канала"));
    }
    if (!pre) return finish(uihost_fallback(deps, token, build.slug, pre.error().code, pre.error().text));

    const fs::path root = pre->runtime_folder / pre->manifest.top_dir;
    const auto thumb = effective_thumbprint(pre->signed_thumbprint);
    // A runtime that is already in order needs no lock, no registry entry and no task. It is still
    // recorded as current, so that the clean-up spares it.
    if (is_dir_following(root) && runtime_is_trusted(pre->runtime_folder, pre->manifest, thumb)) {
        keep_runtime(cache_folder, pre->archive_sha256);
        return finish(
            uihost_jvm_properties(pre->manifest.cef, root, uihost_platform(), heap_mib, deps.machine));
    }

    std::optional<OutcomeChannel::Receiver> rx;
    std::shared_ptr<OutcomeChannel::Sender> tx;
    {
        // Looking up and adding happen under one hold of the lock; otherwise two callers could
        // both find nothing and start two preparations for the same folder.
        std::lock_guard lk(registry->m);
        auto key = std::pair{cache_folder, pre->archive_sha256};
        if (auto it = registry->entries.find(key); it != registry->entries.end()) {
            rx.emplace(it->second);
        } else {
            auto [s, r] = OutcomeChannel::make();
            registry->entries.emplace(key, r);
            rx.emplace(r);
            // Only the caller that created the entry gets a sender, and having one is the sign
            // below that the task must be started here.
            tx = std::make_shared<OutcomeChannel::Sender>(std::move(s));
            ++registry->started;
        }
    }
    if (tx) {
        PrepareInput in{*pre, cache_folder, std::string(token), build.slug, heap_mib};
        runtime::spawn(
            [&state, in = std::move(in), deps, registry, tx]() mutable {
                // It writes into the data folder's cache, also after the launch that asked for it
                // has ended: never during a move of the folder.
                auto use = use_data_dir(state);
                if (!use) {
                    log_info(deps, use.error());
                    return;
                }
                prepare_uihost_runtime(std::move(in), std::move(deps), std::move(registry), std::move(tx));
            },
            "uihost-prepare");
        // The task must hold the last reference. If this one stayed, the sender would outlive a
        // task that died, and the loop below would see ticks until its deadline instead of Gone.
        tx.reset();
    }

    // A cancel or a passed deadline ends only this wait. The preparation runs on in the
    // background, and a later call can join it or find its result on disk.
    const auto deadline = runtime::Clock::now() + deps.timings.wait;
    while (true) {
        if (deps.cancelled && deps.cancelled())
            return finish(
                not_ready("cancelled", "Подготовка нового меню отменена", "Подготовка нового меню отменена"));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
        if (left <= 0ms)
            return finish(not_ready("prepare_timeout", "Рантайм нового меню не подготовился за 5 минут",
                                    "Рантайм нового меню не подготовился за 5 минут; проверьте подключение"));
        UihostOutcome got;
        // The wait is cut into ticks so that a cancel is noticed after one tick at the latest; the
        // last slice is shortened to the time that is left.
        switch (rx->wait_for(std::min(left, deps.timings.tick), got)) {
            case OutcomeChannel::Receiver::Wake::Value:
                return finish(std::move(got));
            case OutcomeChannel::Receiver::Wake::Gone:
                return finish(not_ready("bad_package", "Подготовка нового меню завершилась без результата",
                                        "Фоновая подготовка рантайма завершилась без результата"));
            case OutcomeChannel::Receiver::Wake::Tick:
                break;
        }
    }
}

}  // namespace

UihostOutcome await_uihost_runtime(AppState& state, std::string_view token, const fs::path& cache_folder,
                                   const UihostDeps& deps, const UihostBuild& build, uint32_t heap_mib) {
    return await_runtime(state, state.get<UihostPrepareRegistry>().shared, token, cache_folder, deps, build,
                         heap_mib);
}

// Starts the preparation ahead of a launch, without blocking the caller. A launch that comes while
// it runs finds the registry entry and waits for the same work.
void start_uihost_channel(AppState& state, const UihostBuild& build, UihostDeps deps) {
    if (!wants_new_menu(build)) return;
    auto cache = uihost_cache_dir(state);
    if (!cache) return;
    runtime::spawn(
        [&state, registry = state.get<UihostPrepareRegistry>().shared, build, deps = std::move(deps),
         folder = *cache] {
            // The heap size is not known yet, so 0 is passed and the memory check sees the whole
            // memory as free. The properties of this outcome are not used; only its state is
            // logged.
            UihostOutcome o = await_runtime(state, registry, "", folder, deps, build, 0);
            if (o.ready)
                log_info(deps, "Рантайм нового меню готов");
            else if (o.code)
                log_info(deps, fmt::format("Рантайм нового меню не готов ({}) — закачка продолжается в фоне",
                                           *o.code));
        },
        "uihost-channel");
}

}  // namespace corvesta::menu_engine
