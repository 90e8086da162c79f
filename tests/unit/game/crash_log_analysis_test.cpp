/*
 * Writes a latest.log into a temporary instance folder and compares the JSON that crash_parse_log
 * answers, after probing the small text helpers on their own. CrashWorld joins the pieces: its
 * temporary home is applied to the process, game() builds the matching instance path, write_log
 * fills the log and parse runs the command on it. The log has to be written before parse, because
 * that call reads it. A log with nothing to tell and a refused slug both answer JSON null, while a
 * missing slug key is an error.
 */
#include "commands/game/crash_log_analysis.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/game/actions.hpp"
#include "commands/game/file_verify.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

namespace fs = std::filesystem;

// Stands in for the desktop. The path is recorded before the configured failure is returned, so a
// failed open still counts in `opened`, and the last check of the folder test depends on that.
struct Desk : test::QuietDesktop {
    std::vector<std::string> opened;
    std::optional<std::string> open_error;
    Status open_path(const std::string& path) override {
        opened.push_back(path);
        if (open_error) return fail(*open_error);
        return {};
    }
};

// `home` is the first member, so the folder exists before everything else here and is destroyed
// last.
struct CrashWorld {
    test::TempHome home;
    AppState state;
    test::RecordingSink events;
    Desk desk;
    CommandContext ctx{state, events, desk};
    // The constructor body runs after the members are built, so the commands under test find the
    // temporary data directory only if it is applied here, before the first call.
    CrashWorld() { home.apply_to_process(); }

    fs::path game(const std::string& slug = "alpha") {
        return home.data_dir() / "instances" / slug / ".minecraft";
    }
    void write_log(const std::string& text, const std::string& slug = "alpha") {
        test::write_text(game(slug) / "logs" / "latest.log", text);
    }
    // The reportText key is left out altogether when no report is given, so those calls are judged
    // by the log file alone.
    Result<json> parse(const std::string& slug, std::optional<std::string> report = std::nullopt) {
        json args{{"slug", slug}};
        if (report) args["reportText"] = *report;
        return crash_parse_log(Args(args, "crash_parse_log"), ctx);
    }
};

// Fills all six keys, with nullptr turning into JSON null. Comparing whole objects means that a
// key the parser leaves out, or one it adds, fails the row just as a wrong value does.
json result(json mod, json id, json kind, bool f3c, json stage, json loader) {
    return json{{"culpritMod", mod}, {"culpritModId", id}, {"errorKind", kind},
                {"f3c", f3c},        {"stageHint", stage}, {"loader", loader}};
}

TEST(CrashParse, TextProbes) {
    // The name starts after the last slash or backslash and ends before ".jar", then loses
    // surrounding blanks, quotes and dashes: "  /x/ spaced name .jar" gives "spaced name". If
    // nothing is left, as in "'--.jar", there is no answer, but text without ".jar" comes back
    // whole.
    struct JarCase {
        const char* text;
        std::optional<std::string> want;
    } jars[] = {
        {"mods/create-1.20.1-0.5.1.jar' with error", "create-1.20.1-0.5.1"},
        {"C:\\games\\mods\\jei.jar", "jei"},
        {"  /x/ spaced name .jar", "spaced name"},
        {"/x/.jar", std::nullopt},
        {"'--.jar", std::nullopt},
        {"no jar here", "no jar here"},
    };
    for (const auto& c : jars) EXPECT_EQ(culprit_jar(c.text), c.want) << c.text;

    // A bare "Exception" or "Error" is no class name, so the search goes on: the second row passes
    // over java.lang.Exception and finds IllegalStateException later in the line. The package is
    // dropped, while an outer class before "$" stays.
    struct ClassCase {
        const char* line;
        std::optional<std::string> want;
    } classes[] = {
        {"java.lang.NullPointerException: boom", "NullPointerException"},
        {"Caused by: java.lang.Exception: plain, then java.lang.IllegalStateException",
         "IllegalStateException"},
        {"net.minecraftforge.fml.ModLoadingException: x", "ModLoadingException"},
        {"java.lang.NoClassDefFoundError: a/b", "NoClassDefFoundError"},
        {"Error: only the word", std::nullopt},
        {"Exception in thread \"main\"", std::nullopt},
        {"a.b.Outer$InnerException thrown", "Outer$InnerException"},
    };
    for (const auto& c : classes) EXPECT_EQ(exception_class(c.line), c.want) << c.line;

    // Two dots in a row are refused even inside a name, as in "x..y", while the single dot of
    // "a.b" passes.
    for (const char* bad : {"..", "a/b", "a:b", "a\\b", "x..y"}) EXPECT_FALSE(check_build_name(bad)) << bad;
    for (const char* good : {"", "alpha", "a.b"}) EXPECT_TRUE(check_build_name(good)) << good;
}

