// launch_v2 through command-shell on the demo fake network: the Java choices, the command line and
// environment the game gets, the busy lock, a cancel before the spawn, prepare_launch_v2.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <thread>

#include <fmt/format.h>

#include "support/demo_network.hpp"
#include "support/uihost_packages.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// A java that records its command line and environment into <dir>/argv and <dir>/env (and the
// argument file it is handed, read first, into <dir>/argfile), then runs the real one; the
// launcher's probes go straight to the real one, or, with `probe_answer`, get that properties
// block instead.
fs::path recording_java(const fs::path& dir, const std::string& probe_answer = "") {
    fs::create_directories(dir / "bin");
    fs::path java = dir / "bin" / "java";
    std::string real = fs::canonical("/usr/bin/java").string();
    std::string probe;
    if (!probe_answer.empty())
        probe = "if [ \"$1\" = -XshowSettings:properties ]; then\n  printf '" + probe_answer +
                "' >&2\n  exit 0\nfi\n";
    write_text(java, "#!/bin/sh\n" + probe +
                         "if [ \"$1\" != -XshowSettings:properties ]; then\n"
                         "  case \"$1\" in @*) cat \"${1#@}\" > '" +
                         dir.string() + "/argfile';; esac\n  printf '%s\\n' \"$@\" > '" + dir.string() +
                         "/argv'\n  env > '" + dir.string() + "/env'\nfi\nexec '" + real + "' \"$@\"\n");
    ::chmod(java.c_str(), 0755);
    return java;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(file_text(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The arguments the game got: the recorded command line, or, when that is one "@file", the
// file's lines as the launcher quotes them (one argument per line, in double quotes, with
// backslash escapes).
std::vector<std::string> game_arguments(const fs::path& rec) {
    auto argv = lines_of(rec / "argv");
    if (argv.size() != 1 || !argv[0].starts_with("@")) return argv;
    std::vector<std::string> out;
    for (const auto& line : lines_of(rec / "argfile")) {
        EXPECT_TRUE(line.size() >= 2 && line.front() == '"' && line.back() == '"') << line;
        std::string arg;
        for (size_t i = 1; i + 1 < line.size(); ++i) {
            char c = line[i];
            if (c == '\\' && i + 2 < line.size()) {
                char e = line[++i];
                c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 'f' ? '\f' : e;
            }
            arg += c;
        }
        out.push_back(arg);
    }
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

json start(ShellProcess& sh, json args) {
    json r = sh.call("launch_v2", args, 300s);
    EXPECT_TRUE(r.contains("ok")) << r << sh.stderr_text();
    return r.value("ok", json());
}

// Ends a game whose start was already seen, and waits for its end.
void stop_game(ShellProcess& sh, const json& started) {
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], started["pid"]);
    EXPECT_TRUE(sh.wait_payload("launcher://done", 60s));
}

TEST(LaunchV2, SystemPathGetsTheWholeCommandLineAndEnvironment) {
    DemoNetwork net;
    fs::path rec = net.home.root() / "rec";
    fs::path java = recording_java(rec);
    ShellProcess sh = net.shell("hang");
    json session = demo_sign_in(sh);
    json args = demo_launch_args(session);
    args["jreChoice"] = {{"kind", "system_path"}, {"path", java.string()}};
    args["ramMb"] = 2048;
    args["fullscreen"] = true;
    args["autoJoinServer"] = "play.example.net:25565";
    args["extra"] = "ignored";
    json started = start(sh, args);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["java_exe"], java.string());
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));

    // The done event can come before the java script has written its record.
    for (int i = 0; i < 300 && file_text(rec / "env").empty(); ++i) std::this_thread::sleep_for(100ms);
    // Only the argument file stands in the command line: the game's own descriptor, nothing on disk.
    auto command_line = lines_of(rec / "argv");
    ASSERT_EQ(command_line.size(), 1u);
    ASSERT_TRUE(command_line[0].starts_with("@/proc/self/fd/")) << command_line[0];
    EXPECT_TRUE(fs::is_empty(net.home.data_dir() / "config/launch-args"));
    EXPECT_EQ(sh.stderr_text().find("не читает файл параметров"), std::string::npos);
    auto argv = game_arguments(rec);
    ASSERT_FALSE(argv.empty());
    fs::path game = net.home.data_dir() / "instances/alpha/.minecraft";
    EXPECT_TRUE(argv[0].starts_with("-javaagent:")) << argv[0];
    EXPECT_TRUE(has(argv, "-Xms1024m"));
    EXPECT_TRUE(has(argv, "-Xmx2048m"));
    EXPECT_TRUE(std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
        return a.starts_with("-Dauthlibinjector.yggdrasil.prefetched=");
    }));
    EXPECT_TRUE(has(argv, "-Dcorvesta.session.token=" + session["accessToken"].get<std::string>()));
    // The version file's own arguments, filled in, then the main class and the game arguments.
    auto main = std::find(argv.begin(), argv.end(), "corvesta.testgame.TestGame");
    ASSERT_NE(main, argv.end());
    std::vector<std::string> game_args(main + 1, argv.end());
    EXPECT_EQ(game_args, (std::vector<std::string>{"--username", session["username"], "--gameDir",
                                                   game.string(), "--hold", "--fullscreen",
                                                   "--quickPlayMultiplayer", "play.example.net:25565"}));
    auto env = lines_of(rec / "env");
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.starts_with("CORVESTA_SESSION_BROKER_PORT=");
    }));
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.starts_with("CORVESTA_SESSION_BROKER_SECRET=") && e.size() == 31 + 32;
    }));
    // The secret and the tokens never reach the launcher's own output.
    std::string secret;
    for (const auto& e : env)
        if (e.starts_with("CORVESTA_SESSION_BROKER_SECRET=")) secret = e.substr(31);
    EXPECT_EQ(sh.stderr_text().find(secret), std::string::npos);
    stop_game(sh, started);
    EXPECT_EQ(sh.finish(), 0);
}

