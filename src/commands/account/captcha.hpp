// Proof-of-work captcha: the challenge from the backend and its solution on all processors;
// commands run as tasks, the search on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::account {

// AppState record: the search of the latest captcha_solve. A newer one or captcha_cancel stops
// it, so abandoned searches do not keep every processor busy.
struct CaptchaSearches {
    std::mutex m;
    std::shared_ptr<std::atomic<bool>> current;
};

struct Challenge {
    std::string algorithm;
    std::string challenge;  // the target digest, lower-case hexadecimal
    std::string salt;
    uint64_t maxnumber = 0;
    std::string signature;
    std::optional<int64_t> expires;
};

Result<Challenge> read_challenge(const json& v);
// The answer of captcha_challenge, keys in the order they are read above.
ojson challenge_json(const Challenge& c);

// Lower-case hexadecimal SHA-256 of the salt followed by n in decimal.
Result<std::string> candidate_digest(std::string_view salt, uint64_t n);

// base64 of the compact solution record {algorithm, challenge, number, salt, signature}.
std::string captcha_token(const Challenge& c, uint64_t number);

// Tries first, first + stride, ... up to maxnumber; gives up as soon as stop is set.
// tried, when given, receives the count of digests computed.
Result<std::optional<uint64_t>> captcha_worker(const std::string& salt, const std::string& target,
                                               uint64_t first, uint64_t maxnumber, uint64_t stride,
                                               const std::atomic<bool>& stop, uint64_t* tried = nullptr);

// The worker count: the processors the process may use, capped at 8, or 4 when unknown.
unsigned worker_count();

struct SolveStats {
    std::vector<uint64_t> tried;  // digests computed by each worker
};

// The most numbers one search tries: far above any real challenge (a few hundred thousand), so a
// huge maxnumber without a solution ends with "Не удалось решить капчу" instead of never.
inline constexpr uint64_t kMaxSearchNumbers = 200'000'000;

struct SolveOptions {
    // Set from outside to stop the search; the search answers "Решение капчи остановлено".
    std::shared_ptr<std::atomic<bool>> stop;
    uint64_t max_numbers = kMaxSearchNumbers;  // numbers 0 .. max_numbers - 1 at most
};

// Runs `workers` searchers on the blocking pool; answers the first number found. Every worker has
// ended when this returns.
Result<uint64_t> solve(const Challenge& c, unsigned workers, SolveStats* stats = nullptr,
                       SolveOptions options = {});

}  // namespace corvesta::account
