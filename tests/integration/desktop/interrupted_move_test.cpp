// A data-folder move killed at any moment: the command-shell runs the move with the file-operation
// stopper preloaded (tests/stopper), which kills it with SIGKILL just before a chosen file
// operation; the next start must be on one complete data folder. Moves away from the default
// folder and back to it, across file systems (the disk and a tmpfs) and within one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A player's data: a game folder with a world, options and screenshots, caches, logs, an update
// and a runtime, plus a link inside the game folder and a config folder that never moves.
struct PlayerData {
    std::map<std::string, std::string> files;  // path below the data folder -> content
    std::string link = "instances/alpha/.minecraft/last-world";
    std::string link_target = "saves/world";
    std::string runtime_java = "runtime/java-17/bin/java";

    explicit PlayerData(bool with_logs) {
        files["instances/alpha/.minecraft/options.txt"] = "fov:90\nrenderDistance:12\n";
        for (int i = 0; i < 6; ++i)
            files["instances/alpha/.minecraft/screenshots/shot-" + std::to_string(i) + ".png"] =
                std::string(3000 + i, static_cast<char>('a' + i));
        for (int x = 0; x < 12; ++x)
            for (int z = 0; z < 10; ++z)
                files["instances/alpha/.minecraft/saves/world/region/r." + std::to_string(x) + "." +
                      std::to_string(z) + ".mca"] = "region " + std::to_string(x * 100 + z);
        files["instances/alpha/.minecraft/saves/world/level.dat"] = std::string(70000, 'L');
        files["instances/beta/.minecraft/saves/other/level.dat"] = "beta world";
        for (int i = 0; i < 12; ++i) files["cache/blobs/b" + std::to_string(i)] = "blob " + std::to_string(i);
        if (with_logs) files["logs/launcher.log.1"] = "an older log\n";
        files["updates/pending/launcher.bin"] = std::string(20000, 'U');
        files[runtime_java] = "#!/bin/sh\n";
    }

    void plant(const fs::path& dir) const {
        for (const auto& [rel, text] : files) write_text(dir / rel, text);
        fs::permissions(dir / runtime_java, fs::perms(0755));
        fs::create_symlink(link_target, dir / link);
        write_text(dir / "config/favorites.json", "[\"alpha\"]");
    }

    // Every file, with its content, the runtime's mode and the link, in `dir`.
    void expect_whole_in(const fs::path& dir, const std::string& row) const {
        size_t missing = 0;
        for (const auto& [rel, text] : files) {
            std::ifstream in(dir / rel, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            if (!in || ss.str() != text) ++missing;
        }
        EXPECT_EQ(missing, 0u) << row << ": files missing or changed in " << dir;
        std::error_code ec;
        EXPECT_EQ(fs::status(dir / runtime_java, ec).permissions() & fs::perms::all, fs::perms(0755)) << row;
        EXPECT_TRUE(fs::is_symlink(dir / link)) << row;
        EXPECT_EQ(fs::read_symlink(dir / link, ec), fs::path(link_target)) << row;
    }

    // No copy of the player's files left on the side not in use.
    void expect_none_in(const fs::path& dir, const std::string& row) const {
        size_t left = 0;
        for (const auto& [rel, text] : files) left += fs::exists(dir / rel) ? 1 : 0;
        EXPECT_EQ(left, 0u) << row << ": stale files in " << dir;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            EXPECT_NE(e.path().extension(), ".migrating") << row << ": " << e.path();
    }
};

// One file operation of the stopper's trace.
struct Op {
    long n = 0;
    std::string op, path, second;
};

std::vector<Op> read_trace(const fs::path& file) {
    std::vector<Op> ops;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::stringstream ss(line);
        Op o;
        std::string n;
        std::getline(ss, n, '\t');
        std::getline(ss, o.op, '\t');
        std::getline(ss, o.path, '\t');
        std::getline(ss, o.second, '\t');
        o.n = std::atol(n.c_str());
        ops.push_back(o);
    }
    return ops;
}