// A line that names a mod makes it a candidate, and a later exception line completes the finding.
// In the second row the "Reloading ResourceManager" marker comes between the two, so the candidate
// "create" is dropped and the exception gives no errorKind either; just the stage is left.
TEST(CrashParse, RulesOfTheAnalysis) {
    // `want` is null when the log gives neither a culprit nor a stage, even if a loader was seen.
    // Of an incompatible mods list the first entry counts, here optifabric and not Sodium, and a
    // line that is not an entry ends the list, so latermod is not blamed. Where a mod is named but
    // no exception class follows, errorKind falls back to "EntrypointError".
    struct Case {
        const char* what;
        std::string log;
        json want;
    } cases[] = {
        {"mod instance, then the exception",
         "[12:00:01] [main/INFO] [cpw.mods.modlauncher.Launcher/MODLAUNCHER]: ModLauncher running\n"
         "[12:00:09] [main/ERROR]: Failed to create mod instance. ModID: create, class com.simibubi.Create\n"
         "java.lang.NullPointerException: Cannot invoke \"x\"\n",
         result("create", "create", "NullPointerException", false, "Поиск модов", "forge")},
        {"a marker between the candidate and the exception",
         "[12:00:09] [main/ERROR]: Failed to create mod instance. ModID: create, class x\n"
         "[12:00:10] [main/INFO]: Reloading ResourceManager: vanilla\n"
         "java.lang.NullPointerException: x\n",
         result(nullptr, nullptr, nullptr, false, "Загрузка ресурсов", nullptr)},
        {"failed mod file",
         "[12:00:02] [main/ERROR] [net.minecraftforge.fml.loading.moddiscovery.ModFile/LOADING]: Failed to "
         "load mod "
         "file '/home/p/.minecraft/mods/brokenmod-1.2.jar' with error\n"
         "\tjava.util.zip.ZipException: zip END header not found\r\n",
         result("brokenmod-1.2", nullptr, "ZipException", false, nullptr, "forge")},
        {"mod file without mods.toml",
         "[12:00:02] [main/ERROR]: Mod file /g/mods/oldmod.jar is missing mods.toml file\n"
         "Exception in thread \"main\" java.lang.IllegalStateException: x\n",
         result("oldmod", nullptr, "IllegalStateException", false, nullptr, nullptr)},
        {"missing dependency",
         "[12:00:03] [main/FATAL]: net.neoforged.fml.ModLoadingException: Mod flywheel requires ponder 1.0 "
         "or above\n",
         result("flywheel", "flywheel", "не хватает зависимости ponder", false, nullptr, "neoforge")},
        {"mod loading exception without a dependency",
         "[main/FATAL]: java.lang.IllegalArgumentException wrapped in ModLoadingException: Mod sodium{1.0} "
         "failed\n",
         result("sodium", "sodium", "IllegalArgumentException", false, nullptr, nullptr)},
        {"fabric entrypoint",
         "[12:00:00] [main/INFO]: Loading 80 mods with Fabric Loader 0.15\n"
         "[12:00:05] [main/ERROR]: Could not execute entrypoint stage 'main' due to errors, provided by "
         "'lithium'!\n"
         "net.fabricmc.loader.impl.FormattedException: java.lang.RuntimeException: x\n",
         result("lithium", "lithium", "FormattedException", false, "Поиск модов", "fabric")},
        {"mod caused an error",
         "[12:00:05] [main/ERROR]: Mod ' Iris ' caused an error during loading: java.lang.LinkageError\n",
         result(" Iris ", " Iris ", "LinkageError", false, nullptr, nullptr)},
        {"entrypoint error without a class", "[main/ERROR]: Mod 'iris' caused an error\n",
         result("iris", "iris", "EntrypointError", false, nullptr, nullptr)},
        {"incompatible mods list",
         "[main/ERROR]: Incompatible mods found!\n"
         "\t- optifabric 1.14 is incompatible with sodium\n"
         "\t- Sodium 0.5\n"
         "net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible\n",
         result("optifabric", "optifabric", "FormattedException", false, nullptr, "fabric")},
        {"list ends at a plain line",
         "[main/ERROR]: Incompatible mods found!\n"
         "plain line\n"
         " - latermod 1.0\n"
         "java.lang.RuntimeException: x\n",
         nullptr},
        {"debug crash wins over a mod error",
         "[12:00:09] [main/ERROR]: Failed to create mod instance. ModID: create,\n"
         "java.lang.NullPointerException: x\n"
         "[Render thread/FATAL]: Manually triggered debug crash\n",
         result(nullptr, nullptr, nullptr, true, nullptr, nullptr)},
        {"only markers",
         "[12:00:00] [main/INFO]: ModLauncher running\n[12:00:07] [main/INFO]: Sound engine started\n",
         result(nullptr, nullptr, nullptr, false, "Текстуры и звук", nullptr)},
        {"loader alone says nothing", "[main/INFO] net.neoforged.fml: hello\n", nullptr},
        {"both loaders", "net.fabricmc and net.neoforged\n[main/INFO]: ModLauncher running\n",
         result(nullptr, nullptr, nullptr, false, "Поиск модов", "neoforge")},
    };
    // A fresh world for each row keeps the log and state of one case out of the next.
    for (const auto& c : cases) {
        CrashWorld w;
        w.write_log(c.log);
        EXPECT_EQ(w.parse("alpha"), c.want) << c.what;
    }
}

