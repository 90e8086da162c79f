/*
 * Fetches a proof-of-work challenge, searches for the number whose salted SHA-256 equals the
 * target, and packs it into a base64 token. captcha_challenge answers a checked record, and
 * captcha_solve reads a record of the same shape as its argument. solve then deals the numbers out
 * to workers on the blocking pool and returns once all of them have ended. The workers share one
 * stop flag, which captcha_solve also publishes in CaptchaSearches so that a newer search or
 * captcha_cancel can end this one from another thread.
 */
#include "commands/account/captcha.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>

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

bool is_sha256_name(std::string_view name) {
    constexpr std::string_view kName = "sha-256";
    if (name.size() != kName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
        // input, hence the unsigned cast. "SHA-256" passes, while "sha256" already failed on its
        // length of 6 against 7.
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
    // Two digits form one byte, high half first: "a3" gives 10 << 4 | 3 = 163.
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
        // The largest uint64_t has 20 decimal digits, so 24 characters are enough and to_chars
        // cannot fail. It writes no terminator, so the length comes from the end pointer.
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        (void)ec;
        // Overwrites whatever the previous candidate left in work_, so each digest covers the salt
        // and its own number only.
        CV_TRY_VOID(work_.assign_state(base_));
        work_.update({digits, static_cast<size_t>(end - digits)});
        return work_.finish();
    }

  private:
    // work_ is reused by each digest call, so a Hasher must stay with one thread; captcha_worker
    // makes its own.
    crypto::Sha256Stream base_, work_;
};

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
    // An absent expiry is written as null, so the key is present either way.
    return ojson{{"algorithm", c.algorithm}, {"challenge", c.challenge},
                 {"salt", c.salt},           {"maxnumber", c.maxnumber},
                 {"signature", c.signature}, {"expires", c.expires ? ojson(*c.expires) : ojson(nullptr)}};
}

// Hashes the salt anew on each call, which suits a single number; the search keeps one Hasher
// instead. Salt "ab" with n = 7 hashes the three bytes "ab7".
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
    // The replace handler substitutes invalid UTF-8 in the challenge's strings, where the default
    // handler would throw.
    return base64::encode(s.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

// An empty result means exhausted, stopped or unsearchable alike; an error means hashing failed.
// With first 1, stride 4 and maxnumber 10 it tries 1, 5 and 9, then ends because 10 - 9 is less
// than 4.
Result<std::optional<uint64_t>> captcha_worker(const std::string& salt, const std::string& target,
                                               uint64_t first, uint64_t maxnumber, uint64_t stride,
                                               const std::atomic<bool>& stop, uint64_t* tried) {
    uint64_t count = 0;
    // Each exit goes through here, so the count is reported for failed and stopped searches too.
    auto done = [&](Result<std::optional<uint64_t>> r) {
        if (tried) *tried = count;
        return r;
    };
    auto want = target_bytes(target);
    // A stride of 0 would test the same number forever.
    if (first > maxnumber || stride == 0 || !want) return done(std::nullopt);
    Hasher h(salt);
    for (uint64_t n = first;;) {
        // Relaxed order is enough, as the flag guards no data: results travel under the mutex in
        // solve.
        if (stop.load(std::memory_order_relaxed)) return done(std::nullopt);
        auto d = h.digest(n);
        if (!d) return done(std::unexpected(d.error()));
        ++count;
        if (std::equal(d->begin(), d->end(), want->begin())) return done(n);
        // n never exceeds maxnumber, so this subtraction cannot wrap, whereas testing n + stride
        // could near the top of uint64_t.
        if (maxnumber - n < stride) return done(std::nullopt);
        n += stride;
    }
}

unsigned worker_count() {
    return static_cast<unsigned>(runtime::pool_threads(kMaxWorkers));
}

Result<uint64_t> solve(const Challenge& c, unsigned workers, SolveStats* stats, SolveOptions options) {
    // Owned jointly by solve and the tasks, since a task may still be releasing its copy after
    // solve returns. All fields changed by the workers are guarded by m, except the atomic flag.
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
    // maxnumber is inclusive but max_numbers is a count, hence the minus 1: a maxnumber of
    // 1,000,000,000 under a limit of 200,000,000 ends at 199,999,999. A limit of 0 is handled
    // apart because 0 - 1 would wrap.
    const uint64_t max = options.max_numbers == 0 ? 0 : std::min(c.maxnumber, options.max_numbers - 1);
    if (options.max_numbers == 0) workers = 0;
    for (unsigned i = 0; i < workers; ++i) {
        runtime::spawn_blocking_raw([sh, i, workers, salt = c.salt, target = c.challenge, max] {
            uint64_t tried = 0;
            std::optional<uint64_t> found;
            std::optional<std::string> panic;
            try {
                // Worker i starts at i and steps by the worker count, so each number up to max
                // belongs to exactly one worker.
                auto got = captcha_worker(salt, target, i, max, workers, *sh->stop, &tried);
                if (got)
                    found = *got;
                else
                    panic = fmt::format("worker {}: {}", i, got.error());
            } catch (...) {
                // No exception may skip the block below: without its ++ended, solve would wait
                // forever.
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
            // A worker that merely ran out of numbers leaves the flag alone, so the others finish
            // their shares.
            if (found || sh->panic) sh->stop->store(true, std::memory_order_relaxed);
            ++sh->ended;
            sh->cv.notify_all();
        });
    }
    std::unique_lock lk(sh->m);
    // The last condition covers an exhausted range, an outside stop and zero workers, where 0 == 0
    // holds at once.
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
    // Rebuilt from the parsed record rather than passed on as the raw body.
    return challenge_json(*c);
}

Result<json> captcha_solve(const Args& a, CommandContext& ctx) {
    Challenge c = CV_TRY(a.record("challenge", read_challenge));
    if (!is_sha256_name(c.algorithm)) return fail(fmt::format("Неподдерживаемый алгоритм: {}", c.algorithm));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto& searches = ctx.state.get<CaptchaSearches>();
    {
        // The lock covers only the swap of flags, not the search, so captcha_cancel can get in
        // while solve runs. A fresh flag for each search keeps stopping the old one from touching
        // the new one.
        std::lock_guard lk(searches.m);
        if (searches.current) searches.current->store(true);
        searches.current = stop;
    }
    auto n = solve(c, worker_count(), nullptr, {.stop = stop, .max_numbers = kMaxSearchNumbers});
    {
        std::lock_guard lk(searches.m);
        // A newer search may have put its own flag here meanwhile; clearing that would leave it
        // impossible to cancel.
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