bool below(const std::string& p, const fs::path& dir) {
    std::string d = dir.string();
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// A fresh temporary folder on /dev/shm, removed at the end.
struct ShmDir {
    fs::path path;
    ShmDir() {
        std::string tmpl = "/dev/shm/cv-kill-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~ShmDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

enum class Direction { away, back };

// One home with the player's data in the old folder and an empty new one.
struct MoveSetup {
    TempHome home;
    std::optional<ShmDir> shm;
    fs::path old_dir, new_dir;
    Direction direction;

    MoveSetup(Direction d, bool cross, const PlayerData& data) : direction(d) {
        if (cross) shm.emplace();
        fs::path other = cross ? shm->path / "data" : home.root() / "elsewhere";
        fs::create_directories(other);
        if (d == Direction::away) {
            old_dir = home.data_dir();
            new_dir = other;
        } else {
            old_dir = other;
            new_dir = home.data_dir();
            write_text(override_file(), old_dir.string());
        }
        data.plant(old_dir);
    }
    fs::path app_dir() const { return home.data_home() / "net.corvesta.launcher"; }
    fs::path override_file() const { return app_dir() / "data_dir_override.txt"; }
    json move_args() const {
        return direction == Direction::away ? json{{"path", new_dir.string()}} : json{{"path", nullptr}};
    }
    std::map<std::string, std::string> stopped_env(const std::string& stop_at, const fs::path& trace) const {
        auto env = home.env();
        env["LD_PRELOAD"] = CORVESTA_STOP_AT_OP;
        env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
        env["CV_STOP_PATHS"] = old_dir.string() + ":" + new_dir.string() + ":" + app_dir().string();
        if (!stop_at.empty()) env["CV_STOP_AT"] = stop_at;
        if (!trace.empty()) env["CV_STOP_TRACE"] = trace.string();
        return env;
    }
};

struct Moment {
    std::string name;
    long at;
};

// The moments worth a kill, named from a full run's trace, plus evenly spread ones.
std::vector<Moment> moments_of(const std::vector<Op>& ops, const MoveSetup& s) {
    std::vector<Moment> m;
    auto first = [&](auto pred) -> const Op* {
        for (const auto& o : ops)
            if (pred(o)) return &o;
        return nullptr;
    };
    auto all = [&](auto pred) {
        std::vector<const Op*> v;
        for (const auto& o : ops)
            if (pred(o)) v.push_back(&o);
        return v;
    };
    auto before_and_after = [&](const std::string& what, const Op* o) {
        if (!o) return;
        m.push_back({"before " + what, o->n});
        m.push_back({"after " + what, o->n + 1});
    };
    const std::string journal = (s.app_dir() / "data_dir_move.journal").string();
    const std::string override_file = s.override_file().string();
    before_and_after("the journal is placed",
                     first([&](const Op& o) { return o.op == "rename" && o.second == journal; }));
    const fs::path staging = s.new_dir / "instances.migrating";
    auto copies = all([&](const Op& o) { return o.op == "open" && below(o.path, staging); });
    if (!copies.empty()) {
        m.push_back({"copying the game folder, half done", copies[copies.size() / 2]->n});
        m.push_back({"copying the last file of the game folder", copies.back()->n});
    }
    before_and_after("the game folder's copy is written to disk",
                     first([&](const Op& o) { return o.op == "syncfs" && o.path == staging.string(); }));
    before_and_after("the game folder is renamed into the new folder", first([&](const Op& o) {
                         return o.op == "rename" && o.path == (s.old_dir / "instances").string();
                     }));
    before_and_after("the override is written", first([&](const Op& o) {
                         return (o.op == "rename" && o.second == override_file) ||
                                (o.op == "unlink" && o.path == override_file);
                     }));
    before_and_after("the copy takes its name",
                     first([&](const Op& o) { return o.op == "rename" && o.path == staging.string(); }));
    auto removals = all([&](const Op& o) {
        return (o.op == "unlink" || o.op == "rmdir") && below(o.path, s.old_dir / "instances");
    });
    if (!removals.empty()) {
        m.push_back({"removing the first old game file", removals.front()->n});
        m.push_back({"removing the old game files, half done", removals[removals.size() / 2]->n});
        m.push_back({"removing the last old game folder", removals.back()->n});
    }
    before_and_after("the journal is dropped",
                     first([&](const Op& o) { return o.op == "unlink" && o.path == journal; }));
    const long total = ops.empty() ? 0 : ops.back().n;
    for (int i = 1; i <= 8; ++i)
        m.push_back({"operation " + std::to_string(i) + "/9 of the move", total * i / 9});
    std::vector<Moment> kept;
    for (const auto& x : m) {
        bool seen = false;
        for (const auto& k : kept) seen = seen || k.at == x.at;
        if (!seen && x.at >= 1 && x.at <= total) kept.push_back(x);
    }
    return kept;
}

struct Scenario {
    const char* name;
    Direction direction;
    bool cross;
};

void run_kill_table(const Scenario& sc) {
    // The default folder gets a logs folder at every start, so a move back to it leaves the
    // other one's logs where they are: that scenario carries no logs.
    const PlayerData data(sc.direction == Direction::away);
    std::vector<Op> ops;
    std::vector<Moment> moments;
    {
        MoveSetup s(sc.direction, sc.cross, data);
        if (sc.cross) {
            struct stat a {
            }, b{};
            ASSERT_EQ(::stat(s.home.root().c_str(), &a), 0);
            ASSERT_EQ(::stat(s.shm->path.c_str(), &b), 0);
            if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the file system of the temporary homes";
        }
        fs::path trace = s.home.root() / "trace.txt";
        ShellProcess sh(s.stopped_env("", trace));
        json moved = sh.call("set_data_dir_override", s.move_args(), 120s);
        ASSERT_EQ(ok_of(moved), s.new_dir.string()) << sh.stderr_text();
        EXPECT_EQ(sh.finish(), 0);
        data.expect_whole_in(s.new_dir, "a move that runs to its end");
        data.expect_none_in(s.old_dir, "a move that runs to its end");
        ops = read_trace(trace);
        // A copy creates every file; a rename within one disk carries a folder in one step.
        ASSERT_GT(ops.size(), sc.cross ? data.files.size() : 10u) << "the stopper saw too little";
        moments = moments_of(ops, s);
    }
    for (const auto& m : moments) {
        const std::string row = std::string(sc.name) + ", killed " + m.name + " (operation " +
                                std::to_string(m.at) + " of " + std::to_string(ops.back().n) + ")";
        MoveSetup s(sc.direction, sc.cross, data);
        {
            ShellProcess sh(s.stopped_env(std::to_string(m.at), {}));
            sh.send({{"id", 1}, {"cmd", "set_data_dir_override"}, {"args", s.move_args()}});
            EXPECT_EQ(sh.wait_exit(120s), 128 + SIGKILL) << row << "\n" << sh.stderr_text();
        }
        ShellProcess next(s.home.env());
        json in_use = next.call("get_data_dir");
        fs::path used = in_use.value("ok", "");
        ASSERT_TRUE(used == s.old_dir || used == s.new_dir) << row << ": " << in_use;
        data.expect_whole_in(used, row);
        data.expect_none_in(used == s.old_dir ? s.new_dir : s.old_dir, row);
        EXPECT_FALSE(fs::exists(s.app_dir() / "data_dir_move.journal")) << row << "\n" << next.stderr_text();
        EXPECT_TRUE(fs::exists(s.old_dir / "config/favorites.json")) << row;
        // A move undone is simply asked for again.
        if (used == s.old_dir) {
            EXPECT_EQ(ok_of(next.call("set_data_dir_override", s.move_args(), 120s)), s.new_dir.string())
                << row << "\n"
                << next.stderr_text();
            data.expect_whole_in(s.new_dir, row + ", then moved again");
        }
        EXPECT_EQ(next.finish(), 0) << row;
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace

TEST(InterruptedMove, KilledAtAnyMomentAcrossFileSystems) {
    for (const Scenario& sc : {Scenario{"away to a tmpfs", Direction::away, true},
                               Scenario{"back from a tmpfs", Direction::back, true}}) {
        SCOPED_TRACE(sc.name);
        run_kill_table(sc);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

TEST(InterruptedMove, KilledAtAnyMomentOnOneDisk) {
    for (const Scenario& sc : {Scenario{"away on the same disk", Direction::away, false},
                               Scenario{"back on the same disk", Direction::back, false}}) {
        SCOPED_TRACE(sc.name);
        run_kill_table(sc);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

namespace {

// The operation just after the override came to name the new folder, in a full traced move away
// of this shape: a kill there leaves the new folder in use and the journal for the next start.
long op_after_override(bool cross, const PlayerData& data) {
    MoveSetup s(Direction::away, cross, data);
    fs::path trace = s.home.root() / "trace.txt";
    ShellProcess sh(s.stopped_env("", trace));
    EXPECT_EQ(ok_of(sh.call("set_data_dir_override", s.move_args(), 120s)), s.new_dir.string());
    EXPECT_EQ(sh.finish(), 0);
    for (const Op& o : read_trace(trace))
        if (o.op == "rename" && o.second == s.override_file().string()) return o.n + 1;
    ADD_FAILURE() << "the traced move never wrote the override";
    return 0;
}

void kill_at(const MoveSetup& s, long at) {
    ShellProcess sh(s.stopped_env(std::to_string(at), {}));
    sh.send({{"id", 1}, {"cmd", "set_data_dir_override"}, {"args", s.move_args()}});
    EXPECT_EQ(sh.wait_exit(120s), 128 + SIGKILL) << sh.stderr_text();
}

// The journal's field `from` (a path between NUL bytes) replaced by `to`.
void replace_journal_field(const fs::path& journal, const std::string& from, const std::string& to) {
    std::string bytes = read_text(journal);
    const std::string field = std::string(1, '\0') + from + '\0';
    auto at = bytes.find(field);
    ASSERT_NE(at, std::string::npos) << "no field " << from << " in the journal";
    bytes.replace(at, field.size(), std::string(1, '\0') + to + '\0');
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// What the next start does with the journal a kill left: the data in use (the new folder) stays
// whole, and so does whatever else the row names.
struct JournalRow {
    std::string name;
    bool cross;  // the move copies across file systems, so the old folder still holds the copies
    std::function<void(MoveSetup&, const fs::path& journal)> change;
    bool put_aside;                         // the journal is refused, set aside with one line
    std::function<void(MoveSetup&)> check;  // what else must still be there
    bool new_whole = true;                  // the move had carried everything before the kill
};

void run_journal_row(const JournalRow& row, long at, const PlayerData& data) {
    SCOPED_TRACE(row.name);
    MoveSetup s(Direction::away, row.cross, data);
    kill_at(s, at);
    const fs::path journal = s.app_dir() / "data_dir_move.journal";
    ASSERT_TRUE(fs::exists(journal)) << "the kill left no journal";
    row.change(s, journal);
    ShellProcess next(s.home.env());
    EXPECT_EQ(ok_of(next.call("get_data_dir")), s.new_dir.string());
    EXPECT_EQ(next.finish(), 0);
    const std::string err = next.stderr_text();
    if (row.new_whole) data.expect_whole_in(s.new_dir, row.name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal))) << err;
    if (row.put_aside) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(journal.string() + ".bad"))) << err;
        EXPECT_EQ(count_of(err, "журнал переноса"), 1u) << err;
        EXPECT_EQ(count_of(err, "завершаем прерванный перенос"), 0u) << err;
    }
    if (row.check) row.check(s);
}

}  // namespace

// A journal acts only on the folders it carried, from a journal that is the player's own: the old
// place turned into a link to the new folder, an old folder that is the folder in use under
// another spelling, an outside folder named as the old one, a journal of another user or in a
// folder others may write — none of them removes anything of the folder in use or outside it.
TEST(InterruptedMove, AJournalRemovesNothingButWhatItCarried) {
    const PlayerData data(true);
    const long same_disk_at = op_after_override(false, data);
    ASSERT_GT(same_disk_at, 0);
    const std::vector<std::pair<std::string, std::string>> outside_files = {
        {"instances/theirs/world.dat", "their world"},
        {"cache/blobs/theirs", "their blob"},
        {"logs/theirs.log", "their log"}};
    auto plant_outside = [&](MoveSetup& s) {
        for (const auto& [rel, text] : outside_files) write_text(s.home.root() / "outside" / rel, text);
    };
    auto outside_whole = [&](MoveSetup& s) {
        for (const auto& [rel, text] : outside_files)
            EXPECT_EQ(read_text(s.home.root() / "outside" / rel), text) << rel;
    };
    auto old_named = [](std::function<std::string(MoveSetup&)> named) {
        return [named](MoveSetup& s, const fs::path& journal) {
            replace_journal_field(journal, s.old_dir.string(), named(s));
        };
    };
    std::vector<JournalRow> rows = {
        {"the player leaves a link at the old place to the new folder",
         false,
         [](MoveSetup& s, const fs::path&) {
             fs::rename(s.old_dir, s.home.root() / "old-kept");
             fs::create_symlink(s.new_dir, s.old_dir);
         },
         true,
         {}},
        {"the old folder is the folder in use by the same text",
         false,
         old_named([](MoveSetup& s) { return s.new_dir.string(); }),
         true,
         {}},
        {"the old folder is the folder in use with a trailing slash",
         false,
         old_named([](MoveSetup& s) { return s.new_dir.string() + "/"; }),
         true,
         {}},
        {"the old folder is the folder in use with /.",
         false,
         old_named([](MoveSetup& s) { return s.new_dir.string() + "/."; }),
         true,
         {}},
        {"the old folder is the folder in use through a link",
         false,
         old_named([](MoveSetup& s) {
             fs::create_symlink(s.new_dir, s.home.root() / "to-new");
             return (s.home.root() / "to-new").string();
         }),
         true,
         {}},
        {"an outside folder is named as the old one", false,
         [&](MoveSetup& s, const fs::path& journal) {
             plant_outside(s);
             replace_journal_field(journal, s.old_dir.string(), (s.home.root() / "outside").string());
         },
         false, outside_whole},
        {"the journal is a link to one of the player's files elsewhere", false,
         [&](MoveSetup& s, const fs::path& journal) {
             plant_outside(s);
             replace_journal_field(journal, s.old_dir.string(), (s.home.root() / "outside").string());
             fs::rename(journal, s.home.root() / "journal-elsewhere");
             fs::create_symlink(s.home.root() / "journal-elsewhere", journal);
         },
         true, outside_whole},
        {"the journal lies in a folder others may write", false,
         [&](MoveSetup& s, const fs::path& journal) {
             plant_outside(s);
             replace_journal_field(journal, s.old_dir.string(), (s.home.root() / "outside").string());
             fs::permissions(journal.parent_path(), fs::perms(0777));
         },
         true, outside_whole},
    };
    for (const JournalRow& row : rows) {
        run_journal_row(row, same_disk_at, data);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A journal written by another user (a real one: the file is theirs) is not acted on even when
// everything in it is right: the old folder keeps the copies a trusted journal would remove.
TEST(InterruptedMove, AJournalOfAnotherUserIsSetAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const PlayerData data(true);
    {
        ShmDir probe;
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat(fs::temp_directory_path().c_str(), &a), 0);
        ASSERT_EQ(::stat(probe.path.c_str(), &b), 0);
        if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the file system of the temporary homes";
    }
    const long at = op_after_override(true, data);
    ASSERT_GT(at, 0);
    // Killed before the copies took their names: they stay in their staging folders, beside the
    // old folder's originals.
    JournalRow row{
        "a journal owned by uid 65534",
        true,
        [](MoveSetup&, const fs::path& journal) { ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0); },
        true,
        [&](MoveSetup& s) {
            data.expect_whole_in(s.old_dir, "the old folder's copies");
            EXPECT_TRUE(fs::is_directory(s.new_dir / "instances.migrating"));
        },
        false};
    run_journal_row(row, at, data);
}