// A java whose own probe in the launch gives no version (it answered the choice's probe, then
// timed out or printed nothing readable): the token still stays off the command line.
TEST(LaunchV2, AJavaOfUnknownVersionGetsTheArgumentFile) {
    DemoNetwork net;
    fs::path jdk = net.home.root() / "jdk";
    fs::path rec = net.home.root() / "rec";
    fs::create_directories(rec);
    fs::create_directories(jdk / "bin");
    fs::path java = jdk / "bin" / "java";
    std::string real = fs::canonical("/usr/bin/java").string();
    write_text(java,
               "#!/bin/sh\nif [ \"$1\" = -XshowSettings:properties ]; then\n  if [ ! -e '" + rec.string() +
                   "/probed' ]; then : > '" + rec.string() + "/probed'; exec '" + real +
                   "' \"$@\"; fi\n  printf 'Property settings:\\n    os.arch = amd64\\n' >&2\n  exit 0\nfi\n"
                   "printf '%s\\n' \"$@\" > '" +
                   rec.string() + "/argv'\nexec '" + real + "' \"$@\"\n");
    ::chmod(java.c_str(), 0755);
    ShellProcess sh = net.shell("print:up|exit:0", {{"JAVA_HOME", jdk.string()}});
    json session = demo_sign_in(sh);
    json args = demo_launch_args(session);
    args["jreChoice"] = {{"kind", "system_auto"}};
    json started = start(sh, args);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["java_exe"], java.string());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto argv = lines_of(rec / "argv");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_TRUE(argv[0].starts_with("@/proc/self/fd/")) << argv[0];
    EXPECT_NE(sh.stderr_text().find("[launch] версия Java не определена — параметры игры переданы файлом"),
              std::string::npos)
        << sh.stderr_text();
    EXPECT_EQ(sh.stderr_text().find("не читает файл параметров"), std::string::npos);
    EXPECT_EQ(sh.finish(), 0);
}

