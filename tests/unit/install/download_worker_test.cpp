/*
 * Pins how a failed blob transfer is explained and classed, and how a file on disk is hashed. A
 * storage answer's status and XML body become a message for the player; a launch error becomes a
 * failure class and a yes or no on retrying. Those checks are plain tables that touch no network
 * or disk, while the hashing check writes a small file under a temporary home.
 */
#include <gtest/gtest.h>

#include "commands/install/download_worker.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::TempHome;
using corvesta::test::write_text;

TEST(DownloadWorker, StorageTexts) {
    // The error code from the body is trimmed and shown in brackets, but left out when it is
    // empty, 65 characters long or not enclosed by its pair of tags.
    struct Case {
        long status;
        std::string body, want;
    } cases[] = {
        {403, "<Error><Code>AccessDenied</Code></Error>",
         "STORAGE_DENIED: хранилище не отдаёт файл (AccessDenied). Файл: f.blob (HTTP 403)"},
        {404, "<Code> NoSuchKey </Code>", "файла нет в хранилище (NoSuchKey). Файл: f.blob (HTTP 404)"},
        {500, "<Code>NoSuchBucket</Code>", "файла нет в хранилище (NoSuchBucket). Файл: f.blob (HTTP 500)"},
        {503, "", "хранилище временно недоступно. Файл: f.blob (HTTP 503)"},
        {416, "", "хранилище не смогло отдать файл (недопустимый диапазон). Файл: f.blob (HTTP 416)"},
        {200, "<Code>SlowDown</Code>", "хранилище просит сбавить темп (SlowDown). Файл: f.blob (HTTP 200)"},
        {418, "<Code>Teapot</Code>", "хранилище ответило отказом (Teapot). Файл: f.blob (HTTP 418)"},
        {401, "", "STORAGE_DENIED: хранилище ответило отказом. Файл: f.blob (HTTP 401)"},
        {404, "<Code></Code>", "файла нет в хранилище. Файл: f.blob (HTTP 404)"},
        {404, "<Code>" + std::string(65, 'x') + "</Code>", "файла нет в хранилище. Файл: f.blob (HTTP 404)"},
        {404, "</Code><Code>NoSuchKey", "файла нет в хранилище. Файл: f.blob (HTTP 404)"},
    };
    // A known code outweighs the status: SlowDown with 200 still reads as a request to slow down,
    // and NoSuchBucket with 500 as a missing file.
    for (const auto& c : cases)
        EXPECT_EQ(storage_failure_text(c.status, c.body, "https://h/a/f.blob").display(), c.want);
    // With no slash to cut at, the whole address serves as the file name.
    EXPECT_EQ(storage_failure_text(503, "", "noslash").display(),
              "хранилище временно недоступно. Файл: noslash (HTTP 503)");
}

TEST(DownloadWorker, FailureClasses) {
    using R = LaunchError::Refusal;
    // In each row retryable goes with Edge. The refusal kind can outrank the status: a plain 503
    // is Edge, but 503 with AuthExpired is Unrelated.
    struct Case {
        LaunchError e;
        FailureClass cls;
        bool retryable;
    } cases[] = {
        {LaunchError::network("x"), FailureClass::Edge, true},
        {LaunchError::hash_mismatch("a", "b"), FailureClass::Edge, true},
        {LaunchError::refused("хранилище временно недоступно. Файл: f", 503), FailureClass::Edge, true},
        {LaunchError::refused("x", 429), FailureClass::Edge, true},
        {LaunchError::refused("x", 404), FailureClass::Object, false},
        {LaunchError::refused("x", 403, R::StorageDenied), FailureClass::Object, false},
        {LaunchError::refused("Стадия x", 503, R::AuthExpired), FailureClass::Unrelated, false},
        {LaunchError::refused("x", 400), FailureClass::Unrelated, false},
        // Only the status decides: a text that reads like a refusal is not one.
        {LaunchError::message("x (HTTP 503)"), FailureClass::Unrelated, false},
        {LaunchError::message("STORAGE_DENIED: x (HTTP 403)"), FailureClass::Unrelated, false},
        {LaunchError::io("x"), FailureClass::Unrelated, false},
        {LaunchError::cancelled(), FailureClass::Unrelated, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_class(c.e), c.cls) << c.e.display();
        EXPECT_EQ(is_retryable_failure(c.e), c.retryable) << c.e.display();
    }
}

TEST(DownloadWorker, HashingFiles) {
    TempHome home;
    write_text(home.root() / "abc", "abc");
    std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(*hash_file(home.root() / "abc"), want);
    std::string upper = want;
    // toupper is defined for values that fit unsigned char, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(*file_has_sha256(home.root() / "abc", upper));
    // A digest one digit short gives a plain false and not an error, which is why the result can
    // be dereferenced directly.
    EXPECT_FALSE(*file_has_sha256(home.root() / "abc", want.substr(1)));
    auto missing = hash_file(home.root() / "none");
    ASSERT_FALSE(missing);
    // The system's own reason follows the last colon and is left open, since its wording can vary.
    EXPECT_TRUE(missing.error().display().starts_with("io: open " + (home.root() / "none").string() + ": "));
}
