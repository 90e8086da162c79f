// Where the data folder may be moved to: never into one of the folders the move carries (the
// copy would walk into its own staging folder and fill the disk), never so that the folder in
// use lands in the new one's carried folders, and never to a relative path, which would name a
// folder below wherever the launcher was started from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::vector<std::pair<std::string, std::string>> kPlacesData = {
    {"instances/alpha/.minecraft/options.txt", "fov:90\n"},
    {"cache/blobs/b1", "blob"},
    {"logs/launcher.log.1", "an older log\n"},
    {"runtime/java-17/release", "17"},
};

void plant_places_data(const fs::path& dir) {
    for (const auto& [rel, text] : kPlacesData) write_text(dir / rel, text);
}

// The data is where it was, and no copy or journal of a move was begun.
void expect_nothing_moved(const TempHome& home, const fs::path& data, const std::string& row) {
    for (const auto& [rel, text] : kPlacesData) EXPECT_EQ(read_text(data / rel), text) << row << ": " << rel;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home.root(), ec), end; !ec && it != end; it.increment(ec))
        EXPECT_NE(it->path().extension(), ".migrating") << row << ": " << it->path();
    const fs::path app = home.data_home() / "net.corvesta.launcher";
    EXPECT_FALSE(fs::exists(app / "data_dir_move.journal")) << row;
}

// The process's own folder for the length of a test: the shells it starts run there.
struct StartedIn {
    fs::path before = fs::current_path();
    explicit StartedIn(const fs::path& dir) {
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~StartedIn() { fs::current_path(before); }
};

size_t lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

// A new folder inside one the move carries, spelled any way, is refused before anything is
// copied; so is a new folder whose carried folders hold the folder in use.
TEST(DataDirPlaces, AMoveIntoItselfIsRefusedBeforeAnythingIsCopied) {
    struct Row {
        std::string name;
        std::function<std::string(const TempHome&)> target;  // made by the row; the text to set
    };
    auto inside = [](const std::string& rel) {
        return [rel](const TempHome& h) {
            fs::create_directories(h.data_dir() / rel);
            return (h.data_dir() / rel).string();
        };
    };
    const std::vector<Row> rows = {
        {"inside the game folders", inside("instances/inner")},
        {"inside the caches", inside("cache/inner")},
        {"the logs folder itself, with a trailing slash",
         [](const TempHome& h) { return (h.data_dir() / "logs").string() + "/"; }},
        {"inside the runtimes, through ..",
         [](const TempHome& h) {
             fs::create_directories(h.data_dir() / "runtime/inner");
             return (h.data_dir() / "cache/../runtime/inner").string();
         }},
        {"inside the caches, through a link",
         [](const TempHome& h) {
             fs::create_directories(h.data_dir() / "cache/inner");
             fs::create_symlink(h.data_dir() / "cache/inner", h.root() / "elsewhere");
             return (h.root() / "elsewhere").string();
         }},
    };
    for (const Row& row : rows) {
        TempHome home;
        plant_places_data(home.data_dir());
        std::string target = row.target(home);
        ShellProcess sh(home.env());
        std::string err = err_of(sh.call("set_data_dir_override", {{"path", target}}, 120s));
        EXPECT_TRUE(err.starts_with("Нельзя перенести данные в " + target + ": эта папка лежит внутри "))
            << row.name << ": " << err;
        EXPECT_EQ(ok_of(sh.call("get_data_dir")), home.data_dir().string()) << row.name;
        EXPECT_EQ(sh.finish(), 0);
        expect_nothing_moved(home, home.data_dir(), row.name);
        EXPECT_FALSE(fs::exists(home.data_home() / "net.corvesta.launcher/data_dir_override.txt"))
            << row.name;
    }

    // The folder in use lies in the game folders of the chosen one.
    TempHome home;
    const fs::path chosen = home.root() / "chosen", in_use = chosen / "instances/old-data";
    plant_places_data(in_use);
    const fs::path override_file = home.data_home() / "net.corvesta.launcher/data_dir_override.txt";
    write_text(override_file, in_use.string());
    ShellProcess sh(home.env());
    std::string err = err_of(sh.call("set_data_dir_override", {{"path", chosen.string()}}, 120s));
    EXPECT_EQ(err, "Нельзя перенести данные в " + chosen.string() + ": нынешняя папка данных " +
                       in_use.string() + " лежит внутри " + (chosen / "instances").string() +
                       ", куда перенос положил бы её же данные. Выберите другую папку.");
    EXPECT_EQ(sh.finish(), 0);
    expect_nothing_moved(home, in_use, "the folder in use inside the chosen one's game folders");
    EXPECT_EQ(read_text(override_file), in_use.string());
}

// A relative override is refused when set, and read as no override, with one line, when found.
TEST(DataDirPlaces, ARelativeOverrideIsRefusedAndReadAsNone) {
    TempHome home;
    plant_places_data(home.data_dir());
    StartedIn started(home.root() / "started-here");
    fs::create_directories("relative/dir");
    ShellProcess sh(home.env());
    for (std::string text : {".", "./", "relative/dir"}) {
        EXPECT_EQ(err_of(sh.call("set_data_dir_override", {{"path", text}}, 120s)),
                  "Укажите полный путь к папке, от корня «/»: " + text);
        expect_nothing_moved(home, home.data_dir(), text);
    }
    EXPECT_TRUE(fs::is_empty(home.root() / "started-here/relative/dir"));
    EXPECT_EQ(sh.finish(), 0);

    const fs::path override_file = home.data_home() / "net.corvesta.launcher/data_dir_override.txt";
    for (std::string text : {".", " relative/dir\n"}) {
        write_text(override_file, text);
        ShellProcess found(home.env());
        EXPECT_EQ(ok_of(found.call("get_data_dir")), home.data_dir().string()) << text;
        EXPECT_EQ(found.finish(), 0);
        EXPECT_EQ(lines_with(found.stderr_text(), "data_dir_override содержит относительный путь"), 1u)
            << found.stderr_text();
    }
}