// Where the system gives no memory file the text goes in a file on disk, and the log says so. The
// launcher ends (here killed) before its game read it: the file, tokens inside, goes at the next
// launch, however young it is.
TEST(LaunchV2, AnArgumentFileLeftByAKilledLauncherGoesAtTheNextLaunch) {
    DemoNetwork net;
    fs::path folder = net.home.data_dir() / "config/launch-args";
    fs::path pid_file = net.home.root() / "game.pid";
    // A java path that never starts a JVM, so nothing reads the file.
    fs::path rec = net.home.root() / "stuck";
    fs::create_directories(rec / "bin");
    fs::path java = rec / "bin" / "java";
    std::string real = fs::canonical("/usr/bin/java").string();
    write_text(java, "#!/bin/sh\nif [ \"$1\" = -XshowSettings:properties ]; then exec '" + real +
                         "' \"$@\"; fi\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() +
                         ".tmp' '" + pid_file.string() + "'\nexec sleep 1000\n");
    ::chmod(java.c_str(), 0755);
    std::vector<fs::path> left;
    {
        ShellProcess first = net.shell(
            "exit:0",
            {{"LD_PRELOAD", CORVESTA_NO_MEMFD}, {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}});
        json args = demo_launch_args(demo_sign_in(first));
        args["jreChoice"] = {{"kind", "system_path"}, {"path", java.string()}};
        ASSERT_TRUE(start(first, args).is_object());
        EXPECT_NE(
            first.stderr_text().find("[launch] файл параметров игры в памяти не создан: memfd_create: "),
            std::string::npos)
            << first.stderr_text();
        first.kill_now();
        pid_t game = 0;
        for (int i = 0; i < 3000 && game == 0; ++i) {
            std::ifstream in(pid_file);
            if (!(in >> game)) std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(game, 0);
        ::kill(game, SIGKILL);
        for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path());
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(file_text(left[0]).find("-Dcorvesta.session.token="), std::string::npos);

    ShellProcess next = net.shell("exit:0");
    json started = start(next, demo_launch_args(demo_sign_in(next)));
    ASSERT_TRUE(started.is_object());
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_NE(
        next.stderr_text().find("[launch] убрано файлов параметров игры, оставшихся от прошлых запусков: 1"),
        std::string::npos)
        << next.stderr_text();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next.wait_payload("launcher://done", 60s));
    EXPECT_EQ(next.finish(), 0);
}

// What stands in place of the launcher's own argument-file folder makes way for a real folder,
// and the log says so: a link is replaced (what it points to is left alone), a file is put aside.
TEST(LaunchV2, WhatStandsInPlaceOfTheArgumentFolderMakesWay) {
    struct Case {
        std::string name;
        bool link;
        std::string line;  // after the folder's path
    } cases[] = {
        {"a link", true, " — символическая ссылка, заменяем настоящей папкой"},
        {"a plain file", false, " лежал файл — отложен в "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DemoNetwork net;
        fs::path folder = net.home.data_dir() / "config/launch-args";
        fs::path elsewhere = net.home.root() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directories(folder.parent_path());
        if (c.link)
            fs::create_directory_symlink(elsewhere, folder);
        else
            write_text(folder, "left by someone");
        ShellProcess sh = net.shell("print:up|exit:0");
        json started = start(sh, demo_launch_args(demo_sign_in(sh)));
        ASSERT_TRUE(started.is_object()) << started << sh.stderr_text();
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
        EXPECT_FALSE(fs::is_symlink(folder));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (!c.link) {
            EXPECT_EQ(file_text(folder.string() + ".bad"), "left by someone");
        }
        const std::string line = c.link ? "[launch] папка параметров игры " + folder.string() + c.line
                                        : "[launch] на месте папки параметров игры " + folder.string() +
                                              c.line + folder.string() + ".bad";
        EXPECT_NE(sh.stderr_text().find(line), std::string::npos) << sh.stderr_text();
        EXPECT_NE(file_text(net.home.data_dir() / "logs/launcher.log").find(line), std::string::npos);
        EXPECT_EQ(sh.finish(), 0);
    }
}

TEST(LaunchV2, AJavaOlderThanNineKeepsTheCommandLineAndSaysSo) {
    DemoNetwork net;
    json record = net.build_record("alpha");
    record["javaMajor"] = 8;
    net.api.reply("GET", "/api/v2/launcher/build/alpha", fakenet::Reply::json(record));
    fs::path rec = net.home.root() / "rec";
    fs::path java =
        recording_java(rec, "Property settings:\\n    java.version = 1.8.0_392\\n    os.arch = amd64\\n");
    ShellProcess sh = net.shell("exit:0");
    json session = demo_sign_in(sh);
    json args = demo_launch_args(session);
    args["jreChoice"] = {{"kind", "system_path"}, {"path", java.string()}};
    json started = start(sh, args);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["java_exe"], java.string());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto argv = lines_of(rec / "argv");
    EXPECT_TRUE(has(argv, "-Dcorvesta.session.token=" + session["accessToken"].get<std::string>()));
    EXPECT_TRUE(has(argv, "corvesta.testgame.TestGame"));
    EXPECT_FALSE(fs::exists(rec / "argfile"));
    const std::string line = "[launch] Java 8 не читает файл параметров";
    EXPECT_NE(sh.stderr_text().find(line), std::string::npos) << sh.stderr_text();
    EXPECT_NE(file_text(net.home.data_dir() / "logs/launcher.log").find(line), std::string::npos);
    EXPECT_EQ(sh.finish(), 0);
}

