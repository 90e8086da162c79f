/*
 * Covers the request to verify a build's files and the verification itself. A request is
 * remembered under the build's name until it is cleared. The check compares files on disk with the
 * hashes of a file list, deletes those that differ and also deletes their stored blobs when these
 * are damaged.
 */
#include "commands/game/file_verify.hpp"
#include "commands/game/state_records.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

namespace fs = std::filesystem;
using test::write_text;

struct FileVerifyCtx {
    test::TempHome home;
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};
};

TEST(RequestFileVerify, NameCheck) {
    FileVerifyCtx c;
    for (const char* bad : {"a/b", "a:b", "a\\b", ".."}) {
        json a = {{"slug", bad}};
        EXPECT_EQ(request_file_verify(Args(a, "request_file_verify"), c.ctx).error(),
                  "недопустимое имя сборки");
    }
    // Requested as "Gamma", looked up as "gamma" and cleared as "GAMMA": letter case must not
    // separate a request from its build.
    json a = {{"slug", "Gamma"}};
    EXPECT_EQ(*request_file_verify(Args(a, "request_file_verify"), c.ctx), nullptr);
    auto& st = c.state.get<GameActionState>();
    // The helpers below work on the shared state while the caller holds its mutex.
    std::lock_guard lk(st.m);
    EXPECT_TRUE(file_verify_requested(st, "gamma", Clock::now()));
    clear_file_verify_request(st, "GAMMA");
    EXPECT_FALSE(file_verify_requested(st, "gamma", Clock::now()));
}

// `content` is what the file should hold, so an entry counts as damaged when the text written to
// disk differs from it.
install::FileEntry entry(std::string path, std::string_view content) {
    install::FileEntry e;
    e.path = std::move(path);
    e.sha256_hex = crypto::sha256_hex(content);
    return e;
}

TEST(VerifyGameFiles, WhichFilesAreCheckedAndRemoved) {
    test::TempHome home;
    fs::path root = home.root() / ".minecraft", blobs = home.root() / "blobs";
    write_text(root / "mods/Good.JAR", "good");
    write_text(root / "mods/bad.jar", "damaged");
    write_text(root / "libraries/x/lib.zip", "damaged");
    write_text(root / "mods/notes.txt", "damaged");
    write_text(root / "config/c.jar", "damaged");
    write_text(root / "mods/seed.jar", "damaged");
    write_text(root / "elsewhere/linked.jar", "damaged");
    fs::create_directories(root / "coremods");
    // linked.jar can be reached through this link under coremods. The checks at the end make sure
    // that nothing is deleted through it.
    fs::create_symlink(root / "elsewhere", root / "coremods/sub");

    // The backslash is deliberate: the entry still has to match mods/bad.jar on disk.
    auto bad = entry("mods\\bad.jar", "right");
    auto lib = entry("libraries/x/lib.zip", "right-lib");
    // The blob of the damaged jar is sound and stays; the library's blob is damaged too.
    write_text(blobs / bad.sha256_hex.substr(0, 2) / bad.sha256_hex.substr(2), "right");
    // A blob lies in a folder named after the first two hex digits of its hash, under the
    // remaining digits.
    write_text(blobs / lib.sha256_hex.substr(0, 2) / lib.sha256_hex.substr(2), "junk");
    auto seed = entry("mods/seed.jar", "right");
    // A seed entry is left alone even though its file differs from the hash.
    seed.seed = true;
    std::vector<install::FileEntry> files = {entry("MODS/Good.JAR", "good"),
                                             entry("mods/Good.JAR", "good"),
                                             bad,
                                             lib,
                                             entry("mods/notes.txt", "right"),
                                             entry("config/c.jar", "right"),
                                             seed,
                                             entry("mods/../mods/bad.jar", "right"),
                                             entry("coremods/sub/linked.jar", "right"),
                                             entry("mods/missing.jar", "right")};
    auto sum = verify_game_files(root, blobs, files);
    // These three are Good.JAR, counted once although it is listed twice, bad.jar and lib.zip. The
    // .txt file, the config folder, the seed, the ".." path, the linked file and the missing one
    // are not hashed.
    EXPECT_EQ(sum.hashed, 3u);
    EXPECT_EQ(sum.removed, 2u);
    // This is the library's blob, which holds "junk". The blob of bad.jar matches its hash and can
    // serve to restore the file.
    EXPECT_EQ(sum.blobs_removed, 1u);
    EXPECT_EQ(sum.failed, 0u);
    EXPECT_FALSE(fs::exists(root / "mods/bad.jar"));
    EXPECT_TRUE(fs::exists(root / "mods/notes.txt"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/linked.jar"));
    EXPECT_TRUE(fs::exists(blobs / bad.sha256_hex.substr(0, 2) / bad.sha256_hex.substr(2)));
    EXPECT_FALSE(fs::exists(blobs / lib.sha256_hex.substr(0, 2) / lib.sha256_hex.substr(2)));
}

}  // namespace
}  // namespace corvesta::game
