#include "commands/install/game_paths.hpp"

#include <sys/stat.h>
#include <cerrno>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace corvesta::install {

Status check_relative_path(std::string_view rel) {
    auto refuse = [&](std::string_view why) {
        return fail(fmt::format("путь {} недопустим: {}", lossy_utf8(rel), why));
    };
    if (rel.empty()) return refuse("пустой путь");
    if (rel.find('\0') != std::string_view::npos) return refuse("нулевой байт");
    if (rel.front() == '/') return refuse("абсолютный путь");
    // Checked before any folder is made: a path too long for the system would otherwise leave
    // the folders made before the failure behind.
    if (rel.size() > kMaxRelativePath) return refuse("слишком длинный путь");
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (part.empty()) return refuse("пустая часть пути");
        if (part.size() > kMaxNameBytes) return refuse("слишком длинное имя");
        if (part == "." || part == "..") return refuse("переход по каталогам");
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

LaunchStatus make_parents_inside(const fs::path& root, std::string_view rel, std::set<std::string>* known) {
    size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string dirs(rel.substr(0, slash));
    if (known && known->contains(dirs)) return {};
    if (auto made = files::real_dir_beneath(root, dirs); !made)
        return launch_fail(LaunchError::io(made.error()));
    if (known) known->insert(std::move(dirs));
    return {};
}

bool parents_plain_inside(const fs::path& root, std::string_view rel) {
    fs::path cur = root;
    size_t start = 0;
    for (;;) {
        size_t next = rel.find('/', start);
        if (next == std::string_view::npos) return true;
        cur /= std::string(rel.substr(start, next - start));
        struct stat sb {};
        if (::lstat(cur.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
        start = next + 1;
    }
}

bool no_link_inside(const fs::path& root, std::string_view rel) {
    fs::path cur = root;
    size_t start = 0;
    for (;;) {
        size_t next = rel.find('/', start);
        cur /= std::string(rel.substr(start, next == std::string_view::npos ? rel.npos : next - start));
        struct stat sb {};
        if (::lstat(cur.c_str(), &sb) != 0) return true;
        if (S_ISLNK(sb.st_mode)) return false;
        if (next == std::string_view::npos) return true;
        start = next + 1;
    }
}

}  // namespace corvesta::install
