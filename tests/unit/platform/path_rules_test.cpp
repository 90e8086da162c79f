// Path containment: hostile relative paths under each rule a caller may relax, and walks below
// a real root with links planted at every level, which are refused and never followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_rules.hpp"
#include "support/open_folder.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

using namespace corvesta;
namespace fs = std::filesystem;
using paths::Fault;
using paths::Parts;
using paths::Rules;

namespace {

constexpr Rules kStrict{};
constexpr Rules kWalkDots{.dots = Rules::Dots::Walk, .skip_empty_parts = true};
constexpr Rules kSkipDots{.dots = Rules::Dots::Skip, .skip_empty_parts = true, .strip_root = true};
constexpr Rules kEveryByte{.dots = Rules::Dots::Walk,
                           .skip_empty_parts = true,
                           .strip_root = true,
                           .backslash = true,
                           .drive = true,
                           .control = true};
constexpr Rules kShort{.max_bytes = 8, .max_name_bytes = 3};

std::string with_nul(std::string_view a, std::string_view b) {
    return std::string(a) + '\0' + std::string(b);
}

// The names in a folder, for "nothing appeared here".
std::vector<std::string> names_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().lexically_relative(dir));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(PathRules, HostileFormsUnderEachRule) {
    struct Case {
        std::string rel;
        const Rules* rules;
        std::optional<Parts> parts;  // none: refused with `fault`
        Fault fault = Fault::Empty;
    } cases[] = {
        {"a/b", &kStrict, Parts{"a", "b"}},
        {"é/ü", &kStrict, Parts{"é", "ü"}},
        {"..", &kStrict, {}, Fault::ParentPart},
        {"../a", &kStrict, {}, Fault::ParentPart},
        {"a/../b", &kStrict, {}, Fault::ParentPart},
        {"a/..", &kStrict, {}, Fault::ParentPart},
        {"./a", &kStrict, {}, Fault::DotPart},
        {"a/.", &kStrict, {}, Fault::DotPart},
        {"...", &kStrict, Parts{"..."}},
        {"..a/b..", &kStrict, Parts{"..a", "b.."}},
        {"/a", &kStrict, {}, Fault::Absolute},
        {"/", &kStrict, {}, Fault::Absolute},
        {"a\\b", &kStrict, {}, Fault::Backslash},
        {"..\\..\\x", &kStrict, {}, Fault::Backslash},
        {"C:x", &kStrict, {}, Fault::Drive},
        {"c:/x", &kStrict, {}, Fault::Drive},
        {"ab:c", &kStrict, Parts{"ab:c"}},
        {"", &kStrict, {}, Fault::Empty},
        {with_nul("a", "b"), &kStrict, {}, Fault::Nul},
        {with_nul("..", "/x"), &kStrict, {}, Fault::Nul},
        {"a\nb", &kStrict, {}, Fault::Control},
        {"a\x7f", &kStrict, {}, Fault::Control},
        {"a//b", &kStrict, {}, Fault::EmptyPart},
        {"a/", &kStrict, {}, Fault::EmptyPart},
        // ".." walked: kept for the walk, never above the root.
        {"a/../b", &kWalkDots, Parts{"a", "..", "b"}},
        {"a/./b/", &kWalkDots, Parts{"a", ".", "b"}},
        {"a/..", &kWalkDots, Parts{"a", ".."}},
        {"..", &kWalkDots, {}, Fault::Climbs},
        {"../a", &kWalkDots, {}, Fault::Climbs},
        {"a/../../b", &kWalkDots, {}, Fault::Climbs},
        {"a/b/../../..", &kWalkDots, {}, Fault::Climbs},
        {"/a", &kWalkDots, {}, Fault::Absolute},
        // "." dropped, ".." refused, the root stripped.
        {"./a/./b", &kSkipDots, Parts{"a", "b"}},
        {"/a//b", &kSkipDots, Parts{"a", "b"}},
        {"//", &kSkipDots, Parts{}},
        {"a/../b", &kSkipDots, {}, Fault::ParentPart},
        // Every relaxation at once still refuses NUL and climbing.
        {"C:\\x\n", &kEveryByte, Parts{"C:\\x\n"}},
        {with_nul("a", ""), &kEveryByte, {}, Fault::Nul},
        {"/../x", &kEveryByte, {}, Fault::Climbs},
        {"12345678", &kShort, {}, Fault::NameTooLong},
        {"123456789", &kShort, {}, Fault::TooLong},
        {"abc/def", &kShort, Parts{"abc", "def"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rel));
        auto r = paths::relative_parts(c.rel, *c.rules);
        if (c.parts) {
            ASSERT_TRUE(r) << paths::fault_text(r.error());
            EXPECT_EQ(*r, *c.parts);
        } else {
            ASSERT_FALSE(r) << testing::PrintToString(*r);
            EXPECT_EQ(r.error(), c.fault);
        }
    }
    EXPECT_EQ(paths::fault_text(Fault::ParentPart), "переход по каталогам");
    EXPECT_EQ(paths::fault_text(Fault::Nul), "нулевой байт");
}

