#include "commands/game/jvm_error_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace corvesta::game {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The umask of this test program for one test; files are made as permissive as it allows.
struct OpenUmask {
    mode_t before = ::umask(0);
    ~OpenUmask() { ::umask(before); }
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// What an error file of HotSpot holds about the command line.
std::string error_file_text(const std::string& token, const std::string& game_token) {
    return "#  SIGSEGV (0xb)\nCommand Line: -Dcorvesta.session.token=" + token +
           " -Xmx2g corvesta.Main --accessToken " + game_token +
           "\njvm_args: -Dcorvesta.session.token=" + token +
           " -Xmx2g\njava_command: corvesta.Main --username Steve --accessToken " + game_token + "\nend\n";
}

// Only the values go: the options around them stay.
constexpr const char* kMasked =
    "#  SIGSEGV (0xb)\nCommand Line: -Dcorvesta.session.token=*** -Xmx2g corvesta.Main --accessToken ***\n"
    "jvm_args: -Dcorvesta.session.token=*** -Xmx2g\n"
    "java_command: corvesta.Main --username Steve --accessToken ***\nend\n";

const LaunchSecrets kSecrets = {"api-token-0123", "game-token-4567"};

TEST(JvmErrorFile, OptionPointsIntoThePrivateFolder) {
    struct Case {
        const char* game;
        const char* option;
    } cases[] = {
        {"/d/instances/alpha/.minecraft",
         "-XX:ErrorFile=/d/instances/alpha/.minecraft/.cv-jvm-errors/hs_err_pid%p.log"},
        // The JVM reads "%" as the start of a pattern: one of the path is doubled.
        {"/d/100%/x%p", "-XX:ErrorFile=/d/100%%/x%%p/.cv-jvm-errors/hs_err_pid%p.log"},
        {"/d/with blank", "-XX:ErrorFile=/d/with blank/.cv-jvm-errors/hs_err_pid%p.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(jvm_error_file_option(c.game), c.option);
}

// Where the JVM left its file, and what the game folder has afterwards.
TEST(JvmErrorFile, TheMaskedCopyIsPlacedAndNoUnmaskedOneStays) {
    OpenUmask open;
    const std::string text = error_file_text("api-token-0123", "game-token-4567");
    struct Case {
        const char* name;
        bool in_private;           // the JVM wrote into the private folder
        bool in_game;              // a file of that name is in the game folder
        bool older;                // ... and it was there before the start
        bool placed;               // the answer names <game>/hs_err_pid<pid>.log
        const char* game_text;     // what the game folder's file holds afterwards ("" none)
        const char* private_text;  // what the private folder's file holds afterwards ("" none)
    } cases[] = {
        {"written privately", true, false, false, true, kMasked, ""},
        {"fallback into the game folder", false, true, false, true, kMasked, ""},
        {"an older file of the same name stays", true, true, true, false, "older run", kMasked},
        {"an older file is never this run's", false, true, true, false, "older run", ""},
        {"no file at all", false, false, false, false, "", ""},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        fs::path game = home.root() / "game";
        ASSERT_TRUE(prepare_jvm_error_folder(game)) << c.name;
        fs::path priv = game / ".cv-jvm-errors/hs_err_pid4242.log", here = game / "hs_err_pid4242.log";
        if (c.in_private) write_text(priv, text);
        if (c.in_game) write_text(here, c.older ? "older run" : text);
        CrashFileSnapshot before;
        if (c.older) before.insert("hs_err_pid4242.log");

        auto placed = place_masked_jvm_error_file(game, 4242, kSecrets, before);
        EXPECT_EQ(placed, c.placed ? std::optional<fs::path>(here) : std::nullopt) << c.name;
        EXPECT_EQ(fs::exists(here) ? read_text(here) : "", c.game_text) << c.name;
        EXPECT_EQ(fs::exists(priv) ? read_text(priv) : "", c.private_text) << c.name;
        if (c.placed) {
            EXPECT_EQ(mode_of(here), 0600u) << c.name;
        }
        if (*c.private_text) {
            EXPECT_EQ(mode_of(priv), 0600u) << c.name;
        }
        EXPECT_EQ(mode_of(game / ".cv-jvm-errors"), 0700u) << c.name;
    }
}

// Every regular file below `root` that holds one of `secrets`.
std::vector<std::string> files_holding(const fs::path& root, const LaunchSecrets& secrets) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string text = read_text(e.path());
        for (const auto& s : secrets)
            if (text.find(s) != std::string::npos) out.push_back(e.path().string() + ": " + s);
    }
    return out;
}

TEST(JvmErrorFile, ARealJvmCrashIsWrittenPrivatelyAndOnlyItsMaskedCopyStays) {
    OpenUmask open;
    test::TempHome home;
    fs::path game = home.root() / "100% played" / ".minecraft";
    ASSERT_TRUE(prepare_jvm_error_folder(game));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TESTGAME_SCRIPT=jvmcrash");
    process::SpawnRequest req;
    req.program = CORVESTA_JAVA;
    req.argv = {CORVESTA_JAVA,
                "-Dcorvesta.session.token=api-token-0123",
                jvm_error_file_option(game),
                "-cp",
                CORVESTA_TESTGAME_JAR,
                "corvesta.testgame.TestGame",
                "--accessToken",
                "game-token-4567"};
    req.env = env;
    req.cwd = game;
    auto child = process::spawn(req);
    ASSERT_TRUE(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    // The JVM took the option, "%" and all, and left the game folder alone.
    const std::string name = "hs_err_pid" + std::to_string(child->pid) + ".log";
    ASSERT_TRUE(fs::is_regular_file(game / ".cv-jvm-errors" / name));
    EXPECT_FALSE(fs::exists(game / name));
    EXPECT_NE(read_text(game / ".cv-jvm-errors" / name).find("api-token-0123"), std::string::npos);

    auto placed = place_masked_jvm_error_file(game, uint32_t(child->pid), kSecrets, {});
    ASSERT_EQ(placed, game / name);
    EXPECT_EQ(mode_of(game / name), 0600u);
    std::string text = read_text(game / name);
    EXPECT_NE(text.find("SIGSEGV"), std::string::npos);
    EXPECT_NE(text.find("jvm_args: -Dcorvesta.session.token=***"), std::string::npos) << text;
    EXPECT_NE(text.find("java_command: corvesta.testgame.TestGame --accessToken ***"), std::string::npos);
    EXPECT_EQ(files_holding(home.root(), kSecrets), std::vector<std::string>{});
}

TEST(JvmErrorFile, FolderIsThePlayersAloneAndLeftoversOfEndedJvmsArePlaced) {
    OpenUmask open;
    test::TempHome home;
    fs::path game = home.root() / "game";
    fs::create_directories(game / ".cv-jvm-errors");
    fs::permissions(game / ".cv-jvm-errors", fs::perms::all);

    // A JVM that ended after its launcher: its pid is free again.
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string ended_name = "hs_err_pid" + std::to_string(ended) + ".log";
    const std::string live_name = "hs_err_pid" + std::to_string(::getpid()) + ".log";
    write_text(game / ".cv-jvm-errors" / ended_name, error_file_text("old-api-token", "old-game-token"));
    write_text(game / ".cv-jvm-errors" / live_name, "a JVM that runs still");
    // One that found no private folder and wrote into the game folder, and one of a live JVM there.
    pid_t loose = ::fork();
    if (loose == 0) ::_exit(0);
    ASSERT_GT(loose, 0);
    ASSERT_EQ(::waitpid(loose, nullptr, 0), loose);
    const std::string loose_name = "hs_err_pid" + std::to_string(loose) + ".log";
    write_text(game / loose_name, error_file_text("loose-api-token", "loose-game-token"));
    write_text(game / live_name, error_file_text("live-api-token", "live-game-token"));

    ASSERT_TRUE(prepare_jvm_error_folder(game));
    EXPECT_EQ(mode_of(game / ".cv-jvm-errors"), 0700u);
    // Its launcher did not know that run's secrets: the session keys hide them.
    EXPECT_EQ(read_text(game / ended_name), kMasked);
    EXPECT_EQ(mode_of(game / ended_name), 0600u);
    EXPECT_FALSE(fs::exists(game / ".cv-jvm-errors" / ended_name));
    EXPECT_EQ(read_text(game / ".cv-jvm-errors" / live_name), "a JVM that runs still");
    EXPECT_EQ(read_text(game / loose_name), kMasked);
    EXPECT_EQ(mode_of(game / loose_name), 0600u);
    EXPECT_EQ(read_text(game / live_name), error_file_text("live-api-token", "live-game-token"));

    // A link planted in the folder's place is refused, never followed.
    fs::path other = home.root() / "other";
    fs::create_directories(other);
    fs::path linked = home.root() / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(other, linked / ".cv-jvm-errors");
    EXPECT_FALSE(prepare_jvm_error_folder(linked));
    EXPECT_EQ(mode_of(other), 0777u);
}

}  // namespace
}  // namespace corvesta::game
