/*
 * Checks how a version's JSON, the player's data, the machine's memory and the process environment
 * become the arguments of a Java launch. Class path and argument templates are picked from the
 * version JSON, a map of placeholder values is built beside them, and the templates are filled
 * from that map once they are split into single options. Other tests cover agent and session
 * options, heap limits, the server to join and short diagnostic texts about paths. Expected values
 * have Linux forms, such as the colon between class path entries. Several tests change
 * process-wide environment variables, so running them on parallel threads would mix their values.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/launch/command_line.hpp"
#include "commands/menu_engine/flags.hpp"
#include "platform/os_error.hpp"
#include "support/sample_build.hpp"
#include "support/temp_home.hpp"
#include "support/versions.hpp"

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::build_with;
using corvesta::test::TempHome;
using corvesta::test::write_text;

// Entries keep the order of the version JSON, a path that occurs twice is listed at its first
// place, and the version's own jar comes last. That jar is not created here and is listed all the
// same, while missing:file:2, which has no file either, is left out.
TEST(LaunchArgs, ClasspathFromLibraries) {
    TempHome home;
    fs::path game = home.root() / "game";
    for (const char* rel : {"libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
                            "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
                            "libraries/x/given.jar", "libraries/a/b/1/b-1.jar", "libraries/only/linux.jar"})
        write_text(game / rel, "jar");
    // The a:b:1 entries share one path, so its place in the result tells which of them was
    // accepted. It is expected after only/linux.jar, so the three earlier ones were refused: the
    // later disallow for linux overrides the allow, arch x86 does not match, and an empty rule
    // list admits nothing. The entry without a "rules" key is the one that counts.
    json v = json::parse(R"({
      "id": "1.20.1-forge",
      "libraries": [
        {"name": "org.lwjgl:lwjgl:3.3.1"},
        {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux:extra"},
        {"name": "ignored:name:1", "downloads": {"artifact": {"path": "x/given.jar"}}},
        {"name": "two:parts"},
        {"name": "a:b:1", "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "linux"}}]},
        {"name": "a:b:1", "rules": [{"action": "allow", "os": {"name": "linux", "arch": "x86"}}]},
        {"name": "a:b:1", "rules": []},
        {"downloads": {"artifact": {"path": "only/linux.jar"}}, "rules": [{"action": "allow", "os": {"name": "linux"}}]},
        {"name": "a:b:1"},
        {"name": "missing:file:2"},
        {"name": "org.lwjgl:lwjgl:3.3.1"}
      ]})");
    std::string libs = path_text(game / "libraries");
    // A three-part name maps to group/artifact/version/artifact-version.jar, with the dots of the
    // group turned into slashes. A fourth part is appended to the file name and a fifth is
    // ignored. An explicit artifact path wins over the name, and two:parts is too short to give a
    // path, so it is skipped.
    EXPECT_EQ(build_classpath(v, game), libs + "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar:" + libs +
                                            "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar:" + libs +
                                            "/x/given.jar:" + libs + "/only/linux.jar:" + libs +
                                            "/a/b/1/b-1.jar:" + path_text(game) +
                                            "/versions/1.20.1-forge/1.20.1-forge.jar");
    // A version that is not a JSON object gives an empty class path, without even the version jar.
    EXPECT_EQ(build_classpath(json::array(), game), "");
}

TEST(LaunchArgs, Placeholders) {
    auto b = build_with(json::parse(R"({"assetIndex": {"id": "5"}})"));
    LaunchPlayer p{"tok", "Steve", "12-34-56", std::nullopt, std::nullopt};
    auto m = build_launch_placeholders(b, "/g", "/g/natives", p);
    // The dashes are taken out of the id: 12-34-56 becomes 123456.
    EXPECT_EQ(m["auth_uuid"], "123456");
    // An absent user type becomes msa and an absent xuid becomes an empty text. Both keys are in
    // the map either way, so their placeholders get filled instead of staying in the command line.
    EXPECT_EQ(m["user_type"], "msa");
    EXPECT_EQ(m["auth_xuid"], "");
    EXPECT_EQ(m["assets_index_name"], "5");
    EXPECT_EQ(m["version_name"], "1.20.1");
    EXPECT_EQ(m["natives_directory"], "/g/natives");
    EXPECT_EQ(m["assets_root"], "/g/assets");
    EXPECT_EQ(m["launcher_version"], test::built_version());
    // Present but empty is not the same as absent: the empty user type is kept and msa is not put
    // in its place.
    p.user_type = "";
    auto m2 = build_launch_placeholders(build_with(json("not an object")), "/g", "/n", p);
    EXPECT_EQ(m2["user_type"], "");
    // With version data that is not an object, the asset index falls back to "legacy" and the
    // class path is empty, and the map is still built.
    EXPECT_EQ(m2["assets_index_name"], "legacy");
    EXPECT_EQ(m2["classpath"], "");
}

// Argument rules are looser than library rules. An empty rule list admits the value here, and the
// arch of an "os" condition does not exclude it, whereas the same two forms keep a library off the
// class path.
TEST(LaunchArgs, ArgumentSelection) {
    json v = json::parse(R"({"arguments": {"game": [
      "--plain",
      {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
      {"rules": [{"action": "allow", "features": {}}], "value": "--empty-features"},
      {"rules": [], "value": ["a", 5, "b"]},
      {"rules": [{"action": "allow", "os": {"name": "windows"}}], "value": "--win"},
      {"rules": [{"action": "allow", "os": {"name": "linux", "arch": "x86"}}], "value": "--linux-any-arch"},
      {"rules": [{"action": "disallow"}], "value": "--never"},
      {"rules": [{"action": "maybe"}], "value": "--other-word"},
      {"rules": ["x"], "value": "--non-object-rule"},
      7
    ]}})");
    // The demo option is dropped because its feature is required to be true, while an empty
    // "features" object demands nothing. An unknown action such as "maybe" does not allow, yet a
    // rule that is not an object does not block. Values that are not strings are passed over
    // singly: 5 vanishes from between "a" and "b", and the bare 7 is dropped.
    EXPECT_EQ(select_version_arguments(v, "game"),
              (std::vector<std::string>{"--plain", "--empty-features", "a", "b", "--linux-any-arch",
                                        "--non-object-rule"}));
    EXPECT_TRUE(select_version_arguments(v, "jvm").empty());
    EXPECT_TRUE(select_version_arguments(json(3), "game").empty());
}

// Version files before 1.13, written as the publisher writes them: one "minecraftArguments"
// text and no "arguments".
TEST(LaunchArgs, OldVersionFilesGiveTheirGameTextAndTheLaunchersJvmOptions) {
    // The old form carries no JVM options of its own, so the selection supplies these. They are
    // still templates, and the native library directory and class path are filled in later from
    // the placeholder map.
    const std::vector<std::string> launcher_jvm = {"-Djava.library.path=${natives_directory}", "-cp",
                                                   "${classpath}"};
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> jvm, game;
    };
    // The form is chosen by type, not just by presence: an "arguments" object selects the new
    // form, otherwise a "minecraftArguments" string selects the old one, and with neither both
    // lists are empty. In the new form a missing "jvm" list stays empty, as in the row where
    // "arguments" wins; the launcher's own options are not added there.
    const Case cases[] = {
        {"1.7.10 with its loader",
         R"({"id": "1.7.10-Forge", "mainClass": "net.minecraft.launchwrapper.Launch", "assetIndex": {"id": "1.7.10"},
             "minimumLauncherVersion": 13, "type": "release",
             "minecraftArguments": "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type} --tweakClass cpw.mods.fml.common.launcher.FMLTweaker"})",
         launcher_jvm,
         {"--username",       "${auth_player_name}",
          "--version",        "${version_name}",
          "--gameDir",        "${game_directory}",
          "--assetsDir",      "${assets_root}",
          "--assetIndex",     "${assets_index_name}",
          "--uuid",           "${auth_uuid}",
          "--accessToken",    "${auth_access_token}",
          "--userProperties", "${user_properties}",
          "--userType",       "${user_type}",
          "--tweakClass",     "cpw.mods.fml.common.launcher.FMLTweaker"}},
        {"1.8.9",
         R"({"id": "1.8.9", "mainClass": "net.minecraft.client.main.Main", "assetIndex": {"id": "1.8"},
             "minecraftArguments": "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type}"})",
         launcher_jvm,
         {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
          "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}",
          "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}", "--userProperties",
          "${user_properties}", "--userType", "${user_type}"}},
        {"1.12.2",
         R"({"id": "1.12.2", "mainClass": "net.minecraft.client.main.Main", "assetIndex": {"id": "1.12"},
             "minecraftArguments": "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userType ${user_type} --versionType ${version_type}"})",
         launcher_jvm,
         {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
          "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}",
          "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}", "--userType", "${user_type}",
          "--versionType", "${version_type}"}},
        {"the session text of older files",
         R"({"minecraftArguments": "--username ${auth_player_name} --session ${auth_session} --gameDir ${game_directory} --assetsDir ${game_assets}"})",
         launcher_jvm,
         {"--username", "${auth_player_name}", "--session", "${auth_session}", "--gameDir",
          "${game_directory}", "--assetsDir", "${game_assets}"}},
        {"stray blanks make no empty options",
         R"({"minecraftArguments": "  --demo   --width 854 "})",
         launcher_jvm,
         {"--demo", "--width", "854"}},
        {"an empty text is still the old form", R"({"minecraftArguments": ""})", launcher_jvm, {}},
        {"\"arguments\" of another type counts as absent",
         R"({"arguments": ["--x"], "minecraftArguments": "--old"})",
         launcher_jvm,
         {"--old"}},
        {"\"arguments\" wins over the old text",
         R"({"arguments": {"game": ["--new"]}, "minecraftArguments": "--old"})",
         {},
         {"--new"}},
        {"a file of the new form",
         R"({"arguments": {"jvm": ["-cp", "${classpath}"], "game": ["--new"]}})",
         {"-cp", "${classpath}"},
         {"--new"}},
        {"an old text of another type", R"({"minecraftArguments": ["--old"]})", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json v = json::parse(c.file);
        EXPECT_EQ(select_version_arguments(v, "jvm"), c.jvm);
        EXPECT_EQ(select_version_arguments(v, "game"), c.game);
        // The fallback to the old text answers to "jvm" and "game" alone; another group name gives
        // nothing in either form.
        EXPECT_TRUE(select_version_arguments(v, "other").empty());
    }
}

// The old form's own placeholders are filled; a file of the new form keeps the map it had.
TEST(LaunchArgs, OldVersionFilePlaceholders) {
    LaunchPlayer p{"game-tok", "Steve", "12-34-56", std::nullopt, std::nullopt};
    auto old = build_launch_placeholders(
        build_with(json::parse(R"({"minecraftArguments": "--session ${auth_session}"})")), "/g", "/g/natives",
        p);
    EXPECT_EQ(old["user_properties"], "{}");
    // The session value is put together as token:, the access token, a colon and the id without
    // dashes, here game-tok and 123456.
    EXPECT_EQ(old["auth_session"], "token:game-tok:123456");
    EXPECT_EQ(old["auth_access_token"], "game-tok");

    auto modern = build_launch_placeholders(build_with(json::parse(R"({"arguments": {"game": []}})")), "/g",
                                            "/g/natives", p);
    // The keys are absent, not empty. Substitution leaves unknown placeholders as they stand, so a
    // new-form file that mentions them keeps that text unchanged.
    EXPECT_FALSE(modern.contains("user_properties"));
    EXPECT_FALSE(modern.contains("auth_session"));
    // A value with blanks stays one option: the text is split before it is filled in.
    auto game = substitute_placeholders(
        select_version_arguments(
            json::parse(
                R"({"minecraftArguments": "--gameDir ${game_directory} --userProperties ${user_properties}"})"),
            "game"),
        build_launch_placeholders(build_with(json::parse(R"({"minecraftArguments": ""})")), "/home/a b/game",
                                  "/n", p));
    EXPECT_EQ(game, (std::vector<std::string>{"--gameDir", "/home/a b/game", "--userProperties", "{}"}));
}

TEST(LaunchArgs, Substitution) {
    // The value of x is itself a placeholder, to show that filling is a single pass: ${x} becomes
    // the text ${auth_uuid} and is not expanded again. A value supplied from outside therefore
    // cannot pull in other values.
    LaunchPlaceholders m{{"auth_uuid", "abc"}, {"x", "${auth_uuid}"}};
    // Unknown names, an empty name and an opening without its closing brace are copied through
    // unchanged. Replacement also works between multi-byte letters and for two placeholders in a
    // row.
    auto out = substitute_placeholders({"--uuid=${auth_uuid}", "${unknown}", "${", "tail ${auth_uuid", "${}",
                                        "ж${auth_uuid}ё", "$x ${x}", "a${auth_uuid}${auth_uuid}"},
                                       m);
    EXPECT_EQ(out, (std::vector<std::string>{"--uuid=abc", "${unknown}", "${", "tail ${auth_uuid", "${}",
                                             "жabcё", "$x ${auth_uuid}", "aabcabc"}));
}

TEST(LaunchArgs, PrefetchedMetadata) {
    std::string good = R"({"meta":{},"signaturePublickey":"K"})";
    auto prop = authlib_prefetched_property(good);
    ASSERT_TRUE(prop);
    EXPECT_EQ(*prop,
              "-Dauthlibinjector.yggdrasil.prefetched=eyJtZXRhIjp7fSwic2lnbmF0dXJlUHVibGlja2V5IjoiSyJ9");
    std::string padded = good;
    // Blanks go in before the closing brace, so the text stays valid JSON while growing to exactly
    // 4096 bytes, the longest accepted length. One more blank after the brace is still valid JSON,
    // so the refusal of 4097 bytes comes from the length.
    padded.insert(padded.size() - 1, std::string(4096 - good.size(), ' '));
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_TRUE(authlib_prefetched_property(padded));
    EXPECT_FALSE(authlib_prefetched_property(padded + " "));
    // Accepted metadata is one JSON object with an object under "meta" and a non-empty string
    // under "signaturePublickey". Each text here breaks one of these conditions, the last one by
    // having text after the object.
    for (std::string bad :
         {"", R"({"meta":{},"signaturePublickey":""})", R"({"meta":[],"signaturePublickey":"K"})",
          R"({"meta":{}})", "[1]", R"({"meta":{},"signaturePublickey":"K"} x)"})
        EXPECT_FALSE(authlib_prefetched_property(bad)) << bad;
}

TEST(LaunchArgs, AgentAndSession) {
    ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", "http://127.0.0.1:9//", 1);
    // Both trailing slashes of the backend address are removed before the path is added, otherwise
    // the agent would receive a double slash. The prefetched property is passed through as given,
    // between the agent and the session options.
    EXPECT_EQ(agent_and_session_args("/r/agent.jar", "tok", std::string("-Dp=1")),
              (std::vector<std::string>{"-javaagent:/r/agent.jar=http://127.0.0.1:9/api/v1/yggdrasil",
                                        "-Dp=1", "-Dcorvesta.session.token=tok",
                                        "-Dcorvesta.session.backend=http://127.0.0.1:9"}));
    // An empty token and no prefetched property leave two of the four arguments.
    EXPECT_EQ(agent_and_session_args("/r/agent.jar", "", std::nullopt).size(), 2u);
    ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
}

TEST(LaunchArgs, Heap) {
    // The rows fit a limit of three quarters of total memory, a result rounded down to whole 1024
    // MB, and a floor of 1024. With 16384 in total the limit is 12288, which cuts 16000. With 4096
    // it is 3072, so 3001 passes and is then rounded down to 2048. With 1024 it is 768, and the
    // floor lifts the result to 1024. A total of 0 means the size is not known, and the request
    // stands.
    struct Case {
        uint32_t total_mb, request, want;
    } cases[] = {{0, 4096, 4096},    {8192, 6144, 6144}, {8192, 8192, 6144}, {16384, 16000, 12288},
                 {2048, 4096, 1024}, {1024, 4096, 1024}, {4096, 3001, 2048}};
    // Total memory is passed in bytes and the request in megabytes, hence the shift by 20 bits.
    for (const auto& c : cases)
        EXPECT_EQ(clamp_heap_mb(c.request, uint64_t(c.total_mb) << 20), c.want)
            << c.total_mb << " " << c.request;
    EXPECT_EQ(requested_heap_mb(std::nullopt), 4096u);
    // A request under the minimum is replaced by the default of 4096, not raised to 1024.
    EXPECT_EQ(requested_heap_mb(512u), 4096u);
    EXPECT_EQ(requested_heap_mb(1024u), 1024u);
    EXPECT_EQ(format_size_gb(4096), "4 ГБ");
    EXPECT_EQ(format_size_gb(1536), "1,5 ГБ");
    // 3000 / 1024 is 2.9297, shown with two decimals and a comma. Trailing zeros are dropped, so
    // 1536 gives 1,5 and 4096 gives a bare 4.
    EXPECT_EQ(format_size_gb(3000), "2,93 ГБ");
    EXPECT_EQ(format_size_gb(1100), "1,07 ГБ");
}

TEST(LaunchArgs, QuickPlayAndMainClass) {
    ::unsetenv("CORVESTA_QUICKPLAY_SERVER");
    EXPECT_EQ(quick_play_server(std::string("mc.example:25565")), "mc.example:25565");
    EXPECT_EQ(quick_play_server(std::string("  \t")), std::nullopt);
    ::setenv("CORVESTA_QUICKPLAY_SERVER", "env.server", 1);
    // A blank argument counts as not given, so the environment variable decides. Blank includes
    // Unicode white space outside ASCII, such as the wide space used here.
    EXPECT_EQ(quick_play_server(std::string("\xE3\x80\x80 ")), "env.server");
    EXPECT_EQ(quick_play_server(std::nullopt), "env.server");
    ::setenv("CORVESTA_QUICKPLAY_SERVER", "  ", 1);
    EXPECT_EQ(quick_play_server(std::nullopt), std::nullopt);
    EXPECT_EQ(main_class_of(json::object()), "net.minecraft.client.main.Main");
    // The default class is for a missing key; an empty string in the file is returned as it is.
    EXPECT_EQ(main_class_of(json{{"mainClass", ""}}), "");
    // Matching ignores letter case and takes either slash, but the returned file name keeps its
    // own spelling. The jar has to lie directly in the mods folder, so one in a subfolder does not
    // match.
    EXPECT_EQ(menu_engine::is_core_client_mod_path("MODS\\CvCoreClient-1.2.JAR"), "CvCoreClient-1.2.JAR");
    EXPECT_EQ(menu_engine::is_core_client_mod_path("mods/sub/cvcoreclient.jar"), std::nullopt);
    EXPECT_EQ(menu_engine::is_core_client_mod_path("mods/other.jar"), std::nullopt);
}

TEST(LaunchArgs, PathDiagnosticsAndSummary) {
    EXPECT_EQ(path_diagnostics("/home/user/My Games/minecraft"), "ascii=true len=29 space=1");
    EXPECT_EQ(path_diagnostics("/a#b!c"), "ascii=true len=6 chars=!#");
    // Two names in this path end in a dot or a blank, yet trail is 1, so it does not count both of
    // them.
    EXPECT_EQ(path_diagnostics("/a./b /c"), "ascii=true len=8 space=1 trail=1");
    // Length is counted in UTF-16 units: two slashes and one Cyrillic letter make three, and the
    // emoji adds two. Bytes would give 8 and code points 4.
    EXPECT_EQ(path_diagnostics("/ж/\xF0\x9F\x98\x80"), "ascii=false len=5");
    EXPECT_EQ(path_diagnostics("c:\\x"), "ascii=true len=4 drive=C");
    EXPECT_TRUE(java_is_from_jre_cache(fs::path("/d/cache/jre"), "/d/cache/jre/abc/jdk/bin/java"));
    // Folders are compared by whole names. A plain text prefix test would take jre2 for something
    // inside jre.
    EXPECT_FALSE(java_is_from_jre_cache(fs::path("/d/cache/jre"), "/d/cache/jre2/abc/bin/java"));
    EXPECT_FALSE(java_is_from_jre_cache(std::nullopt, "/d/cache/jre/abc/bin/java"));
    ::setenv("JAVA_TOOL_OPTIONS", "123456789012", 1);
    ::setenv("CLASSPATH", "", 1);
    // Variables are reported by name and value length, so their contents stay out of the summary.
    // An empty CLASSPATH is listed with 0, which sets it apart from an unset one. The jre part
    // names the folder above bin.
    EXPECT_EQ(launch_environment_summary("/a.jar", "/c/jre/abc/jdk-17/bin/java", "/g", true),
              "agent[ascii=true len=6] java[bundled ascii=true len=26] inst[ascii=true len=2] jre=jdk-17 "
              "env=JAVA_TOOL_OPTIONS(12),CLASSPATH(0)");
    ::unsetenv("JAVA_TOOL_OPTIONS");
    ::unsetenv("CLASSPATH");
    // A system Java has no jre part, and with neither variable set the env part disappears as
    // well.
    EXPECT_EQ(launch_environment_summary("/a.jar", "/usr/bin/java", "/g", false),
              "agent[ascii=true len=6] java[system ascii=true len=13] inst[ascii=true len=2]");
}