// Version files before 1.13 as the publisher writes them: one "minecraftArguments" text, no JVM
// arguments. The real JVM must find the main class on the launcher's classpath, and the stand-in
// game prints the options and the library path it got. A file of the new form runs beside them.
TEST(LaunchV2, OldVersionFilesStartTheGameWithTheirOwnOptions) {
    DemoNetwork net;
    ShellProcess sh = net.shell("args|prop:java.library.path|exit:0");
    json session = demo_sign_in(sh);
    const fs::path game = net.home.data_dir() / "instances/alpha/.minecraft";
    const std::string user = session["username"], api_token = session["accessToken"];
    std::string uuid = session["uuid"];
    std::erase(uuid, '-');
    // What the broker hands the game (mint.json); it stands where the templates ask for the token.
    const std::string game_token = "demo-game-token";
    const std::string dir = game.string(), assets = (game / "assets").string();
    const std::string natives = (game / "natives").string(),
                      client = (game / "versions/demo/demo.jar").string();
    auto old_file = [](const std::string& index, const std::string& text) {
        json v = json::parse(R"({"id": "demo", "mainClass": "corvesta.testgame.TestGame", "type": "release",
            "minimumLauncherVersion": 14, "libraries": [{"name": "net.minecraft:launchwrapper:1.12"}]})");
        v["assetIndex"] = {{"id", index}, {"url", "https://example.invalid/" + index + ".json"}};
        v["minecraftArguments"] = text;
        return v;
    };
    const std::string old_text =
        "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
        "${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken "
        "${auth_access_token} ";
    const std::vector<std::string> old_jvm = {"-Djava.library.path=" + natives, "-cp", client};
    auto old_game = [&](const std::string& mc, const std::string& index) {
        return std::vector<std::string>{"--username",    user,      "--version",    mc,    "--gameDir", dir,
                                        "--assetsDir",   assets,    "--assetIndex", index, "--uuid",    uuid,
                                        "--accessToken", game_token};
    };
    auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string mc;
        int java;  // 8: a java that says it is 8, so the command line is used; else the real one
        json version;
        std::vector<std::string> jvm, game;
    };
    const Case cases[] = {
        {"1.7.10", 8,
         old_file("1.7.10", old_text + "--userProperties ${user_properties} --userType ${user_type}"),
         old_jvm, plus(old_game("1.7.10", "1.7.10"), {"--userProperties", "{}", "--userType", "msa"})},
        {"1.8.9", 8,
         old_file("1.8", old_text + "--userProperties ${user_properties} --userType ${user_type}"), old_jvm,
         plus(old_game("1.8.9", "1.8"), {"--userProperties", "{}", "--userType", "msa"})},
        {"1.12.2", 17, old_file("1.12", old_text + "--userType ${user_type} --versionType ${version_type}"),
         old_jvm, plus(old_game("1.12.2", "1.12"), {"--userType", "msa", "--versionType", "release"})},
        {"1.6.4",
         17,
         old_file("legacy",
                  "--username ${auth_player_name} --session ${auth_session} --version ${version_name} "
                  "--gameDir ${game_directory} --assetsDir ${game_assets}"),
         old_jvm,
         {"--username", user, "--session", "token:" + game_token + ":" + uuid, "--version", "1.6.4",
          "--gameDir", dir, "--assetsDir", assets}},
        {"1.20.1",
         17,
         net.build_record("alpha")["versionJson"],
         {"-cp", client},
         {"--username", user, "--gameDir", dir, "--hold"}},
    };
    auto hex = [](const std::string& s) {
        std::string out = "x";
        for (unsigned char c : s) out += fmt::format("{:02x}", c);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mc);
        json record = net.build_record("alpha");
        record["mcVersion"] = c.mc;
        record["javaMajor"] = c.java;
        record["versionJson"] = c.version;
        net.api.reply("GET", "/api/v2/launcher/build/alpha", fakenet::Reply::json(record));
        fs::path rec = net.home.root() / ("rec-" + c.mc);
        fs::path java =
            c.java == 8
                ? recording_java(rec,
                                 "Property settings:\\n    java.version = 1.8.0_392\\n    os.arch = amd64\\n")
                : recording_java(rec);
        json args = demo_launch_args(session);
        args["jreChoice"] = {{"kind", "system_path"}, {"path", java.string()}};
        args["ramMb"] = 2048;
        json started = start(sh, args);
        ASSERT_TRUE(started.is_object());
        EXPECT_EQ(started["java_exe"], java.string());
        ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));

        // What the game's main got, as the game printed it.
        std::vector<std::string> printed;
        for (bool last = false; !last;) {
            auto line = sh.wait_payload("launcher://mc-stdout", 60s);
            ASSERT_TRUE(line) << sh.stderr_text();
            std::string text = (*line)["line"];
            last = text.starts_with("[testgame] prop ");
            if (text.starts_with("[testgame] ")) printed.push_back(text);
        }
        ASSERT_FALSE(printed.empty());
        const std::string library_path = printed.back();
        printed.pop_back();
        std::vector<std::string> want;
        for (size_t i = 0; i < c.game.size(); ++i)
            want.push_back(fmt::format("[testgame] arg {} {}", i, hex(c.game[i])));
        EXPECT_EQ(printed, want);
        const std::string natives_path = "[testgame] prop java.library.path " + hex(natives);
        if (c.version.contains("minecraftArguments"))
            EXPECT_EQ(library_path, natives_path);
        else
            EXPECT_NE(library_path, natives_path);  // a file of the new form names its own options
        auto ended = sh.wait_payload("launcher://done", 60s);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["exitCode"], "0") << *ended;

        // The file's JVM options stand between the session options and the heap.
        auto argv = game_arguments(rec);
        auto backend = std::find_if(argv.begin(), argv.end(), [](const std::string& a) {
            return a.starts_with("-Dcorvesta.session.backend=");
        });
        auto heap = std::find(argv.begin(), argv.end(), "-Xms1024m");
        ASSERT_TRUE(backend != argv.end() && heap != argv.end() && backend < heap);
        EXPECT_EQ(std::vector<std::string>(backend + 1, heap), c.jvm);
        auto main = std::find(argv.begin(), argv.end(), "corvesta.testgame.TestGame");
        ASSERT_NE(main, argv.end());
        EXPECT_EQ(std::vector<std::string>(main + 1, argv.end()), c.game);
        // Only a java older than 9 gets the tokens on its command line.
        auto command_line = lines_of(rec / "argv");
        if (c.java == 8) {
            EXPECT_TRUE(has(command_line, game_token));
        } else {
            ASSERT_EQ(command_line.size(), 1u);
            EXPECT_TRUE(command_line[0].starts_with("@")) << command_line[0];
            EXPECT_EQ(command_line[0].find(api_token), std::string::npos);
            EXPECT_EQ(command_line[0].find(game_token), std::string::npos);
        }
    }
    EXPECT_EQ(sh.finish(), 0);
}

