/*
 * Tests the captcha commands of the shell: fetching a challenge from the backend, solving it, and
 * stopping a search. A solution is a number whose decimal digits, appended to the salt, hash with
 * SHA-256 to the challenge; the tests build solvable challenges by hashing a known salt and number
 * themselves. The fetch tests use a fake backend, while the solve tests need none. The last two
 * tests start a search too long to finish and check that a newer solve or a cancel ends it with an
 * answer.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "fakenet/fakenet.hpp"
#include "support/independent_sha256.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

std::string unbase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. The
    // padding is subtracted afterwards: "QQ==" decodes to 3 bytes, less 2 leaves 1.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// captcha_solve's arguments: a SHA-256 challenge with the salt "s".
json salted_s_solve(const std::string& target, uint64_t maxnumber) {
    // The target has to be the hash of "s" followed by the number: sha256_hex("s12") is solved by
    // 12, provided maxnumber allows it.
    return json{{"challenge",
                 {{"algorithm", "SHA-256"},
                  {"challenge", target},
                  {"salt", "s"},
                  {"maxnumber", maxnumber},
                  {"signature", "sig"}}}};
}

}  // namespace

TEST(CaptchaShell, ChallengeAnswersAndFailures) {
    TempHome home;
    corvesta::fakenet::Server api;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    ShellProcess shell(env);
    // The 200 rows check that an unknown field is dropped, that an absent "expires" comes back as
    // null and that a negative maxnumber is refused. Status 299 counts as success, so its body is
    // parsed and that fails, whereas 429 and 503 are reported by status alone.
    struct Case {
        int status;
        std::string body;
        json answer;
    } cases[] = {
        {200,
         R"({"algorithm":"SHA-256","challenge":"ab","salt":"s","maxnumber":10,"signature":"g","more":[]})",
         {{"ok",
           {{"algorithm", "SHA-256"},
            {"challenge", "ab"},
            {"salt", "s"},
            {"maxnumber", 10},
            {"signature", "g"},
            {"expires", nullptr}}}}},
        {200,
         R"({"algorithm":"SHA-256","challenge":"ab","salt":"s","maxnumber":10,"signature":"g","expires":7})",
         {{"ok",
           {{"algorithm", "SHA-256"},
            {"challenge", "ab"},
            {"salt", "s"},
            {"maxnumber", 10},
            {"signature", "g"},
            {"expires", 7}}}}},
        {429, "", {{"err", "HTTP 429 Too Many Requests"}}},
        {503, "{}", {{"err", "HTTP 503 Service Unavailable"}}},
        {299, "nope", {{"err", "Битый challenge: тело ответа не разобрано как challenge"}}},
        {200,
         R"({"algorithm":"SHA-256","challenge":"ab","salt":"s","maxnumber":-3,"signature":"g"})",
         {{"err", "Битый challenge: тело ответа не разобрано как challenge"}}},
    };
    for (const auto& c : cases) {
        api.reply("GET", "/api/v1/captcha/challenge",
                  corvesta::fakenet::Reply::text(c.body, c.status, "application/json"));
        json got = shell.call("captcha_challenge");
        got.erase("id");
        EXPECT_EQ(got, c.answer) << c.status << " " << c.body;
    }
    EXPECT_EQ(shell.finish(), 0);
    // Looks at the requests of all rows together: a plain GET without a token or a body.
    for (const auto& r : api.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/api/v1/captcha/challenge");
        EXPECT_FALSE(r.has_header("Authorization"));
        EXPECT_EQ(r.body, "");
    }
    // One request per row shows that the launcher does not retry, not even after 429 or 503.
    EXPECT_EQ(api.count("/api/v1/captcha/challenge"), std::size(cases));
}

TEST(CaptchaShell, ChallengeWithoutBackend) {
    TempHome home;
    int port;
    {
        // The server object ends with this block, leaving a port number on which it no longer
        // serves.
        LoopbackServer gone;
        port = gone.start();
    }
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(port);
    ShellProcess shell(env);
    std::string err = shell.call("captcha_challenge").value("err", "");
    EXPECT_TRUE(err.starts_with("Нет связи с сервером: ")) << err;
    // Some cause must follow the prefix.
    EXPECT_GT(err.size(), std::string("Нет связи с сервером: ").size());
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CaptchaShell, SolveAnswersTheTokenOrRefuses) {
    TempHome home;
    ShellProcess shell(home.env());
    // The quote in the salt checks that the token's JSON is escaped. maxnumber is taken as json so
    // that rows can pass a negative number, a fraction or a string.
    auto challenge = [](std::string algorithm, std::string target, json maxnumber) {
        return json{{"challenge",
                     {{"algorithm", algorithm},
                      {"challenge", target},
                      {"salt", "q\"z"},
                      {"maxnumber", maxnumber},
                      {"signature", "sig=="}}}};
    };
    // The hash of the salt followed by 4321, so 4321 is the answer the search must find below
    // 50,000.
    std::string target = sha256_hex(
        "q\"z"
        "4321");
    // The algorithm name is matched without regard to case, yet the token repeats it as it was
    // given.
    json ok = shell.call("captcha_solve", challenge("sHa-256", target, 50'000));
    ASSERT_TRUE(ok.contains("ok")) << ok;
    // The token is base64 of compact JSON with its keys in ascending order; the server's signature
    // is passed through unchanged.
    EXPECT_EQ(unbase64(ok["ok"]), "{\"algorithm\":\"sHa-256\",\"challenge\":\"" + target +
                                      "\",\"number\":4321,\"salt\":\"q\\\"z\",\"signature\":\"sig==\"}");

    // The same digest in upper case must not match: hashes are compared as lower-case hex text, so
    // the search runs out without a solution.
    std::string upper = target;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // In the third row the solution 4321 lies beyond the limit of 4000. The row with -1 uses a
    // target that 7 would solve, so its error comes from the argument check and not from a failed
    // search.
    struct Case {
        json args;
        std::string err;
    } cases[] = {
        {challenge("SHA256", target, 50'000), "Неподдерживаемый алгоритм: SHA256"},
        {challenge("SHA-512", target, 50'000), "Неподдерживаемый алгоритм: SHA-512"},
        {challenge("SHA-256", target, 4000), "Не удалось решить капчу"},
        {challenge("SHA-256", upper, 50'000), "Не удалось решить капчу"},
        {challenge("SHA-256",
                   sha256_hex("q\"z"
                              "7"),
                   -1),
         "invalid args `challenge` for command `captcha_solve`: invalid value: integer `-1`, expected u64"},
        {challenge("SHA-256", target, 2.5),
         "invalid args `challenge` for command `captcha_solve`: invalid type: floating point `2.5`, expected "
         "u64"},
        {challenge("SHA-256", target, "9"),
         "invalid args `challenge` for command `captcha_solve`: invalid type: string \"9\", expected u64"},
        {json::object(), "command captcha_solve missing required key challenge"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell.call("captcha_solve", c.args)["err"], c.err) << c.args;
    EXPECT_EQ(shell.finish(), 0);
}

// A search over a huge range without a solution would keep every worker busy far beyond any
// real challenge: the next captcha_solve stops it and is answered itself.
TEST(CaptchaShell, NewSolveStopsTheRunningSearch) {
    TempHome home;
    ShellProcess shell(home.env());
    // The id is kept because this request is sent without waiting; its answer is read at the end
    // of the test.
    int hopeless = shell.next_id();
    shell.send({{"id", hopeless},
                {"cmd", "captcha_solve"},
                {"args", salted_s_solve(std::string(64, '0'), UINT64_MAX)}});
    // The two tasks may start in either order: the first easy one may itself be stopped by the
    // hopeless one; the second starts surely after it and stops it.
    json first =
        shell.call("captcha_solve", salted_s_solve(sha256_hex("s12"), 1000), std::chrono::seconds(60));
    EXPECT_TRUE(first.contains("ok") || first["err"] == "Решение капчи остановлено") << first;
    json ok = shell.call("captcha_solve", salted_s_solve(sha256_hex("s12"), 1000), std::chrono::seconds(60));
    EXPECT_TRUE(ok.contains("ok")) << ok;
    // A stopped search still answers its own request, so the caller is not left waiting.
    EXPECT_EQ(shell.wait_answer(hopeless, std::chrono::seconds(60))["err"], "Решение капчи остановлено");
    EXPECT_EQ(shell.finish(), 0);
}

// Leaving the sign-in screen stops the running search through captcha_cancel; a cancel with
// nothing running changes nothing, and the next search runs normally.
TEST(CaptchaShell, CancelStopsTheRunningSearch) {
    TempHome home;
    ShellProcess shell(home.env());
    // With no search running, a cancel still succeeds with null.
    EXPECT_EQ(ok_of(shell.call("captcha_cancel")), nullptr);
    int hopeless = shell.next_id();
    shell.send({{"id", hopeless},
                {"cmd", "captcha_solve"},
                {"args", salted_s_solve(std::string(64, '0'), UINT64_MAX)}});
    // The search registers when its task starts, which may come after a cancel sent at once:
    // cancel again until the solve has answered.
    for (int i = 0; i < 100'000 && !shell.answered(hopeless); ++i)
        ASSERT_EQ(ok_of(shell.call("captcha_cancel")), nullptr);
    // A cancelled search gives the same error as one displaced by a newer solve.
    EXPECT_EQ(shell.wait_answer(hopeless, std::chrono::seconds(60))["err"], "Решение капчи остановлено");
    // The earlier cancels must not carry over: this search runs to its end and finds 12.
    json ok = shell.call("captcha_solve", salted_s_solve(sha256_hex("s12"), 1000), std::chrono::seconds(60));
    EXPECT_TRUE(ok.contains("ok")) << ok;
    EXPECT_EQ(shell.finish(), 0);
}