TEST(CrashParse, ReportTextOnlyTellsTheDebugCrash) {
    CrashWorld w;
    // This log holds neither a mod nor a stage marker, so a non-null answer below can come from
    // the report text alone.
    w.write_log("[main/INFO]: nothing\n");
    EXPECT_EQ(w.parse("alpha", "---- Minecraft Crash Report ----\nManually triggered debug crash\n"),
              result(nullptr, nullptr, nullptr, true, nullptr, nullptr));
    EXPECT_EQ(w.parse("alpha", "another crash"), json(nullptr));
}

TEST(CrashParse, OnlyTheLast16MiBAreRead) {
    CrashWorld w;
    const std::string tail =
        "[main/ERROR]: Failed to create mod instance. ModID: create,\njava.lang.NullPointerException\n";
    // The first line names another mod; it only counts while the file is read whole.
    auto log_of = [&](size_t total) {
        // Mod and exception class stand on one line, so this finding is complete before the tail
        // is reached. When the whole file is read it wins over "create", which shows that the
        // first complete finding counts.
        std::string head = "java.lang.IllegalStateException x ModLoadingException: Mod firstmod x\n";
        // Pads the file to exactly `total` bytes. `total` must be at least as large as head and
        // tail together, or the unsigned subtraction wraps around.
        std::string fill(total - head.size() - tail.size(), 'x');
        // Without these breaks the fill and the first line of the tail would be one line with no
        // earlier end. The tail still starts behind a run of "x", so its error text has to be
        // found in the middle of a line.
        for (size_t i = 4096; i < fill.size(); i += 4096) fill[i] = '\n';
        return head + fill + tail;
    };
    w.write_log(log_of(kMaxLogBytes));
    EXPECT_EQ(w.parse("alpha").value()["culpritMod"], "firstmod");
    // One byte more: the cut first line is dropped, the rest is judged.
    w.write_log(log_of(kMaxLogBytes + 1));
    EXPECT_EQ(w.parse("alpha").value()["culpritMod"], "create");
    // A tail without any line break stays whole.
    auto flat = std::string(kMaxLogBytes + 100, 'y');
    flat += " [x/INFO]: ModLauncher running";
    w.write_log(flat);
    EXPECT_EQ(w.parse("alpha").value()["stageHint"], "Поиск модов");
}