TEST(LaunchV2, JavaChoicesAndTheirFallbacks) {
    DemoNetwork net;
    fs::path home_java = recording_java(net.home.root() / "jdk");
    ShellProcess sh = net.shell("exit:0", {{"JAVA_HOME", (net.home.root() / "jdk").string()}});
    json session = demo_sign_in(sh);
    fs::path cache = net.home.data_dir() / "cache/jre";
    struct Case {
        json choice;
        std::string expect_java;  // empty: the build's own runtime in the cache
        std::string stderr_line;
    } cases[] = {
        {{{"kind", "system_auto"}}, home_java.string(), ""},
        {{{"kind", "system_path"}, {"path", "/nonexistent/java"}},
         "",
         "[launch_v2] SystemPath /nonexistent/java не существует — fallback Bundled"},
        {nullptr, "", ""},
        {{{"kind", "bundled"}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.dump());
        json args = demo_launch_args(session);
        args["jreChoice"] = c.choice;
        json started = start(sh, args);
        ASSERT_TRUE(started.is_object());
        std::string java = started["java_exe"];
        if (c.expect_java.empty()) {
            EXPECT_TRUE(java.starts_with(cache.string())) << java;
        } else {
            EXPECT_EQ(java, c.expect_java);
        }
        if (!c.stderr_line.empty()) {
            EXPECT_NE(sh.stderr_text().find(c.stderr_line), std::string::npos);
        }
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    }
    EXPECT_EQ(sh.finish(), 0);
}

TEST(LaunchV2, SecondLaunchWaitsForTheLockThenCancelEndsBoth) {
    DemoNetwork net;
    // The sign-in metadata answers late, so a launch stays a while before its spawn.
    auto metadata = net.reply_of({{"file", "api/metadata.json"}});
    auto slow = metadata;
    slow.delay = 2s;
    net.api.reply("GET", "/api/v1/yggdrasil", slow);
    ShellProcess sh = net.shell("exit:0");
    json session = demo_sign_in(sh);

    // The "Старт" line is written once a launch holds the lock: the second launch is sent only then,
    // so the two cannot race for it.
    auto next_start = [&] {
        for (;;) {
            auto line = sh.wait_payload("launcher://log", 120s);
            if (!line) return std::string();
            if (std::string msg = line->value("msg", ""); msg.starts_with("Старт")) return msg;
        }
    };
    int first = sh.next_id();
    sh.send({{"id", first}, {"cmd", "launch_v2"}, {"args", demo_launch_args(session)}});
    EXPECT_EQ(next_start(), "Старт: alpha (версия demo-1)");
    int second = sh.next_id();
    sh.send({{"id", second}, {"cmd", "launch_v2"}, {"args", demo_launch_args(session, "beta")}});
    EXPECT_TRUE(sh.wait_answer(first, 120s).contains("ok"));
    // The second one waited for the lock and only then started.
    EXPECT_EQ(next_start(), "Старт: beta (версия demo-1)");
    EXPECT_TRUE(sh.wait_answer(second, 120s).contains("ok")) << sh.stderr_text();

    // A cancel while a launch waits for the metadata ends it before the spawn.
    while (sh.wait_payload("launcher://log", 10ms)) {
    }
    int third = sh.next_id();
    sh.send({{"id", third}, {"cmd", "launch_v2"}, {"args", demo_launch_args(session)}});
    for (;;) {
        auto line = sh.wait_payload("launcher://log", 120s);
        ASSERT_TRUE(line);
        if ((*line)["msg"] == "GAME-токен брокер поднят (ноль-перезапуск активен)") break;
    }
    EXPECT_EQ(sh.call("cancel_launch")["ok"], nullptr);
    EXPECT_EQ(sh.wait_answer(third, 60s)["err"], "CANCELLED");

    // The next launch takes a generation above the cancel's and runs.
    net.api.reply("GET", "/api/v1/yggdrasil", metadata);
    json started = start(sh, demo_launch_args(session));
    EXPECT_TRUE(started.is_object());
    EXPECT_EQ(sh.finish(), 0);
}

// A java that says who it is and then never answers its probe.
fs::path hanging_java(const fs::path& dir, const fs::path& pid_file) {
    fs::create_directories(dir / "bin");
    fs::path java = dir / "bin" / "java";
    write_text(java, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() +
                         ".tmp' '" + pid_file.string() + "'\nexec sleep 1000\n");
    ::chmod(java.c_str(), 0755);
    return java;
}

TEST(LaunchV2, CancelKillsAHangingJavaProbe) {
    DemoNetwork net;
    fs::path pid_file = net.home.root() / "probe.pid";
    fs::path jdk = net.home.root() / "jdk";
    fs::path java = hanging_java(jdk, pid_file);
    ShellProcess sh = net.shell("exit:0", {{"JAVA_HOME", jdk.string()}});
    json session = demo_sign_in(sh);
    for (const json& choice :
         {json{{"kind", "system_auto"}}, json{{"kind", "system_path"}, {"path", java.string()}}}) {
        SCOPED_TRACE(choice.dump());
        fs::remove(pid_file);
        json args = demo_launch_args(session);
        args["jreChoice"] = choice;
        int id = sh.next_id();
        sh.send({{"id", id}, {"cmd", "launch_v2"}, {"args", args}});
        pid_t probe = 0;
        for (int i = 0; i < 3000 && probe == 0; ++i) {
            std::ifstream in(pid_file);
            if (!(in >> probe)) std::this_thread::sleep_for(50ms);
        }
        ASSERT_GT(probe, 0) << sh.stderr_text();
        EXPECT_EQ(sh.call("cancel_launch")["ok"], nullptr);
        EXPECT_EQ(sh.wait_answer(id, 60s)["err"], "CANCELLED");
        // The probe was cut short: killed and reaped, and no fallback ran after it.
        errno = 0;
        EXPECT_EQ(::kill(probe, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(sh.stderr_text().find("fallback Bundled"), std::string::npos) << sh.stderr_text();
    }
    EXPECT_EQ(sh.finish(), 0);
}

bool has_prefix(const std::vector<std::string>& v, const std::string& prefix) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

namespace {

// A signed menu-engine package and the demo address of its archive.
struct MenuPackage {
    SigningKey key;
    Package pkg;
    std::string archive = pkg.archive();
    std::string manifest = pkg.manifest(archive).dump();
    std::string path = "/demo/files/uihost-" + sha256_hex(archive);
};

// Publishes "alpha" as a build that asks for the new menu, its package served at `path`.
void publish_new_menu_build(DemoNetwork& net, const std::string& path, const std::string& sig,
                            const std::string& manifest) {
    json rec = net.build_record("alpha");
    rec["b1"] = {{"mode", "on"}, {"routesOff", json::array()}};
    rec["launcherFeatures"] = {{"game_action", true}, {"b1_flag", true}, {"uihost_channel", true}};
    rec["uihostBundle"] = {
        {"perOs",
         {{"linux-x64",
           {{"url", net.api.origin() + path}, {"sig", sig}, {"manifestB64", base64(manifest)}}}}}};
    net.api.reply("GET", "/api/v2/launcher/build/alpha", fakenet::Reply::json(rec));
}

}  // namespace

TEST(LaunchV2, NewMenuBuildGetsThePreparedRuntimeOrTheOldMenu) {
    DemoNetwork net;
    MenuPackage package;
    auto& [key, pkg, archive, manifest, path] = package;
    write_text(net.dir / "files" / path.substr(12), archive);
    auto publish = [&](const std::string& sig) { publish_new_menu_build(net, path, sig, manifest); };
    publish(key.sign_b64(manifest));
    fs::path rec = net.home.root() / "rec";
    fs::path java = recording_java(rec);
    ShellProcess sh = net.shell("exit:0", {}, {"--uihost-release-key", key.public_hex()});
    json session = demo_sign_in(sh);
    json args = demo_launch_args(session);
    args["jreChoice"] = {{"kind", "system_path"}, {"path", java.string()}};
    auto launch_once = [&] {
        fs::remove(rec / "env");
        json started = start(sh, args);
        EXPECT_TRUE(started.is_object());
        for (int i = 0; i < 300 && file_text(rec / "env").empty(); ++i) std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(sh.wait_payload("launcher://done", 60s));
        return game_arguments(rec);
    };

    auto argv = launch_once();
    EXPECT_TRUE(has(argv, "-Dcvcore.b1=on"));
    EXPECT_TRUE(has_prefix(argv, "-Dcvcore.uihost.dir=" + (net.home.data_dir() / "cache/uihost").string()));
    EXPECT_FALSE(has_prefix(argv, "-Dcvcore.uihost.unavailable="));
    EXPECT_EQ(net.api.requests_to(path).size(), 1u);
    // The next launch reuses the trusted runtime.
    argv = launch_once();
    EXPECT_TRUE(has(argv, "-Dcvcore.b1=on"));
    EXPECT_EQ(net.api.requests_to(path).size(), 1u);

    // A manifest signed by another key: the old menu, its code last, and a report.
    publish(SigningKey().sign_b64(manifest));
    argv = launch_once();
    EXPECT_FALSE(has(argv, "-Dcvcore.b1=on"));
    EXPECT_FALSE(has_prefix(argv, "-Dcvcore.uihost.dir="));
    auto main = std::find(argv.begin(), argv.end(), "corvesta.testgame.TestGame");
    ASSERT_NE(main, argv.begin());
    EXPECT_EQ(*(main - 1), "-Dcvcore.uihost.unavailable=bad_signature");
    for (int i = 0; i < 50 && net.api.requests_to("/api/v1/launcher/failures").empty(); ++i)
        std::this_thread::sleep_for(100ms);
    auto reports = net.api.requests_to("/api/v1/launcher/failures");
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().body.find("UIHOST_BAD_SIGNATURE"), std::string::npos);
    EXPECT_EQ(sh.finish(), 0);
}

TEST(LaunchV2, FailingMenuPackageIsPreparedOncePerLaunch) {
    DemoNetwork net;
    // The signed package names an archive the server does not have.
    MenuPackage package;
    auto& [key, pkg, archive, manifest, path] = package;
    publish_new_menu_build(net, path, key.sign_b64(manifest), manifest);
    fs::path java = recording_java(net.home.root() / "rec");
    ShellProcess sh = net.shell("exit:0", {}, {"--uihost-release-key", key.public_hex()});
    json args = demo_launch_args(demo_sign_in(sh));
    args["jreChoice"] = {{"kind", "system_path"}, {"path", java.string()}};
    size_t per_launch = 0;
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        json started = start(sh, args);
        ASSERT_TRUE(started.is_object());
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(sh.wait_payload("launcher://done", 60s));
        int failed = 0;
        while (auto p = sh.wait_payload("launcher://uihost-progress", 200ms))
            if ((*p)["phase"] == "failed") ++failed;
        EXPECT_EQ(failed, 1);
        auto reports = [&] {
            size_t n = 0;
            for (const auto& r : net.api.requests_to("/api/v1/launcher/failures"))
                if (r.body.find("UIHOST_DOWNLOAD_FAILED") != std::string::npos) ++n;
            return n;
        };
        for (int i = 0; i < 100 && reports() < static_cast<size_t>(launch); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(reports(), static_cast<size_t>(launch));
        // Each launch fetches the package once: as many requests as the first launch made.
        size_t asked = net.api.requests_to(path).size();
        if (launch == 1) per_launch = asked;
        EXPECT_EQ(asked, per_launch * launch);
    }
    EXPECT_GE(per_launch, 1u);
    EXPECT_EQ(sh.finish(), 0);
}

TEST(PrepareLaunchV2, InstallsAndAnswersTheTemplates) {
    DemoNetwork net;
    ShellProcess sh = net.shell("exit:0");
    json session = demo_sign_in(sh);
    json r =
        sh.call("prepare_launch_v2",
                {{"slug", "alpha"}, {"versionLabel", "demo-1"}, {"bearer", session["accessToken"]}}, 120s);
    ASSERT_TRUE(r.contains("ok")) << r;
    fs::path game = net.home.data_dir() / "instances/alpha/.minecraft";
    EXPECT_EQ(r["ok"]["instance_root"], game.string());
    EXPECT_EQ(r["ok"]["natives_dir"], (game / "natives").string());
    EXPECT_TRUE(fs::is_directory(game / "natives"));
    EXPECT_TRUE(fs::exists(game / "config/demo.toml"));
    EXPECT_EQ(r["ok"]["main_class"], "corvesta.testgame.TestGame");
    EXPECT_EQ(r["ok"]["jvm_args"], json({"-cp", "${classpath}"}));
    EXPECT_EQ(r["ok"]["game_args"].back(), "--hold");
    EXPECT_EQ(r["ok"]["jre_archive_sha256"],
              net.build_record("alpha")["jreBundle"]["perOs"]["linux-x64"]["sha256Hex"]);
    // A cancel of no launch at all does not stop a preparation that starts later.
    EXPECT_EQ(sh.call("cancel_launch")["ok"], nullptr);
    r = sh.call("prepare_launch_v2", {{"slug", "alpha"}, {"bearer", session["accessToken"]}}, 120s);
    EXPECT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(sh.call("running_pid")["ok"], 0);
    EXPECT_EQ(sh.finish(), 0);
}

}  // namespace

namespace {

// A runtime whose java went missing is fetched and unpacked again, not reused or reported missing.
TEST(LaunchV2, DamagedBundledRuntimeIsUnpackedAgain) {
    DemoNetwork net;
    ShellProcess sh = net.shell("exit:0");
    json session = demo_sign_in(sh);
    json first = start(sh, demo_launch_args(session));
    ASSERT_TRUE(first.is_object());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    fs::path java = first["java_exe"].get<std::string>();
    ASSERT_TRUE(fs::remove(java));
    json second = start(sh, demo_launch_args(session));
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["java_exe"], first["java_exe"]);
    EXPECT_TRUE(fs::exists(java));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);
}

// A dot segment would be folded away by the client and send the bearer to another address: every
// command that puts a slug into a request refuses it before anything goes out.
TEST(LaunchV2, DotSlugsAreRefusedBeforeAnyRequest) {
    DemoNetwork net;
    ShellProcess sh = net.shell("exit:0");
    json session = demo_sign_in(sh);
    for (std::string slug : {".", "..", " .. ", "a/b"}) {
        SCOPED_TRACE(slug);
        net.api.clear_requests();
        std::string expected = "Недопустимое имя сборки: " + std::string(slug == " .. " ? ".." : slug);
        json launch = sh.call("launch_v2", demo_launch_args(session, slug), 60s);
        EXPECT_EQ(launch["err"], expected) << launch;
        json plain = {{"slug", slug}, {"bearer", session["accessToken"]}};
        for (const char* cmd : {"prepare_launch_v2", "fetch_build_runtime_v2", "build_java_major"})
            EXPECT_EQ(sh.call(cmd, plain, 60s)["err"], expected) << cmd;
        EXPECT_TRUE(net.api.requests().empty()) << net.api.requests().front().target;
    }
    EXPECT_EQ(sh.finish(), 0);
}

}  // namespace
