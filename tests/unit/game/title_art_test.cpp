/*
 * Looks for the picture of the game's title screen. Layout files are taken in order of path and
 * parsed into sections; a title-screen layout that is switched on may name a local picture, and
 * the first one that can be used is returned as bytes. A named picture that is refused is logged
 * and the search goes on, while a layout without a usable path is passed over in silence. Finding
 * nothing gives empty bytes, not an error; only a bad slug fails.
 */
#include "commands/game/title_art.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

// Only the first bytes make these pictures: the bodies are plain text, so the type is judged by
// the signature and not by decoding.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
const std::string kGif = "GIF89a-body";

// meta_extra must be empty or end with a line feed, so that the closing brace starts a line of its
// own.
std::string layout(const std::string& image_path, const std::string& meta_extra = "is_enabled = true\n") {
    return "type = fancymenu_layout\n\n"
           "layout-meta {\n  identifier = title_screen\n  " +
           meta_extra +
           "}\n\n"
           "menu_background {\n  background_type = image\n  image_path = " +
           image_path + "\n}\n";
}

// A game folder for the slug "alpha" inside a temporary home. The home is applied to the process
// because the command is given only a slug and finds the folder itself.
struct ArtWorld {
    test::TempHome home;
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desk;
    CommandContext ctx{state, events, desk};
    ArtWorld() { home.apply_to_process(); }

    fs::path game() { return home.data_dir() / "instances" / "alpha" / ".minecraft"; }
    fs::path layouts() { return game() / "config" / "fancymenu" / "customization"; }
    void put(const std::string& rel, const std::string& bytes) { test::write_text(game() / rel, bytes); }
    void put_layout(const std::string& name, const std::string& text) {
        test::write_text(layouts() / name, text);
    }

    // The command's answer as text, with what it wrote to standard error.
    std::string art(std::string* log = nullptr, const std::string& slug = "alpha") {
        testing::internal::CaptureStderr();
        auto r = l31_menu_art(Args(json{{"slug", slug}}, "l31_menu_art"), ctx);
        // The capture ends before the checks, so the early return below cannot leave it running.
        std::string err = testing::internal::GetCapturedStderr();
        if (log) *log = err;
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(r) << r.error();
        // The marker keeps a failed command apart from the empty answer that means no picture.
        if (!r) return "<error>";
        EXPECT_TRUE(r->is_binary());
        const auto& b = r->get_binary();
        return std::string(b.begin(), b.end());
    }
};

TEST(MenuArtLayout, BlocksEntriesAndMarks) {
    // Byte order marks and blanks before the first header are skipped, and the surplus closing
    // braces are ignored.
    auto sections = parse_layout(
        "\xEF\xBB\xBF\xEF\xBB\xBF layout-meta {\r\n"
        "  identifier = title_screen\n"
        "  nested {\n    is_enabled = false\n  }\n"
        "  is_enabled = TRUE\n"
        "  is_enabled = false\n"
        "}\n"
        "}\n"
        "}\n"
        "element {\n  a = b = c\n}\n"
        "menu_background {\n  background_type = image\n");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].name, "layout-meta");
    // The false inside the nested block does not leak out, and of the two entries on the section's
    // own level the first counts.
    EXPECT_EQ(*sections[0].first("is_enabled"), "TRUE");
    EXPECT_EQ(*sections[0].first("identifier"), "title_screen");
    EXPECT_EQ(sections[1].name, "element");
    // Only the first "=" splits the line.
    EXPECT_EQ(*sections[1].first("a"), "b = c");
    // The unclosed last section is dropped.
}