TEST(CrashParse, RefusedSlugsAndMissingLogsAnswerNull) {
    CrashWorld w;
    // A log one folder up that a bad slug could reach.
    test::write_text(w.home.data_dir() / "instances" / ".minecraft" / "logs" / "latest.log",
                     "[main/INFO]: ModLauncher running\n");
    // The slug "../logs/x" leads from the instances folder to this log, so a null answer means the
    // slug was refused and not that the file was absent.
    test::write_text(w.home.data_dir() / "logs" / "x" / ".minecraft" / "logs" / "latest.log",
                     "[main/INFO]: ModLauncher running\n");
    // The empty slug and "." would both resolve to the log planted in instances/.minecraft. The
    // empty one passes check_build_name, so something else has to turn it away. "nobuild" is a
    // proper name that simply has no log.
    for (const char* slug : {"..", "../logs/x", "a/b", "a:b", "a\\b", "", " ", ".", "nobuild"})
        EXPECT_EQ(w.parse(slug), json(nullptr)) << slug;
    fs::create_directories(w.game("pipe") / "logs");
    // Opening a FIFO for reading blocks until a writer appears, and none does here. A parser that
    // opened it like an ordinary file would hang the test instead of answering null.
    ASSERT_EQ(::mkfifo((w.game("pipe") / "logs" / "latest.log").c_str(), 0600), 0);
    EXPECT_EQ(w.parse("pipe"), json(nullptr));
    EXPECT_EQ(crash_parse_log(Args(json::object(), "crash_parse_log"), w.ctx).error(),
              "command crash_parse_log missing required key slug");

    // The file-verify request refuses the same names.
    for (const char* slug : {"..", "a/b", "a:b", "a\\b"})
        EXPECT_EQ(game::request_file_verify(Args(json{{"slug", slug}}, "request_file_verify"), w.ctx).error(),
                  "недопустимое имя сборки");
}

TEST(CrashParse, OpenCrashReportsFolder) {
    CrashWorld w;
    auto open = [&](const std::string& slug) {
        return open_crash_reports_dir(Args(json{{"slug", slug}}, "open_crash_reports_dir"), w.ctx);
    };
    EXPECT_EQ(open("alpha").error(), "Игра ещё не писала отчётов о падении для этой сборки");
    // A regular file in the folder's place has to give the same answer as no folder at all.
    test::write_text(w.game() / "crash-reports", "a file, not a folder");
    EXPECT_EQ(open("alpha").error(), "Игра ещё не писала отчётов о падении для этой сборки");
    // The file must go first, since create_directories cannot make a folder where a file stands.
    fs::remove(w.game() / "crash-reports");
    fs::create_directories(w.game() / "crash-reports");
    EXPECT_EQ(open("alpha"), json(nullptr));
    EXPECT_EQ(w.desk.opened, std::vector<std::string>{(w.game() / "crash-reports").string()});
    w.desk.open_error = "xdg-open завершился с ошибкой: 4";
    EXPECT_EQ(open("alpha").error(),
              "Не удалось открыть файловый менеджер: xdg-open завершился с ошибкой: 4");
    EXPECT_TRUE(open("../alpha").error().starts_with("Папка сборки не определяется: "))
        << open("../alpha").error();
    // The two entries are the successful open and the one that failed with open_error. The refused
    // "../alpha" added none, so it was stopped before the desktop was asked.
    EXPECT_EQ(w.desk.opened.size(), 2u);
}

}  // namespace
}  // namespace corvesta::game
