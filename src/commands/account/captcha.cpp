#include "commands/account/captcha.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "commands/account/backend_request.hpp"
#include "commands/account/state_records.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json_record.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::account {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxWorkers = 8;
constexpr unsigned kWorkersWhenUnknown = 4;

bool is_sha256_name(std::string_view name) {
    constexpr std::string_view kName = "sha-256";
    if (name.size() != kName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::tolower(c) != kName[i]) return false;
    }
    return true;
}

// The 32 digest bytes a target stands for; none when no digest can ever be written as it (wrong
// length, upper case or other characters), so the search can be skipped.
std::optional<std::array<unsigned char, 32>> target_bytes(std::string_view target) {
    if (target.size() != 64 || !text::is_lower_hex(target)) return std::nullopt;
    std::array<unsigned char, 32> out{};
    for (size_t i = 0; i < 32; ++i)
        out[i] = static_cast<unsigned char>(text::hex_digit_value(target[2 * i]) << 4 |
                                            text::hex_digit_value(target[2 * i + 1]));
    return out;
}

// SHA-256 of the salt once, then one copy of that state per candidate.
class Hasher {
  public:
    explicit Hasher(std::string_view salt) { base_.update(salt); }
    // Fails only when the library does.
    Result<crypto::Digest> digest(uint64_t n) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        (void)ec;
        CV_TRY_VOID(work_.assign_state(base_));
        work_.update({digits, static_cast<size_t>(end - digits)});
        return work_.finish();
    }

  private:
    crypto::Sha256Stream base_, work_;
};

// ---- control groups ----

std::optional<std::string> read_small(const fs::path& p) {
    std::ifstream f(p);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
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

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The folder of the group inside its mount, given the group's path from /proc/self/cgroup.
fs::path group_dir(const fs::path& root, const Mount& m, std::string_view group) {
    std::string rel(group);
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
        if (up == dir || up.lexically_normal().string().size() < top_len) break;
        dir = up;
    }
    return best;
}

unsigned whole_cpus(uint64_t quota, uint64_t period) {
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(quota / period, 1u << 20)));
}

std::optional<unsigned> cgroup_v2_limit(const fs::path& root, std::string_view group,
                                        const std::vector<Mount>& mounts) {
    auto m = std::find_if(mounts.begin(), mounts.end(), [](const Mount& x) { return x.fstype == "cgroup2"; });
    if (m == mounts.end()) return std::nullopt;
    fs::path top = root / fs::path(m->point).relative_path();
    return tightest(top, group_dir(root, *m, group), [](const fs::path& dir) -> std::optional<unsigned> {
        auto t = read_small(dir / "cpu.max");
        if (!t) return std::nullopt;
        auto parts = split(trim_line(*t), ' ');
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
        auto quota = to_u64(trim_line(*q)), period = to_u64(trim_line(*p));  // -1 (none) does not parse
        if (!quota || !period || *period == 0) return std::nullopt;
        return whole_cpus(*quota, *period);
    });
}

}  // namespace

Result<Challenge> read_challenge(const json& v) {
    Challenge c;
    jsonx::Record f("struct Challenge");
    f.req("algorithm", c.algorithm)
        .req("challenge", c.challenge)
        .req("salt", c.salt)
        .req("maxnumber", c.maxnumber)
        .req("signature", c.signature)
        .opt("expires", c.expires);
    CV_TRY_VOID(f.read(v));
    return c;
}

ojson challenge_json(const Challenge& c) {
    return ojson{{"algorithm", c.algorithm}, {"challenge", c.challenge},
                 {"salt", c.salt},           {"maxnumber", c.maxnumber},
                 {"signature", c.signature}, {"expires", c.expires ? ojson(*c.expires) : ojson(nullptr)}};
}

Result<std::string> candidate_digest(std::string_view salt, uint64_t n) {
    auto d = CV_TRY(Hasher(salt).digest(n));
    return crypto::to_hex(d);
}

