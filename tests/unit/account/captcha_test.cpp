#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>

#include "commands/account/captcha.hpp"
#include "platform/runtime.hpp"
#include "support/independent_sha256.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::account;

namespace {

std::string unbase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    // The block decoder counts padding as zero bytes.
    size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

Challenge challenge_for(const std::string& salt, uint64_t solution, uint64_t maxnumber) {
    Challenge c;
    c.algorithm = "SHA-256";
    c.salt = salt;
    c.challenge = test::sha256_hex(salt + std::to_string(solution));
    c.maxnumber = maxnumber;
    c.signature = "sig";
    return c;
}

}  // namespace

TEST(Captcha, DigestMatchesIndependentSha256) {
    for (uint64_t n : {0ull, 7ull, 1234567890ull, 18446744073709551615ull})
        EXPECT_EQ(candidate_digest("соль", n).value(), test::sha256_hex("соль" + std::to_string(n))) << n;
}

TEST(Captcha, TokenIsBase64OfTheCompactSolution) {
    Challenge c = challenge_for("a\"b", 5, 10);
    c.algorithm = "ShA-256";
    c.expires = 99;
    std::string token = captcha_token(c, 5);
    EXPECT_EQ(unbase64(token), "{\"algorithm\":\"ShA-256\",\"challenge\":\"" + c.challenge +
                                   "\",\"number\":5,\"salt\":\"a\\\"b\",\"signature\":\"sig\"}");
    EXPECT_EQ(token.size() % 4, 0u);
}

TEST(Captcha, ChallengeReader) {
    struct Case {
        std::string body, error;  // error empty: accepted
    } cases[] = {
        {R"({"algorithm":"SHA-256","challenge":"c","salt":"s","maxnumber":5,"signature":"g","x":1})", ""},
        {R"({"algorithm":"SHA-256","challenge":"c","salt":"s","maxnumber":5,"signature":"g","expires":null})",
         ""},
        {R"({"algorithm":"SHA-256","challenge":"c","salt":"s","maxnumber":-1,"signature":"g"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"algorithm":"SHA-256","challenge":"c","salt":"s","maxnumber":1.5,"signature":"g"})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"algorithm":"SHA-256","challenge":"c","salt":"s","maxnumber":"5","signature":"g"})",
         "invalid type: string \"5\", expected u64"},
        {R"({"algorithm":"SHA-256","challenge":"c","maxnumber":5,"signature":"g"})", "missing field `salt`"},
        {R"({"algorithm":"SHA-256","challenge":"c","salt":"s","salt":"t","maxnumber":5,"signature":"g"})",
         "duplicate field `salt`"},
    };
    for (const auto& c : cases) {
        auto parsed = jsonx::parse_strict(c.body);
        Result<Challenge> r = parsed ? read_challenge(*parsed) : fail(parsed.error());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(challenge_json(*r)["expires"], nullptr);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Captcha, WorkerShares) {
    std::atomic<bool> stop{false};
    std::string target = test::sha256_hex("s0");
    uint64_t tried = 99;
    struct Case {
        std::string target;
        uint64_t first, max, stride;
        std::optional<uint64_t> found;
        uint64_t tried;
    } cases[] = {
        {target, 0, 0, 8, 0, 1},                     // maxnumber 0: only 0, by worker 0
        {target, 3, 0, 8, std::nullopt, 0},          // first beyond maxnumber: nothing at once
        {test::sha256_hex("s29"), 5, 29, 8, 29, 4},  // 5, 13, 21, 29
        {test::sha256_hex("s30"), 5, 29, 8, std::nullopt, 4},
        {std::string(target.size(), 'A'), 0, 100, 1, std::nullopt, 0},  // upper case never matches
        {target, UINT64_MAX - 1, UINT64_MAX, 8, std::nullopt, 1},       // no wrap past the top
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captcha_worker("s", c.target, c.first, c.max, c.stride, stop, &tried).value(), c.found)
            << c.first;
        EXPECT_EQ(tried, c.tried) << c.first;
    }
    // Upper-case spelling of a real digest: still no match.
    std::string upper = target;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(captcha_worker("s", upper, 0, 10, 1, stop, nullptr).value(), std::nullopt);
    stop = true;
    EXPECT_EQ(captcha_worker("s", target, 0, 10, 1, stop, &tried).value(), std::nullopt);
    EXPECT_EQ(tried, 0u);
}

TEST(Captcha, LastWorkerFindsNearTheEndOfTheRange) {
    // 8 workers, the number is the top of the range and lies in worker 7's share.
    Challenge c = challenge_for("end", 80'007, 80'007);
    SolveStats stats;
    auto r = solve(c, 8, &stats);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 80'007u);
    EXPECT_EQ(stats.tried.at(7), 10'001u);
    for (unsigned i = 0; i < 7; ++i) EXPECT_LE(stats.tried[i], 10'001u);
}

TEST(Captcha, OneFindStopsEveryOtherWorker) {
    // A range of 2^40 numbers: without the shared stop the other shares would take hours.
    Challenge c = challenge_for("stop", 7 + 8 * 20'000, uint64_t{1} << 40);
    SolveStats stats;
    auto r = solve(c, 8, &stats);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 7u + 8 * 20'000);
    ASSERT_EQ(stats.tried.size(), 8u);
    EXPECT_EQ(stats.tried[7], 20'001u);
    for (unsigned i = 0; i < 7; ++i) EXPECT_LT(stats.tried[i], uint64_t{1} << 32) << i;
}

TEST(Captcha, NoSolutionAndSmallRanges) {
    Challenge none = challenge_for("x", 1000, 50);
    EXPECT_EQ(solve(none, 8, nullptr).error(), "Не удалось решить капчу");
    Challenge small = challenge_for("x", 2, 2);  // maxnumber below k - 1: workers 3..7 answer nothing
    SolveStats stats;
    EXPECT_EQ(solve(small, 8, &stats).value(), 2u);
    for (unsigned i = 3; i < 8; ++i) EXPECT_EQ(stats.tried[i], 0u);
}

TEST(Captcha, HugeRangeWithoutSolutionIsBoundedAndStoppable) {
    // The solution lies beyond the bound: the search gives up after exactly the bounded work.
    Challenge huge = challenge_for("h", 50'000, UINT64_MAX);
    SolveStats stats;
    auto r = solve(huge, 8, &stats, {.stop = nullptr, .max_numbers = 40'000});
    EXPECT_EQ(r.error(), "Не удалось решить капчу");
    uint64_t total = 0;
    for (uint64_t t : stats.tried) total += t;
    EXPECT_EQ(total, 40'000u);
    EXPECT_GE(kMaxSearchNumbers, 100'000'000u);

    // A stop from outside ends a search that would otherwise run for the whole default bound.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<Result<uint64_t>> stopped;
    std::thread t(
        [&] { stopped = solve(huge, 8, &stats, {.stop = stop, .max_numbers = kMaxSearchNumbers}); });
    stop->store(true);  // before or after the workers start: either way the search ends now
    t.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->error(), "Решение капчи остановлено");
}

TEST(Captcha, WorkerCountIsCappedAtEight) {
    unsigned k = worker_count();
    EXPECT_GE(k, 1u);
    EXPECT_LE(k, 8u);
    if (auto n = runtime::available_processors()) {
        EXPECT_EQ(k, std::min(*n, 8u));
    }
}
