/*
 * Pins the texts that launch errors turn into. The first test builds errors from HTTP statuses,
 * response bodies and direct constructors, pairs each text with the kind expected of it, and
 * compares the result with a fixture file that the interface's own test also reads. The second
 * checks the wording of each listed error directly, without the file.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/install/build_requests.hpp"
#include "commands/install/download_worker.hpp"
#include "core/launch_error.hpp"
#include "platform/json.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

namespace fs = std::filesystem;

// The interface's classifier reads the same file (ui/src/lib/rules/crashClassification.test.ts).
const fs::path kTextsFile = fs::path(CORVESTA_FIXTURES_DIR) / "launch_error_texts.json";

}  // namespace

// The command texts of launch errors and the kind the interface must tell from each. A changed
// text fails here until the file is written anew (CORVESTA_WRITE_FIXTURES=1), and then in the
// interface's test if it no longer tells the kind.
TEST(LaunchError, TextsTheInterfaceClassifies) {
    TempHome home;
    home.apply_to_process();  // the refusals write the launcher log
    using install::stage_failure_text;
    using install::storage_failure_text;
    const std::string profile = "получение профиля сборки";
    // The kind is written by hand and not computed here; it only travels to the fixture beside the
    // text. The same status can mean different things: 404 is buildUnavailable while fetching the
    // profile but banner while fetching the manifest, and storage gives storageDenied for 401 and
    // 403 but banner for 404 and 503.
    struct Case {
        LaunchError e;
        const char* kind;
    } cases[] = {
        {stage_failure_text(profile, 401, R"({"detail":"expired"})"), "authExpired"},
        {stage_failure_text(profile, 403, ""), "authExpired"},
        {stage_failure_text("скачивание файлов сборки (https://b.example/f)", 401, ""), "authExpired"},
        {stage_failure_text(profile, 404, R"({"detail":"нет записи"})"), "buildUnavailable"},
        {stage_failure_text(profile, 500, R"({"title":"Упал"})"), "banner"},
        {stage_failure_text("получение манифеста", 404, ""), "banner"},
        {storage_failure_text(403, "<Error><Code>AccessDenied</Code></Error>",
                              "https://cdn.example/ab/cd.blob"),
         "storageDenied"},
        {storage_failure_text(401, "", "https://cdn.example/ab/cd.blob"), "storageDenied"},
        {storage_failure_text(404, "<Code>NoSuchKey</Code>", "https://cdn.example/ab/cd.blob"), "banner"},
        {storage_failure_text(503, "", "https://cdn.example/ab/cd.blob"), "banner"},
        {LaunchError::network("скачивание https://cdn.example/ab/cd.blob: не удалось подключиться"),
         "noConnection"},
        {LaunchError::spawn("permission denied"), "spawnFailed"},
        {LaunchError::jre_not_in_bundle("linux-x64"), "spawnFailed"},
        {LaunchError::cancelled(), "ignored"},
        {LaunchError::io("write /x: нет места"), "banner"},
        {LaunchError::hash_mismatch("aa", "bb"), "banner"},
    };
    ojson rows = ojson::array();
    for (const auto& c : cases) rows.push_back({{"text", launch_error_message(c.e)}, {"kind", c.kind}});
    // The comparison is byte for byte, so the row order, the indent of 2 and the final newline are
    // all part of the fixture. Reordering the cases makes the file stale even if no text changed.
    const std::string want = rows.dump(2) + "\n";
    // Only the exact value "1" rewrites the file. The read below then sees the new content, so a
    // writing run passes and the changes have to be judged from the file's diff.
    if (const char* w = std::getenv("CORVESTA_WRITE_FIXTURES"); w && std::string_view(w) == "1")
        write_text(kTextsFile, want);
    EXPECT_EQ(read_text(kTextsFile), want) << "stale: run with CORVESTA_WRITE_FIXTURES=1";
}

// Most kinds put a fixed prefix before their detail, while a plain message passes through
// unchanged and a cancel has one constant text.
TEST(LaunchErrors, DisplayTexts) {
    struct Case {
        LaunchError e;
        std::string text;
    } cases[] = {
        {LaunchError::message("m"), "m"},
        {LaunchError::network("n"), "network: n"},
        {LaunchError::io("Чтение авторства перед обновлением: x"),
         "io: Чтение авторства перед обновлением: x"},
        {LaunchError::hash_mismatch("aa", "bb"), "sha256 verify failed: expected aa, actual bb"},
        {LaunchError::jre_not_in_bundle("linux-x64"), "JRE для платформы linux-x64 не найден в bundle"},
        {LaunchError::spawn("s"), "spawn: s"},
        {LaunchError::jar_tampered("j"), "jar tampered: j"},
        {LaunchError::cancelled(), "CANCELLED"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_error_message(c.e), c.text);
}
