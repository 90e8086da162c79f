#include "platform/path_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "platform/os_error.hpp"

namespace corvesta::paths {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A part the walk may hand to the system as one name.
bool one_name(std::string_view part) {
    return part.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::unexpected<WalkError> walk_fail(int error, bool link, const fs::path& at) {
    return std::unexpected(WalkError{error, link, at});
}

bool is_link_at(int dir, const std::string& name) {
    struct stat sb {};
    return ::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
}

std::expected<files::HeldFile, WalkError> open_root(const fs::path& root) {
    int fd = ::open(root.empty() ? "." : root.c_str(), kDirFlags);
    if (fd < 0) return walk_fail(errno, false, root);
    return files::HeldFile(fd);
}

}  // namespace

std::expected<Parts, Fault> relative_parts(std::string_view rel, const Rules& rules) {
    if (rel.empty()) return std::unexpected(Fault::Empty);
    if (rel.find('\0') != std::string_view::npos) return std::unexpected(Fault::Nul);
    if (!rules.control && std::any_of(rel.begin(), rel.end(), is_control))
        return std::unexpected(Fault::Control);
    if (rel.front() == '/' && !rules.strip_root) return std::unexpected(Fault::Absolute);
    if (!rules.backslash && rel.find('\\') != std::string_view::npos)
        return std::unexpected(Fault::Backslash);
    if (!rules.drive && rel.size() >= 2 && is_ascii_letter(rel[0]) && rel[1] == ':')
        return std::unexpected(Fault::Drive);
    if (rel.size() > rules.max_bytes) return std::unexpected(Fault::TooLong);
    // Leading slashes go before the parts are read: what is left is below the root.
    if (rules.strip_root)
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    Parts parts;
    size_t depth = 0;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string_view::npos) slash = rel.size();
        std::string_view part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) {
            // The text left after stripping may be empty: nothing below the root is named.
            if (rules.skip_empty_parts || rel.empty()) continue;
            return std::unexpected(Fault::EmptyPart);
        }
        if (part.size() > rules.max_name_bytes) return std::unexpected(Fault::NameTooLong);
        if (part == "." || part == "..") {
            bool up = part.size() == 2;
            if (rules.dots == Rules::Dots::Refuse)
                return std::unexpected(up ? Fault::ParentPart : Fault::DotPart);
            if (rules.dots == Rules::Dots::Skip) {
                if (up) return std::unexpected(Fault::ParentPart);
                continue;
            }
            if (up) {
                if (depth == 0) return std::unexpected(Fault::Climbs);
                --depth;
            }
        } else {
            ++depth;
        }
        parts.emplace_back(part);
    }
    return parts;
}

std::string_view fault_text(Fault f) {
    switch (f) {
        case Fault::Empty:
            return "пустой путь";
        case Fault::Nul:
            return "нулевой байт";
        case Fault::Control:
            return "управляющий символ";
        case Fault::Absolute:
            return "абсолютный путь";
        case Fault::Backslash:
            return "обратная косая черта";
        case Fault::Drive:
            return "буква диска";
        case Fault::TooLong:
            return "слишком длинный путь";
        case Fault::EmptyPart:
            return "пустая часть пути";
        case Fault::NameTooLong:
            return "слишком длинное имя";
        case Fault::DotPart:
        case Fault::ParentPart:
            return "переход по каталогам";
        case Fault::Climbs:
            return "выход за пределы корня";
    }
    return "недопустимый путь";
}

std::string reason(const WalkError& e) {
    if (e.link) return "символическая ссылка — не идём по ней";
    return os_error_text(e.error);
}

int open_dir_at(int dir, const char* name, bool create, unsigned mode, bool* made) {
    int fd = ::openat(dir, name, kDirFlags | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    if (::mkdirat(dir, name, static_cast<mode_t>(mode)) == 0) {
        if (made) *made = true;
    } else if (errno != EEXIST) {
        return -1;
    }
    return ::openat(dir, name, kDirFlags | O_NOFOLLOW);
}

std::expected<files::HeldFile, WalkError> open_dir_beneath(int root, const fs::path& shown_root,
                                                           std::span<const std::string> parts,
                                                           WalkOptions opts) {
    // The folders walked into, the last one current. Only a walk that may go back keeps the
    // earlier ones open; any other keeps one.
    std::vector<files::HeldFile> open;
    auto current = [&] { return open.empty() ? root : open.back().fd(); };
    fs::path at = shown_root;
    for (const std::string& part : parts) {
        if (part.empty() || part == ".") continue;
        at /= part;
        if (part == "..") {
            // Going back is a step to a descriptor already held, never a lookup of "..".
            if (!opts.dotdot || open.empty()) return walk_fail(EINVAL, false, at);
            open.pop_back();
            continue;
        }
        if (!one_name(part)) return walk_fail(EINVAL, false, at);
        int fd = open_dir_at(current(), part.c_str(), opts.create, opts.mode);
        if (fd < 0) {
            int err = errno;
            return walk_fail(err, is_link_at(current(), part), at);
        }
        if (!opts.dotdot) open.clear();
        open.emplace_back(fd);
    }
    if (!open.empty()) return std::move(open.back());
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return walk_fail(errno, false, shown_root);
    return files::HeldFile(fd);
}

std::expected<Beneath, WalkError> open_parent_beneath(int root, const fs::path& shown_root,
                                                      std::span<const std::string> parts, WalkOptions opts) {
    std::span<const std::string> folders = parts.empty() ? parts : parts.first(parts.size() - 1);
    auto dir = open_dir_beneath(root, shown_root, folders, opts);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return Beneath{std::move(*dir), parts.empty() ? std::string() : parts.back()};
}

std::expected<files::HeldFile, WalkError> open_dir_beneath(const fs::path& root,
                                                           std::span<const std::string> parts,
                                                           WalkOptions opts) {
    auto top = open_root(root);
    if (!top) return std::unexpected(std::move(top.error()));
    return open_dir_beneath(top->fd(), root, parts, opts);
}

std::expected<Beneath, WalkError> open_parent_beneath(const fs::path& root,
                                                      std::span<const std::string> parts, WalkOptions opts) {
    auto top = open_root(root);
    if (!top) return std::unexpected(std::move(top.error()));
    return open_parent_beneath(top->fd(), root, parts, opts);
}

int open_file_at(int dir, std::string_view name, int flags, unsigned mode) {
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return -1;
    }
    if (!one_name(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(dir, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
}

}  // namespace corvesta::paths
