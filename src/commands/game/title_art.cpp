/*
 * Finds the background picture of the game's title screen through the menu layouts in the game
 * folder and answers the command with its bytes. The search runs as a blocking job: layouts are
 * read in path order, split into sections and checked for an enabled title screen with a local
 * image. A path from a layout is first filtered as text, then resolved and compared with the game
 * folder before the file is opened. When a picture is refused, the next layout gets its turn; with
 * no match the answer is empty bytes.
 */
#include "commands/game/title_art.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace {

constexpr std::string_view kLocalSource = "[source:local]";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The relative path of an "image_path" value after "[source:local]"; none when a part could
// leave the game folder or name something odd.
std::optional<std::string> local_picture_path(std::string_view rest) {
    // Both kinds of slash separate parts, and empty or "." parts are dropped: "/config\./a.png"
    // becomes "config/a.png". Losing the leading slash matters, because joining an absolute path
    // to the game folder with operator/ would replace that folder.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t cut = rest.find_first_of("/\\", start);
        std::string_view part = rest.substr(start, cut == std::string_view::npos ? rest.npos : cut - start);
        if (!part.empty() && part != ".") {
            if (part == ".." || part.find(':') != std::string_view::npos ||
                part.find('\0') != std::string_view::npos || part.back() == ' ' || part.back() == '.')
                return std::nullopt;
            parts.push_back(part);
        }
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (auto p : parts) {
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return joined;
}

// Compares only the signature at the start; the rest of the picture is not decoded.
bool is_picture(const std::string& bytes) {
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr unsigned char kJpeg[3] = {0xFF, 0xD8, 0xFF};
    auto starts = [&](const unsigned char* magic, size_t n) {
        return bytes.size() >= n &&
               std::equal(magic, magic + n, reinterpret_cast<const unsigned char*>(bytes.data()));
    };
    return starts(kPng, sizeof kPng) || starts(kJpeg, sizeof kJpeg);
}

// The picture's bytes, or the reason it is refused.
Result<std::string> take_picture(const fs::path& game, const std::string& rel) {
    // The game path must already be resolved by realpath, as find_menu_art does, because the
    // resolved picture path is compared with it. A picture that does not exist fails at realpath.
    fs::path joined = game / rel;
    char resolved[PATH_MAX];
    if (!::realpath(joined.c_str(), resolved)) return fail(fmt::format("{}: {}", rel, os_error_text(errno)));
    fs::path canonical(resolved);
    if (!paths::lies_within(canonical, game))
        return fail(fmt::format("{} ведёт за пределы каталога игры", rel));
    // Not through a link swapped in since, and never waiting on a pipe.
    auto fd = files::HeldFile::open(canonical, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fail(fmt::format("{}: {}", rel, os_error_text(fd.error())));
    struct stat st {};
    if (::fstat(fd->fd(), &st) != 0) return fail(fmt::format("{}: {}", rel, os_error_text(errno)));
    // A directory can be opened for reading without an error, so the type is checked on the open
    // descriptor.
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} — не файл", rel));
    if (uint64_t(st.st_size) > kMaxPictureBytes)
        return fail(fmt::format("{} больше 16 МБ ({} байт)", rel, uint64_t(st.st_size)));
    auto bytes = files::read_all(fd->fd(), kMaxPictureBytes);
    fd->reset();
    if (!bytes) return fail(fmt::format("{}: {}", rel, os_error_text(bytes.error())));
    // The file may grow after fstat, so the limit is checked again on the bytes actually read.
    if (bytes->size() > kMaxPictureBytes) return fail(fmt::format("{} больше 16 МБ", rel));
    if (!is_picture(*bytes)) return fail(fmt::format("{} — не PNG и не JPEG", rel));
    return std::move(*bytes);
}

// Layout text of a file, or none when it is too large or unreadable.
std::optional<std::string> read_layout(const fs::path& p) {
    auto fd = files::HeldFile::open(p, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->fd(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxLayoutBytes)
        return std::nullopt;
    auto text = files::read_all(fd->fd(), kMaxLayoutBytes);
    fd->reset();
    if (!text || text->size() > kMaxLayoutBytes) return std::nullopt;
    // Bytes that are not valid UTF-8 do not cost the whole layout; the text is converted instead
    // of refused.
    return lossy_utf8(*text);
}

}  // namespace

// Keys may repeat in a section, and the earliest entry counts. The pointer leads into entries, so
// it holds only while the section is neither changed nor destroyed.
const std::string* LayoutSection::first(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

// Reads "name {" blocks holding "key = value" lines. depth counts the open braces: entries are
// taken only at depth 1, so the contents of a nested block are skipped without ending the outer
// one. A section is added when its own closing brace comes, so one still open at the end of the
// text is left out.
std::vector<LayoutSection> parse_layout(std::string_view text) {
    std::vector<LayoutSection> out;
    std::optional<LayoutSection> open;
    size_t depth = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
        line = text::trim(line);
        // A line containing "=" is treated as an entry even when its value ends in "{", so it does
        // not raise the depth.
        if (line.ends_with('{') && line.find('=') == std::string_view::npos) {
            if (depth == 0)
                open = LayoutSection{std::string(text::trim(line.substr(0, line.size() - 1))), {}};
            ++depth;
        } else if (line == "}") {
            if (depth == 1 && open) {
                out.push_back(std::move(*open));
                open.reset();
            }
            // A stray closing brace at depth 0 is ignored; the unsigned counter would wrap
            // otherwise.
            if (depth > 0) --depth;
        } else if (depth == 1 && open) {
            // Only the first "=" splits the line: "a = b = c" gives the key "a" and the value "b =
            // c".
            if (size_t eq = line.find('='); eq != std::string_view::npos)
                open->entries.emplace_back(std::string(text::trim(line.substr(0, eq))),
                                           std::string(text::trim(line.substr(eq + 1))));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Only the first layout-meta section is consulted, and a missing is_enabled or identifier
// disqualifies the layout. The backgrounds are then tried in file order until one yields a usable
// path.
std::optional<std::string> title_screen_picture(const std::vector<LayoutSection>& layout) {
    auto meta =
        std::find_if(layout.begin(), layout.end(), [](const auto& s) { return s.name == "layout-meta"; });
    if (meta == layout.end()) return std::nullopt;
    const std::string* enabled = meta->first("is_enabled");
    const std::string* identifier = meta->first("identifier");
    if (!enabled || !text::ascii_iequal(*enabled, "true") || !identifier || *identifier != "title_screen")
        return std::nullopt;
    for (const auto& s : layout) {
        if (s.name != "menu_background") continue;
        const std::string* type = s.first("background_type");
        const std::string* show = s.first("show_background");
        const std::string* path = s.first("image_path");
        if (!type || *type != "image") continue;
        // A missing show_background counts as shown; only an explicit "false" hides the section.
        if (show && text::ascii_iequal(*show, "false")) continue;
        if (!path || !path->starts_with(kLocalSource)) continue;
        // A path the filter rejects does not end the search, since a later menu_background section
        // may still supply one.
        if (auto rel = local_picture_path(std::string_view(*path).substr(kLocalSource.size()))) return rel;
    }
    return std::nullopt;
}

namespace {

// The picture of the first qualifying layout under <game>/config/fancymenu/customization;
// empty when there is none. Refused pictures are logged.
std::vector<uint8_t> find_menu_art(const fs::path& game_dir) {
    char resolved[PATH_MAX];
    // Resolved once here, so that take_picture compares two paths that both have their links
    // followed.
    if (!::realpath(game_dir.c_str(), resolved)) return {};
    fs::path game(resolved);
    fs::path folder = game / "config" / "fancymenu" / "customization";
    std::vector<fs::path> layouts;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        std::error_code tec;
        // Symbolic links do not count as layout files.
        if (!it->is_regular_file(tec) || it->is_symlink(tec)) continue;
        std::string ext = it->path().extension().string();
        if (ext.size() == 4 && text::ascii_iequal(ext, ".txt")) layouts.push_back(it->path());
    }
    // Directory iteration has no fixed order; sorting makes the choice between several qualifying
    // layouts repeatable.
    std::sort(layouts.begin(), layouts.end());
    for (const auto& layout : layouts) {
        auto text = read_layout(layout);
        if (!text) continue;
        auto rel = title_screen_picture(parse_layout(*text));
        if (!rel) continue;
        auto picture = take_picture(game, *rel);
        if (picture) return std::vector<uint8_t>(picture->begin(), picture->end());
        log_both(fmt::format("[l31] арт меню из макета {} не взят: {}", path_text(layout.filename()),
                             picture.error()));
    }
    return {};
}

}  // namespace

Result<json> l31_menu_art(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    fs::path game = CV_TRY(catalog::instance_dir_for_slug(ctx.state, slug)) / ".minecraft";
    // The lambda holds its own copy of the path, so the job does not refer to this function's
    // locals.
    auto found = runtime::spawn_blocking([game] { return find_menu_art(game); });
    // Finding no art is not an error: the caller then gets an empty binary value.
    return json::binary(CV_TRY(runtime::await_blocking(std::move(found), "арт меню не прочитан: {}")));
}

}  // namespace corvesta::game

CV_COMMAND_FAMILY(title_art) {
    using namespace corvesta::game;
    t.add("l31_menu_art", CommandMode::Task, l31_menu_art);
}