TEST(MenuArtLayout, PicturePathRules) {
    // A path is cut at both kinds of slash, and empty and "." parts fall away, so
    // "config\./fancymenu//bg.png" becomes "config/fancymenu/bg.png". A ".." part, a drive letter,
    // or a part ending in a dot or space makes the layout unusable, as does a path with no parts
    // left. is_enabled must be present and true in either case, while the identifier must match
    // exactly.
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {layout("[source:local]/config/fancymenu/assets/bg.png"), "config/fancymenu/assets/bg.png"},
        {layout("[source:local]config\\./fancymenu//bg.png"), "config/fancymenu/bg.png"},
        {layout("[source:local]../outside.png"), std::nullopt},
        {layout("[source:local]a/../../b.png"), std::nullopt},
        {layout("[source:local]C:/bg.png"), std::nullopt},
        {layout("[source:local]bg.png "), "bg.png"},  // the value is trimmed
        {layout("[source:local]dir./bg.png"), std::nullopt},
        {layout("[source:local]dir /bg.png"), std::nullopt},
        {layout("[source:local]/"), std::nullopt},
        {layout("[source:web]https://x/bg.png"), std::nullopt},
        {layout("[source:local]bg.png", "is_enabled = True\n"), "bg.png"},
        {layout("[source:local]bg.png", ""), std::nullopt},
        {layout("[source:local]bg.png", "is_enabled = false\n"), std::nullopt},
        {"layout-meta {\n identifier = Title_Screen\n is_enabled = true\n}\n"
         "menu_background {\n background_type = image\n image_path = [source:local]bg.png\n}\n",
         std::nullopt},
        // A hidden or non-image background gives way to the next section.
        {"layout-meta {\n identifier = title_screen\n is_enabled = true\n}\n"
         "menu_background {\n background_type = image\n show_background = FALSE\n image_path = "
         "[source:local]a.png\n}\n"
         "menu_background {\n background_type = panorama\n image_path = [source:local]b.png\n}\n"
         "menu_background {\n background_type = image\n show_background = true\n image_path = "
         "[source:local]c.png\n}\n",
         "c.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_screen_picture(parse_layout(c.text)), c.want) << c.text;
}

TEST(MenuArt, FirstQualifyingLayoutByPathAndRefusedPicturesLogged) {
    ArtWorld w;
    w.put("config/fancymenu/assets/anim.gif", kGif);
    w.put("config/fancymenu/assets/bg.png", kPng);
    w.put("bg.jpg", kJpeg);
    w.put_layout("a_title.txt", layout("[source:local]config/fancymenu/assets/anim.gif"));
    w.put_layout("b_title.TXT", layout("[source:local]config/fancymenu/assets/bg.png"));
    w.put_layout("c_title.txt", layout("[source:local]bg.jpg"));
    std::string log;
    // a_title is refused for its GIF and b_title, found despite its upper-case extension, gives
    // the picture, so c_title is not needed yet.
    EXPECT_EQ(w.art(&log), kPng);
    EXPECT_NE(log.find("[l31] арт меню из макета a_title.txt не взят: config/fancymenu/assets/anim.gif — не "
                       "PNG и не JPEG"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("b_title"), std::string::npos);

    fs::remove(w.layouts() / "b_title.TXT");
    // With b_title gone, a_title is still refused and the search reaches c_title.
    EXPECT_EQ(w.art(), kJpeg);
}

TEST(MenuArt, PicturesOutsideTheGameFolderAreNeverRead) {
    ArtWorld w;
    test::write_text(w.home.root() / "secret.png", kPng);
    // The folder must exist before a link can be made in it; no put() has created it yet.
    fs::create_directories(w.game() / "config");
    fs::create_symlink(w.home.root() / "secret.png", w.game() / "config" / "link.png");
    // A linked folder on the way must be caught as well as a linked file. Neither path contains
    // "..", so only the place it leads to can decide.
    fs::create_symlink(w.home.root(), w.game() / "up");
    w.put_layout("1.txt", layout("[source:local]config/link.png"));
    w.put_layout("2.txt", layout("[source:local]up/secret.png"));
    w.put_layout("3.txt", layout("[source:local]../../../../secret.png"));
    std::string log;
    EXPECT_EQ(w.art(&log), "");
    EXPECT_NE(log.find("из макета 1.txt не взят: config/link.png ведёт за пределы каталога игры"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("из макета 2.txt не взят: up/secret.png ведёт за пределы каталога игры"),
              std::string::npos)
        << log;
    // A ".." part makes the layout unusable before any file is touched.
    EXPECT_EQ(log.find("3.txt"), std::string::npos) << log;

    // A link inside the folder to a picture inside it is fine.
    fs::create_symlink("../bg.png", w.game() / "config" / "inner.png");
    w.put("bg.png", kPng);
    // The link's target is relative to its own folder, so "../bg.png" is the picture in the game
    // folder. "0.txt" sorts before the three refused layouts.
    w.put_layout("0.txt", layout("[source:local]config/inner.png"));
    EXPECT_EQ(w.art(), kPng);
}

TEST(MenuArt, SizeLimitsOddFilesAndLayoutFiles) {
    ArtWorld w;
    // Padding brings the file to exactly the limit, which is still allowed; one byte more makes
    // the 16777217 in the log.
    std::string exact = kPng + std::string(kMaxPictureBytes - kPng.size(), 'p');
    w.put("big/exact.png", exact);
    w.put("big/over.png", exact + "x");
    w.put_layout("1.txt", layout("[source:local]big/over.png"));
    w.put_layout("2.txt", layout("[source:local]big/exact.png"));
    std::string log;
    EXPECT_EQ(w.art(&log).size(), kMaxPictureBytes);
    EXPECT_NE(log.find("big/over.png больше 16 МБ (16777217 байт)"), std::string::npos) << log;

    // Each ArtWorld applies its own home to the process, so w must not be asked for art from here
    // on.
    ArtWorld v;
    fs::create_directories(v.game() / "odd");
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo((v.game() / "odd" / "pipe.png").c_str(), 0600), 0);
    v.put_layout("1.txt", layout("[source:local]odd/pipe.png"));
    v.put_layout("2.txt", layout("[source:local]odd"));
    v.put_layout("3.txt", layout("[source:local]odd/missing.png"));
    EXPECT_EQ(v.art(&log), "");
    EXPECT_NE(log.find("odd/pipe.png — не файл"), std::string::npos) << log;
    EXPECT_NE(log.find("2.txt не взят: odd — не файл"), std::string::npos) << log;
    // For a missing file the log names the path and then the reason, instead of calling it not a
    // file.
    EXPECT_NE(log.find("3.txt не взят: odd/missing.png: "), std::string::npos) << log;

    // Not layout files: a link, a bare ".txt", another extension, a layout over 1 MiB.
    ArtWorld u;
    u.put("bg.png", kPng);
    test::write_text(u.home.root() / "elsewhere.txt", layout("[source:local]bg.png"));
    fs::create_directories(u.layouts());
    // The target is a proper layout, so only the link itself keeps it from being used.
    fs::create_symlink(u.home.root() / "elsewhere.txt", u.layouts() / "link.txt");
    // std::filesystem sees ".txt" as a name without an extension.
    u.put_layout(".txt", layout("[source:local]bg.png"));
    u.put_layout("layout.cfg", layout("[source:local]bg.png"));
    // The line feeds add nothing to the sections, so size alone rules this layout out.
    u.put_layout("huge.txt", layout("[source:local]bg.png") + std::string(kMaxLayoutBytes, '\n'));
    EXPECT_EQ(u.art(&log), "");
    // Files that do not count as layouts are skipped without a log line, unlike refused pictures.
    EXPECT_EQ(log, "");
}

TEST(MenuArt, NothingToFindAndBadSlugs) {
    ArtWorld w;
    std::string log;
    // Not even the game folder has been made here, and the command still succeeds.
    EXPECT_EQ(w.art(&log), "");
    EXPECT_EQ(log, "");
    // Called directly, because art() expects success. A blank slug counts as not given, and one
    // that would leave the instances folder is refused by name.
    EXPECT_EQ(l31_menu_art(Args(json{{"slug", " "}}, "l31_menu_art"), w.ctx).error(), "Сборка не указана");
    EXPECT_EQ(l31_menu_art(Args(json{{"slug", "../x"}}, "l31_menu_art"), w.ctx).error(),
              "Недопустимое имя сборки: ../x");
}

}  // namespace
}  // namespace corvesta::game