// A root with a link at each level below it: every walk through one stops at the link, and
// nothing is made or opened on its far side.
TEST(PathRules, WalksRefuseLinksAtEveryLevel) {
    test::TempHome home;
    fs::path root = home.root() / "root";
    fs::path outside = home.root() / "outside";
    fs::create_directories(outside / "x/y");
    fs::create_directories(root / "a/b/c");
    test::write_text(root / "file", "f");
    test::write_text(outside / "secret", "s");
    fs::create_directory_symlink(outside, root / "l1");
    fs::create_directory_symlink(outside, root / "a/l2");
    fs::create_directory_symlink(outside, root / "a/b/l3");
    fs::create_symlink(outside / "secret", root / "a/b/c/l4");
    // The root itself may be reached through a link: where it lies is not the path's to say.
    fs::create_directory_symlink(root, home.root() / "root-link");

    struct Case {
        Parts parts;
        bool create;
        int error;  // 0: the walk succeeds
        bool link = false;
        fs::path at = {};
    } cases[] = {
        {{"a", "b", "c"}, false, 0},
        {{}, false, 0},
        {{"a", "", ".", "b"}, false, 0},
        {{"l1"}, false, ELOOP, true, root / "l1"},
        {{"l1", "x", "y"}, true, ELOOP, true, root / "l1"},
        {{"a", "l2", "x"}, true, ELOOP, true, root / "a/l2"},
        {{"a", "b", "l3"}, false, ELOOP, true, root / "a/b/l3"},
        {{"a", "b", "c", "l4"}, true, ENOTDIR, true, root / "a/b/c/l4"},
        {{"file", "x"}, true, ENOTDIR, false, root / "file"},
        {{"missing"}, false, ENOENT, false, root / "missing"},
        {{".."}, false, EINVAL, false, root / ".."},
        {{"a", "..", ".."}, false, EINVAL, false, root / "a/.."},
        {{"a/../.."}, false, EINVAL, false, root / "a/../.."},
        {{with_nul("..", "")}, false, EINVAL, false, root / with_nul("..", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.parts));
        auto r = paths::open_dir_beneath(root, c.parts, {.create = c.create});
        if (c.error == 0) {
            ASSERT_TRUE(r) << paths::reason(r.error());
            continue;
        }
        ASSERT_FALSE(r);
        // A link shows as ELOOP or ENOTDIR, whichever the system gives for it; it is named either way.
        if (!c.link) {
            EXPECT_EQ(r.error().error, c.error);
        }
        EXPECT_EQ(r.error().link, c.link);
        EXPECT_EQ(r.error().at, c.at);
    }
    EXPECT_EQ(paths::reason({ELOOP, true, {}, {}}), "символическая ссылка — не идём по ней");

    // The last part as a file: a link in its place is found by the caller and never opened.
    auto parent = paths::open_parent_beneath(root, Parts{"a", "b", "c", "l4"});
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->name, "l4");
    EXPECT_FALSE(paths::open_file_at(parent->dir.fd(), parent->name, O_RDONLY).valid());
    EXPECT_EQ(errno, ELOOP);
    for (std::string_view odd : {"", ".", ".."}) {
        EXPECT_FALSE(paths::open_file_at(parent->dir.fd(), odd, O_WRONLY | O_CREAT).valid()) << odd;
        EXPECT_EQ(errno, EISDIR);
    }
    EXPECT_FALSE(paths::open_file_at(parent->dir.fd(), "../x", O_WRONLY | O_CREAT).valid());
    EXPECT_EQ(errno, EINVAL);

    // Through a linked root, then ".." back to it with a walk that may go back.
    auto via = paths::open_dir_beneath(home.root() / "root-link", Parts{"a", "made", "..", "b"},
                                       {.create = true, .dotdot = true});
    ASSERT_TRUE(via) << paths::reason(via.error());
    files::HeldFile made(paths::open_file_at(via->fd(), "new", O_WRONLY | O_CREAT | O_EXCL));
    ASSERT_GE(made.fd(), 0);
    EXPECT_TRUE(fs::is_regular_file(root / "a/b/new"));
    EXPECT_TRUE(fs::is_directory(root / "a/made"));
    // Without leave to go back, ".." is refused where it stands.
    auto no_back = paths::open_dir_beneath(root, Parts{"a", "..", "b"}, {.create = true});
    ASSERT_FALSE(no_back);
    EXPECT_EQ(no_back.error().at, root / "a/..");

    // One level at a time: a link is neither opened nor replaced by a made folder.
    files::HeldFile top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(paths::open_dir_at(top.fd(), "l1", true).valid());
    files::HeldFile fresh(paths::open_dir_at(top.fd(), "fresh", true, 0700));
    ASSERT_GE(fresh.fd(), 0);
    struct stat sb {};
    ASSERT_EQ(::stat((root / "fresh").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);

    EXPECT_EQ(names_below(outside), (std::vector<std::string>{"secret", "x", "x/y"}));
    EXPECT_EQ(test::read_text(outside / "secret"), "s");
}