std::string captcha_token(const Challenge& c, uint64_t number) {
    ojson s;
    s["algorithm"] = c.algorithm;
    s["challenge"] = c.challenge;
    s["number"] = number;
    s["salt"] = c.salt;
    s["signature"] = c.signature;
    return base64::encode(s.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

Result<std::optional<uint64_t>> captcha_worker(const std::string& salt, const std::string& target,
                                               uint64_t first, uint64_t maxnumber, uint64_t stride,
                                               const std::atomic<bool>& stop, uint64_t* tried) {
    uint64_t count = 0;
    auto done = [&](Result<std::optional<uint64_t>> r) {
        if (tried) *tried = count;
        return r;
    };
    auto want = target_bytes(target);
    if (first > maxnumber || stride == 0 || !want) return done(std::nullopt);
    Hasher h(salt);
    for (uint64_t n = first;;) {
        if (stop.load(std::memory_order_relaxed)) return done(std::nullopt);
        auto d = h.digest(n);
        if (!d) return done(std::unexpected(d.error()));
        ++count;
        if (std::equal(d->begin(), d->end(), want->begin())) return done(n);
        if (maxnumber - n < stride) return done(std::nullopt);
        n += stride;
    }
}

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
    if (auto limit = cgroup_cpu_limit("/")) n = std::min(*n, *limit);
    return n;
}

unsigned worker_count() {
    auto n = available_processors();
    return n ? std::min(*n, kMaxWorkers) : kWorkersWhenUnknown;
}

Result<uint64_t> solve(const Challenge& c, unsigned workers, SolveStats* stats, SolveOptions options) {
    struct Shared {
        std::shared_ptr<std::atomic<bool>> stop;
        std::mutex m;
        std::condition_variable cv;
        std::optional<uint64_t> found;
        std::optional<std::string> panic;
        unsigned ended = 0;
        std::vector<uint64_t> tried;
    };
    auto sh = std::make_shared<Shared>();
    sh->stop = options.stop ? options.stop : std::make_shared<std::atomic<bool>>(false);
    sh->tried.assign(workers, 0);
    const uint64_t max = options.max_numbers == 0 ? 0 : std::min(c.maxnumber, options.max_numbers - 1);
    if (options.max_numbers == 0) workers = 0;
    for (unsigned i = 0; i < workers; ++i) {
        runtime::spawn_blocking_raw([sh, i, workers, salt = c.salt, target = c.challenge, max] {
            uint64_t tried = 0;
            std::optional<uint64_t> found;
            std::optional<std::string> panic;
            try {
                auto got = captcha_worker(salt, target, i, max, workers, *sh->stop, &tried);
                if (got)
                    found = *got;
                else
                    panic = fmt::format("worker {}: {}", i, got.error());
            } catch (...) {
                panic = fmt::format("worker {}: {}", i, exception_message(std::current_exception()));
            }
            std::lock_guard lk(sh->m);
            sh->tried[i] = tried;
            // The first decisive event wins: a number found, or a worker that failed.
            if (!sh->found && !sh->panic) {
                if (found)
                    sh->found = found;
                else if (panic)
                    sh->panic = std::move(panic);
            }
            if (found || sh->panic) sh->stop->store(true, std::memory_order_relaxed);
            ++sh->ended;
            sh->cv.notify_all();
        });
    }
    std::unique_lock lk(sh->m);
    sh->cv.wait(lk, [&] { return sh->found || sh->panic || sh->ended == workers; });
    // Set by nobody here yet: a stop from outside ended the search.
    const bool stopped = !sh->found && !sh->panic && sh->stop->load();
    // Whatever ended the wait, every worker stops now and none outlives the answer.
    sh->stop->store(true, std::memory_order_relaxed);
    sh->cv.wait(lk, [&] { return sh->ended == workers; });
    if (stats) stats->tried = sh->tried;
    if (sh->found) return *sh->found;
    if (sh->panic) return fail(fmt::format("Worker panic: {}", *sh->panic));
    if (stopped) return fail("Решение капчи остановлено");
    return fail("Не удалось решить капчу");
}

namespace {

Result<ojson> captcha_challenge(const Args&, CommandContext& ctx) {
    http::Request req;
    req.url = backend_url_as_is("/api/v1/captcha/challenge");
    auto reply =
        send_backend(make_client(ctx.state, ClientKind::Default), std::move(req), {.skip_error_body = true});
    if (!reply) {
        if (reply.error().stage == BackendFailure::NoAnswer)
            return fail(fmt::format("Нет связи с сервером: {}", reply.error().text));
        return fail(fmt::format("Битый challenge: {}", reply.error().text));
    }
    if (reply->status < 200 || reply->status > 299)
        return fail(fmt::format("HTTP {}", http::status_text(reply->status)));
    auto parsed = jsonx::parse_strict(reply->body);
    Result<Challenge> c = parsed ? read_challenge(*parsed) : fail(parsed.error());
    if (!c) return fail("Битый challenge: тело ответа не разобрано как challenge");
    return challenge_json(*c);
}

Result<json> captcha_solve(const Args& a, CommandContext& ctx) {
    Challenge c = CV_TRY(a.record("challenge", read_challenge));
    if (!is_sha256_name(c.algorithm)) return fail(fmt::format("Неподдерживаемый алгоритм: {}", c.algorithm));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto& searches = ctx.state.get<CaptchaSearches>();
    {
        std::lock_guard lk(searches.m);
        if (searches.current) searches.current->store(true);
        searches.current = stop;
    }
    auto n = solve(c, worker_count(), nullptr, {.stop = stop, .max_numbers = kMaxSearchNumbers});
    {
        std::lock_guard lk(searches.m);
        if (searches.current == stop) searches.current.reset();
    }
    if (!n) return fail(n.error());
    return captcha_token(c, *n);
}

// Stops the running search (its captcha_solve answers "Решение капчи остановлено"); answers null.
Result<json> captcha_cancel(const Args&, CommandContext& ctx) {
    auto& searches = ctx.state.get<CaptchaSearches>();
    std::lock_guard lk(searches.m);
    if (searches.current) searches.current->store(true);
    return nullptr;
}

}  // namespace

}  // namespace corvesta::account

CV_COMMAND_FAMILY(captcha) {
    using namespace corvesta::account;
    t.add("captcha_challenge", CommandMode::Task, account::captcha_challenge);
    t.add("captcha_solve", CommandMode::Task, account::captcha_solve);
    t.add("captcha_cancel", CommandMode::Sync, account::captcha_cancel);
}