// One opener below a folder's path: a missing root is made when folders may be, and a failure is
// told as the folder texts say it, a root that cannot be had named after the folder asked for.
TEST(PathRules, TheOpenerBelowAPathMakesItsRootAndTellsItsFailure) {
    test::TempHome home;
    const fs::path root = home.root() / "data";
    fs::create_directories(root / "plain");
    test::write_text(root / "file", "x");
    fs::create_directory_symlink(home.root(), root / "link");
    const std::string missing = "No such file or directory (os error 2)";
    const std::string not_dir = "Not a directory (os error 20)";
    const std::string link = "символическая ссылка — не идём по ней";
    struct Case {
        fs::path root;
        Parts parts;
        bool create;
        std::string text;  // empty: the folder opens
    } cases[] = {
        {home.root() / "fresh", {"logs"}, true, ""},
        {root, {"plain", "made"}, true, ""},
        {root, {"missing"}, false, "open " + (root / "missing").string() + ": " + missing},
        {home.root() / "none",
         {"logs"},
         false,
         "open " + (home.root() / "none/logs").string() + ": " + missing},
        {root / "file", {"logs"}, true, "mkdir " + (root / "file/logs").string() + ": " + not_dir},
        {root / "file", {"logs"}, false, "mkdir " + (root / "file/logs").string() + ": " + not_dir},
        {root, {"link", "x"}, true, "mkdir " + (root / "link").string() + ": " + link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string() + " " + testing::PrintToString(c.parts));
        auto r = paths::open_dir_beneath(c.root, c.parts, {.create = c.create});
        if (c.text.empty()) {
            ASSERT_TRUE(r) << paths::walk_failure_text(r.error(), c.create);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(paths::walk_failure_text(r.error(), c.create), c.text);
    }
    EXPECT_TRUE(fs::is_directory(home.root() / "fresh/logs"));
    EXPECT_TRUE(fs::is_directory(root / "plain/made"));
    EXPECT_FALSE(fs::exists(root / "file/logs"));
    EXPECT_FALSE(fs::exists(home.root() / "x"));
}

// The link rule: a link is followed when it and its folder are the player's and no one else may
// write that folder, or, in a sticky folder others may write, when it is the player's or the
// folder owner's. Giving links and folders away needs root; without it those rows are skipped.
TEST(PathRules, OnlyThePlayersOwnLinksAreFollowed) {
    test::TempHome home;
    const bool root = ::geteuid() == 0;
    fs::path target = home.root() / "disk2";
    fs::create_directories(target);
    test::write_text(target / "kept", "k");
    struct Case {
        std::string name;
        unsigned folder_mode;
        uid_t folder_owner;  // 0: the player's; else given away
        uid_t link_owner;
        bool needs_root;
        std::string why;            // empty: followed
        bool shared_group = false;  // the folder's group is one other users are in
    } cases[] = {
        {"own link, own folder", 0755, 0, 0, false, ""},
        {"own link, own private folder", 0700, 0, 0, false, ""},
        {"own link, a shared group may write", 0775, 0, 0, true,
         "лежит в папке, куда могут писать другие (права 0775)", true},
        {"own link, others may write", 0757, 0, 0, false,
         "лежит в папке, куда могут писать другие (права 0757)"},
        {"own link, others may write, no sticky bit", 0777, 0, 0, false,
         "лежит в папке, куда могут писать другие (права 0777)"},
        {"own link in a sticky shared folder", 01777, 0, 0, false, ""},
        {"another user's link", 0755, 0, 65534, true, "принадлежит другому пользователю (uid 65534)"},
        {"own link in another user's folder", 0755, 65534, 0, true,
         "лежит в папке другого пользователя (uid 65534)"},
        {"the sticky folder owner's link", 01777, 65534, 65534, true, ""},
        {"a third user's link in a sticky folder", 01777, 65534, 65533, true,
         "в общей папке принадлежит другому пользователю (uid 65533)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        fs::path folder = home.root() / ("f" + std::to_string(n++));
        fs::create_directories(folder);
        fs::path link = folder / "instances";
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        if (c.link_owner) {
            ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        }
        if (c.folder_owner) {
            ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        }
        if (c.shared_group) {
            ASSERT_EQ(::chown(folder.c_str(), uid_t(-1), 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        files::HeldFile dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        paths::LinkVerdict v = paths::judge_link(dir.fd(), "instances");
        EXPECT_TRUE(v.is_link);
        EXPECT_EQ(v.follow, c.why.empty());
        EXPECT_EQ(v.why, c.why);
        // The walk of the launcher's own folders follows exactly the links the rule lets through,
        // and names the refused one with the rule's reason.
        auto walked = paths::open_dir_beneath(folder, Parts{"instances"}, {.links = paths::Links::Own});
        if (c.why.empty()) {
            ASSERT_TRUE(walked) << paths::reason(walked.error());
            struct stat a {
            }, b{};
            ASSERT_EQ(::fstat(walked->fd(), &a), 0);
            ASSERT_EQ(::stat(target.c_str(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino);
            files::HeldFile kept(paths::open_own_file_at(dir.fd(), "instances", O_RDONLY | O_DIRECTORY));
            EXPECT_TRUE(kept.valid());
        } else {
            ASSERT_FALSE(walked);
            EXPECT_TRUE(walked.error().link);
            EXPECT_EQ(walked.error().at, link);
            EXPECT_EQ(paths::reason(walked.error()), "символическая ссылка " + c.why + " — не идём по ней");
            std::string why;
            EXPECT_FALSE(
                paths::open_own_file_at(dir.fd(), "instances", O_RDONLY | O_DIRECTORY, 0, &why).valid());
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(why, c.why);
        }
        // Walks of content the launcher did not lay out follow no link at all.
        EXPECT_FALSE(paths::open_dir_beneath(folder, Parts{"instances"}));
    }
    EXPECT_EQ(names_below(target), std::vector<std::string>{"kept"});
}

// Following the player's link: a missing target folder is made when asked, a file is opened where
// the link leads, an exclusive create never goes through a link, and the place a rename or
// rotation must use is the link's target.
TEST(PathRules, ThePlayersLinkLeadsToItsTarget) {
    test::TempHome home;
    fs::path data = home.root() / "data";
    fs::path disk = home.root() / "disk2";
    fs::create_directories(data);
    fs::create_directories(disk);
    ASSERT_EQ(::symlink("../disk2/cache", (data / "cache").c_str()), 0);  // relative, not made yet
    ASSERT_EQ(::symlink((disk / "log.txt").c_str(), (data / "launcher.log").c_str()), 0);
    auto made =
        paths::open_dir_beneath(data, Parts{"cache", "blobs"}, {.create = true, .links = paths::Links::Own});
    ASSERT_TRUE(made) << paths::reason(made.error());
    EXPECT_TRUE(fs::is_directory(disk / "cache/blobs"));
    files::HeldFile dir(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    files::HeldFile log(paths::open_own_file_at(dir.fd(), "launcher.log", O_WRONLY | O_CREAT | O_APPEND));
    ASSERT_TRUE(log.valid());
    ASSERT_EQ(::write(log.fd(), "line\n", 5), 5);
    EXPECT_EQ(test::read_text(disk / "log.txt"), "line\n");
    EXPECT_FALSE(paths::open_own_file_at(dir.fd(), "launcher.log", O_WRONLY | O_CREAT | O_EXCL).valid());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(paths::own_file_place(data / "launcher.log"), disk / "log.txt");
    EXPECT_EQ(paths::own_file_place(data / "cache"), data / "../disk2/cache");
    EXPECT_EQ(paths::own_file_place(data / "none"), data / "none");
    ASSERT_TRUE(test::open_to_others(data));
    EXPECT_EQ(paths::own_file_place(data / "launcher.log").error(),
              "лежит в папке, куда могут писать другие (права " + test::others_mode_text() + ")");
    EXPECT_FALSE(paths::open_own_file(data / "launcher.log", O_RDONLY).valid());
    EXPECT_EQ(errno, ELOOP);
}

TEST(PathRules, LexicalFormsAndContainment) {
    std::pair<std::string, std::string> normal[] = {
        {"a/b/../../c", "c"},   {"../x", "../x"},      {"a/./b/", "a/b"},   {"a/..", ""},
        {"../../a", "../../a"}, {"a/../../b", "../b"}, {"/lib/x", "lib/x"}, {"", ""},
    };
    for (const auto& [in, out] : normal) EXPECT_EQ(paths::normal_form(in), out) << in;

    struct Link {
        std::string link, target, leads_to;
        bool climbs;
    } links[] = {
        {"bin/java", "../lib/java", "lib/java", false},
        {"java", "lib/java", "lib/java", false},
        {"a/b/c", "../..", "", false},
        {"a/x", "../../etc/passwd", "../etc/passwd", true},
        {"x", "..", "..", true},
        {"a/b", "./c/./d", "a/c/d", false},
    };
    for (const auto& l : links) {
        std::string n = paths::link_destination(l.link, l.target);
        EXPECT_EQ(n, l.leads_to) << l.link << " -> " << l.target;
        EXPECT_EQ(paths::climbs_out(n), l.climbs) << n;
    }
    EXPECT_FALSE(paths::climbs_out("..a/b"));
    struct Stays {
        std::string link, target;
        bool inside;
    } stays[] = {
        {"bin/java", "../lib/libjvm.so", true},
        {"bin/java", "../../x", false},
        {"a", "/etc/passwd", false},
        {"a", "", false},
        {"a/b/c", "./d/../../e", true},
        {"a", std::string("x\0/../..", 8), false},
    };
    for (const auto& s : stays)
        EXPECT_EQ(paths::link_stays_inside(s.link, s.target), s.inside) << s.link << " -> " << s.target;

    struct Within {
        fs::path p, root;
        bool inside;
    } within[] = {
        {"/a/b", "/a/b", true},    {"/a/b/c/d", "/a/b", true}, {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},     {"/a/b/c", "/a/b/", true},  {"/a/b", "/a/b/", true},
        {"/x/a/b", "/a/b", false}, {"/", "/", true},           {"/a", "/", true},
    };
    for (const auto& w : within)
        EXPECT_EQ(paths::lies_within(w.p, w.root), w.inside) << w.p << " in " << w.root;

    test::TempHome home;
    fs::path real = home.root() / "real", link = home.root() / "link";
    fs::create_directories(real);
    fs::create_directory_symlink(real, link);
    EXPECT_TRUE(paths::same_place(link, real));
    EXPECT_TRUE(paths::same_place(home.root() / "gone", home.root() / "gone"));
    EXPECT_FALSE(paths::same_place(home.root() / "gone", real));
    EXPECT_FALSE(paths::same_place(home.root(), real));
    // Where nothing resolves, the lexical normal forms decide.
    EXPECT_TRUE(paths::same_place("/nonexistent/a//b/", "/nonexistent/a/./b"));
    EXPECT_FALSE(paths::same_place("/nonexistent/a", "/nonexistent/b"));
}

TEST(PathRules, TreeRemovalNeverFollowsLinks) {
    test::TempHome home;
    fs::path outside = home.root() / "outside";
    test::write_text(outside / "keep.bin", "keep");
    fs::path d = home.root() / "inst";
    test::write_text(d / ".minecraft/mods/m.jar", "jar");
    fs::create_directory_symlink(outside, d / ".minecraft/linked-dir");
    fs::create_symlink(outside / "keep.bin", d / "linked-file");
    fs::create_symlink(home.root() / "dangling", d / "dangling");
    ASSERT_TRUE(paths::remove_tree(d));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
    EXPECT_EQ(test::read_text(outside / "keep.bin"), "keep");

    // A folder that is a link loses only the link; a trailing '/' names the folder itself.
    fs::create_directory_symlink(outside, home.root() / "inst2");
    ASSERT_TRUE(paths::remove_tree(home.root() / "inst2"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.root() / "inst2")));
    EXPECT_EQ(test::read_text(outside / "keep.bin"), "keep");
    test::write_text(home.root() / "inst3/a/b", "b");
    ASSERT_TRUE(paths::remove_tree(home.root() / "inst3/"));
    EXPECT_FALSE(fs::exists(home.root() / "inst3"));

    EXPECT_TRUE(paths::remove_tree(home.root() / "never-was"));
    EXPECT_TRUE(paths::remove_tree(home.root() / "no-folder/never-was"));
    EXPECT_FALSE(paths::remove_tree(home.root() / ".."));
}

TEST(PathRules, TreeRemovalStopsAtAnUnremovableFolderAndNamesIt) {
    test::TempHome home;
    fs::path root = home.root() / "tree";
    test::write_text(root / "a.bin", "a");
    test::write_text(root / "locked/c.bin", "c");
    ::chmod(home.root().c_str(), 0755);
    ::chmod(root.c_str(), 0777);
    // Root may remove anything: the refusal is the unprivileged user's.
    ::chmod((root / "locked").c_str(), ::geteuid() == 0 ? 0755 : 0555);
    std::string got = test::run_unprivileged([&] {
        auto gone = paths::remove_tree(root);
        return gone ? std::string("removed") : gone.error().at.string() + ": " + paths::reason(gone.error());
    });
    ::chmod((root / "locked").c_str(), 0755);
    EXPECT_EQ(got, (root / "locked/c.bin").string() + ": Permission denied (os error 13)");
    EXPECT_TRUE(fs::exists(root / "locked/c.bin"));
}
