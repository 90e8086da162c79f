/*
 * Checks relative paths as text and then opens, creates or removes what they name, one part at a
 * time from a held folder descriptor. relative_parts splits and vets the text; open_dir_beneath
 * walks the parts with O_NOFOLLOW, so a link cannot silently redirect the walk. Where the
 * launcher's own layout may contain links, judge_link decides by ownership and write rights, and
 * open_link_target then opens the target of that same held link. Failures travel as a WalkError or
 * as errno with an invalid HeldFile, so errno has to survive any call made between the failure and
 * the return.
 */
#include "platform/path_rules.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace corvesta::paths {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; without
    // the cast all non-ASCII names would count as control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A part the walk may hand to the system as one name.
bool one_name(std::string_view part) {
    // The explicit length 2 keeps the NUL in the search set. A slash would make the system walk
    // several names, and a NUL would cut the name short in c_str().
    return part.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A folder on the way is not there (and no link stands in its place).
bool missing(const WalkError& e) {
    return e.error == ENOENT && !e.link;
}

std::unexpected<WalkError> walk_fail(int error, bool link, const fs::path& at, std::string why = {}) {
    return std::unexpected(WalkError{error, link, at, std::move(why)});
}

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

// openat2 where the kernel has it (Linux 5.6 on); -1 with ENOSYS where it does not.
int openat2_fd(int dir, const char* path, int flags, unsigned mode, uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a non-zero mode with EINVAL when nothing is to be created, unlike openat,
    // which ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    return static_cast<int>(fd);
}

// Whether an open that refused to follow failed on a link (the caller asks judge_link next).
bool stopped_at_link(int err) {
    // With O_DIRECTORY a link may answer ENOTDIR instead of ELOOP, but so does a plain file. These
    // codes are therefore only a hint, and judge_link settles whether a link is there.
    return err == ELOOP || err == ENOTDIR || err == EMLINK;
}

// The refusal's log line: one per refused link met.
void record_refusal(const fs::path& at, const std::string& why) {
    diag::error("storage", fmt::format("{}: символическая ссылка {} — не идём по ней", path_text(at), why));
}

bool is_link_at(int dir, const std::string& name) {
    struct stat sb {};
    return ::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
}

// The root of a walk below a path: made with its parents when missing and `create` asks for it,
// and a failure named `wanted` (the folder the caller asked for, as the folder texts say it).
std::expected<files::HeldFile, WalkError> open_root(const fs::path& root, const fs::path& wanted,
                                                    bool create) {
    const char* top = root.empty() ? "." : root.c_str();
    // Links in the root path itself are followed, as O_NOFOLLOW is not set here; the link rules
    // start with the first part below the root.
    int fd = ::open(top, kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
        if (auto made = files::make_dirs(root); !made) return walk_fail(made.error(), false, wanted);
        fd = ::open(top, kDirFlags);
    }
    if (fd < 0) return walk_fail(errno, false, wanted);
    return files::HeldFile(fd);
}

}  // namespace

std::expected<Parts, Fault> relative_parts(std::string_view rel, const Rules& rules) {
    // The order of the checks decides which fault is reported: "C:\x" gives Backslash, not Drive,
    // when the rules refuse both.
    if (rel.empty()) return std::unexpected(Fault::Empty);
    if (rel.find('\0') != std::string_view::npos) return std::unexpected(Fault::Nul);
    if (!rules.control && std::any_of(rel.begin(), rel.end(), is_control))
        return std::unexpected(Fault::Control);
    if (rel.front() == '/' && !rules.strip_root) return std::unexpected(Fault::Absolute);
    if (!rules.backslash && rel.find('\\') != std::string_view::npos)
        return std::unexpected(Fault::Backslash);
    if (!rules.drive && rel.size() >= 2 && is_ascii_letter(rel[0]) && rel[1] == ':')
        return std::unexpected(Fault::Drive);
    // Measured before leading slashes are stripped, so they count towards the limit.
    if (rel.size() > rules.max_bytes) return std::unexpected(Fault::TooLong);
    // Leading slashes go before the parts are read: what is left is below the root.
    if (rules.strip_root)
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    Parts parts;
    size_t depth = 0;
    size_t start = 0;
    // The test is <= so that a trailing slash yields one last empty part: "a/" gives "a" and then
    // "", which is EmptyPart unless the rules skip it.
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
            // Skip drops "." only; ".." is still refused.
            if (rules.dots == Rules::Dots::Skip) {
                if (up) return std::unexpected(Fault::ParentPart);
                continue;
            }
            // Here dots are kept in the result, unresolved, and depth only proves that no prefix
            // leaves the root: "a/../b" passes, while "a/../.." reaches depth 0 and then fails
            // with Climbs.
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

// Resolves the dots by text alone, without looking at the disk. "a/./b/../../../c" becomes "../c",
// a leading slash disappears, and "a/.." becomes the empty string.
std::string normal_form(std::string_view rel) {
    std::vector<std::string_view> kept;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = std::min(rel.find('/', start), rel.size());
        std::string_view part = rel.substr(start, end - start);
        if (part == "..") {
            // A ".." with nothing left to cancel is kept, and so is one after another "..", so
            // that climbs_out can see the climb at the front.
            if (kept.empty() || kept.back() == "..")
                kept.push_back(part);
            else
                kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (auto part : kept) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

// The target is read from the folder holding the link: "a/b/l" with target "../c" gives "a/c". An
// absolute target would lose its slash and pass for a relative one, so link_stays_inside refuses
// it before calling here.
std::string link_destination(std::string_view link, std::string_view target) {
    size_t slash = link.rfind('/');
    std::string from(slash == std::string_view::npos ? std::string_view() : link.substr(0, slash));
    return normal_form(from + "/" + std::string(target));
}

// Needs the output of normal_form, where any climb stands at the front; "a/../../b" as raw text
// would not be noticed. A name such as "..a" is no climb.
bool climbs_out(std::string_view normal) {
    return normal == ".." || normal.starts_with("../");
}

// For the link "a/l", the target "../x" gives "x" and is accepted; "../../x" gives "../x" and is
// refused.
bool link_stays_inside(std::string_view link, std::string_view target) {
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
    return !climbs_out(link_destination(link, target));
}

// Compares whole parts, so "/ab" is not within "/a", while a path is within itself. It is text
// only: links and ".." are not resolved, and an empty root contains everything.
bool lies_within(const fs::path& p, const fs::path& root) {
    auto q = p.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) break;  // the trailing '/' of "/a/b/"
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code e1, e2;
    auto ca = fs::canonical(a, e1);
    auto cb = fs::canonical(b, e2);
    // Real places are compared only when both paths resolve. Otherwise the texts are, and
    // appending an empty part gives each a trailing slash, so "/a/b" and "/a/b/" are equal.
    if (!e1 && !e2) return ca == cb;
    auto normal = [](const fs::path& p) { return (p.lexically_normal() / "").lexically_normal(); };
    return normal(a) == normal(b);
}

std::string reason(const WalkError& e) {
    if (e.link && !e.why.empty()) return fmt::format("символическая ссылка {} — не идём по ней", e.why);
    if (e.link) return "символическая ссылка — не идём по ней";
    return os_error_text(e.error);
}

std::string walk_failure_text(const WalkError& e, bool create) {
    // "open" is used only for a missing folder in a walk that creates nothing; every other failure
    // reads "mkdir".
    return fmt::format("{} {}: {}", missing(e) && !create ? "open" : "mkdir", path_text(e.at), reason(e));
}

// True when the group is the user's primary one, lists no other member and is no other account's
// primary group. Such a group's write bit gives nobody else access. The answer is not kept, and a
// call may read the whole user database.
bool is_private_group(gid_t gid) {
    const uid_t me = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for "no fixed limit"; the loop below doubles the buffer as long as the
    // entry does not fit, up to a bound.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    struct passwd pw {};
    struct passwd* mine = nullptr;
    while (::getpwuid_r(me, &pw, buf.data(), buf.size(), &mine) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!mine || mine->pw_gid != gid) return false;
    const std::string my_name = mine->pw_name ? mine->pw_name : "";

    std::vector<char> gbuf(16384);
    struct group gr {};
    struct group* found = nullptr;
    while (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) == ERANGE && gbuf.size() < (1u << 24))
        gbuf.resize(gbuf.size() * 2);
    // A group the system cannot describe may have members it does not show.
    if (!found) return false;
    // gr_mem names supplementary members only. Accounts that have the group as their primary one
    // need not appear there, hence the walk through the user database below.
    for (char** m = found->gr_mem; m && *m; ++m)
        if (my_name != *m) return false;

    // The user database is walked through one shared cursor: one walk at a time in this process.
    static std::mutex walk;
    std::lock_guard lock(walk);
    ::setpwent();
    bool alone = true;
    struct passwd other {};
    struct passwd* next = nullptr;
    std::vector<char> obuf(16384);
    for (;;) {
        int e = ::getpwent_r(&other, obuf.data(), obuf.size(), &next);
        if (e == ERANGE && obuf.size() < (1u << 20)) {
            obuf.resize(obuf.size() * 2);
            continue;
        }
        if (e != 0 || !next) break;
        if (next->pw_gid == gid && next->pw_uid != me) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

bool others_may_write(const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    // The costly group lookup runs only when the group bit is set: 0755 never reaches it, 0775
    // does. The sticky bit plays no part here; judge_link deals with it itself.
    return (st.st_mode & S_IWGRP) && !is_private_group(st.st_gid);
}

// Callers look at is_link first, since a name that is missing or no link comes back without a
// reason; only then do follow and why mean anything.
LinkVerdict judge_link(int dir, const char* name) {
    LinkVerdict v;
    // The link itself, held: what is judged and what is read are the same entry, whatever
    // happens to the name meanwhile.
    files::HeldFile link(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat ls {};
    struct stat ds {};
    if (!link.valid() || ::fstat(link.fd(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return v;
    v.is_link = true;
    if (::fstat(dir, &ds) != 0) {
        v.why = fmt::format("не проверить папку: {}", os_error_text(errno));
        return v;
    }
    const uid_t me = ::geteuid();
    const bool others_write = others_may_write(ds);
    // In a folder like /tmp (mode 1777, owner root) the user's own link and one of root's pass,
    // while one owned by any third user is refused.
    if ((ds.st_mode & S_ISVTX) && (ds.st_mode & S_IWOTH)) {
        // A shared folder with the sticky bit: no one may move or remove another's entry there.
        if (ls.st_uid != me && ls.st_uid != ds.st_uid)
            v.why = fmt::format("в общей папке принадлежит другому пользователю (uid {})", ls.st_uid);
    } else if (ls.st_uid != me) {
        // Outside sticky folders three things must hold: the link is the user's, the folder is the
        // user's, and nobody else can write there. The first that fails gives the reason.
        v.why = fmt::format("принадлежит другому пользователю (uid {})", ls.st_uid);
    } else if (ds.st_uid != me) {
        v.why = fmt::format("лежит в папке другого пользователя (uid {})", ds.st_uid);
    } else if (others_write) {
        v.why = fmt::format("лежит в папке, куда могут писать другие (права {:04o})", ds.st_mode & 07777);
    }
    v.follow = v.why.empty();
    // The held link goes along with the verdict, so that open_link_target reads the very entry
    // judged here.
    v.link = std::move(link);
    return v;
}

files::HeldFile open_link_target(int dir, const LinkVerdict& v, int flags, unsigned mode) {
    if (!v.link.valid()) {
        errno = EBADF;
        return {};
    }
    char target[PATH_MAX + 1];
    // An empty name makes readlinkat read the link behind the descriptor itself. It adds no
    // terminator, so the buffer has one byte more than the limit passed.
    ssize_t n = ::readlinkat(v.link.fd(), "", target, PATH_MAX);
    if (n < 0) return {};
    if (n == 0) {
        errno = ENOENT;
        return {};
    }
    target[n] = '\0';
    // The target may be a link in turn, so O_NOFOLLOW from the caller has to go. A relative target
    // is resolved from dir, the folder that holds the link.
    flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
    // Where the player's link leads is the player's choice, like the data folder's place; only
    // the kernel's magic links, which lead anywhere, are refused on the way.
    int fd = openat2_fd(dir, target, flags, mode, RESOLVE_NO_MAGICLINKS);
    // Only a kernel without openat2 gets the plain open; any other failure is final, so a refused
    // magic link is not tried again without the rule.
    if (fd < 0 && errno == ENOSYS) fd = ::openat(dir, target, flags, static_cast<mode_t>(mode));
    return files::HeldFile(fd);
}

// Opens a real folder, never a link, and makes it if asked. made is set to true only when this
// call created the folder and is otherwise left alone, so the caller has to initialise it.
files::HeldFile open_dir_at(int dir, const char* name, bool create, unsigned mode, bool* made) {
    int fd = ::openat(dir, name, kDirFlags | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT || !create) return files::HeldFile(fd);
    if (auto mk = files::make_dir_at(dir, name, mode)) {
        // EEXIST is no failure: someone else may have made the entry since the first open. The
        // second open, again with O_NOFOLLOW, decides whether it is a folder.
        if (made) *made = true;
    } else if (mk.error() != EEXIST) {
        return {};
    }
    return files::HeldFile(::openat(dir, name, kDirFlags | O_NOFOLLOW));
}

namespace {

// One part of the launcher's own layout: a real folder, or a link the rule lets through (a
// missing target is made when asked, the link's target being the player's chosen place).
std::expected<files::HeldFile, WalkError> open_own_dir_at(int dir, const std::string& part,
                                                          const fs::path& at, bool create, unsigned mode) {
    if (files::HeldFile held = open_dir_at(dir, part.c_str(), create, mode); held.valid()) return held;
    // Saved because judge_link makes system calls of its own; when the entry is no link, this
    // first error is the one reported.
    int err = errno;
    if (!stopped_at_link(err) && err != EEXIST) return walk_fail(err, false, at);
    LinkVerdict v = judge_link(dir, part.c_str());
    if (!v.is_link) return walk_fail(err, false, at);
    if (!v.follow) {
        record_refusal(at, v.why);
        return walk_fail(ELOOP, true, at, v.why);
    }
    files::HeldFile fd = open_link_target(dir, v, kDirFlags);
    // ENOENT here means the link is accepted but its target is absent. The target is made relative
    // to the link's folder and opened through the same held link; EEXIST again means another
    // process was faster.
    if (!fd.valid() && errno == ENOENT && create) {
        char target[PATH_MAX + 1];
        ssize_t n = ::readlinkat(v.link.fd(), "", target, PATH_MAX);
        if (n > 0) {
            target[n] = '\0';
            if (auto mk = files::make_dir_at(dir, target, mode); mk || mk.error() == EEXIST)
                fd = open_link_target(dir, v, kDirFlags);
        }
    }
    if (!fd.valid()) return walk_fail(errno, false, at);
    return fd;
}

}  // namespace

Expected<files::HeldFile, WalkError> open_dir_beneath(int root, const fs::path& shown_root,
                                                      std::span<const std::string> parts, WalkOptions opts) {
    // The folders walked into, the last one current. Only a walk that may go back keeps the
    // earlier ones open; any other keeps one.
    std::vector<files::HeldFile> open;
    // The root stays the caller's descriptor and is not in the list, so an empty list means the
    // walk stands at the root.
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
        if (opts.links == Links::Own) {
            auto own = CV_TRY(open_own_dir_at(current(), part, at, opts.create, opts.mode));
            // The old folder is closed only now, because the new one had to be opened from its
            // descriptor.
            if (!opts.dotdot) open.clear();
            open.push_back(std::move(own));
            continue;
        }
        files::HeldFile fd = open_dir_at(current(), part.c_str(), opts.create, opts.mode);
        if (!fd.valid()) {
            // is_link_at may overwrite errno, so the open's error is taken first. The link test
            // only shapes the report; the open has already been refused.
            int err = errno;
            return walk_fail(err, is_link_at(current(), part), at);
        }
        if (!opts.dotdot) open.clear();
        open.push_back(std::move(fd));
    }
    if (!open.empty()) return std::move(open.back());
    // No folder is held, so the caller gets a duplicate it can close without closing root.
    // Duplicates share the read position, which matters if both are used for listing.
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return walk_fail(errno, false, shown_root);
    return files::HeldFile(fd);
}

Expected<Beneath, WalkError> open_parent_beneath(int root, const fs::path& shown_root,
                                                 std::span<const std::string> parts, WalkOptions opts) {
    // The last part is neither opened nor checked, only returned as the name. Empty parts give the
    // root and an empty name, which open_file_at refuses.
    std::span<const std::string> folders = parts.empty() ? parts : parts.first(parts.size() - 1);
    auto dir = CV_TRY(open_dir_beneath(root, shown_root, folders, opts));
    return Beneath{std::move(dir), parts.empty() ? std::string() : parts.back()};
}

Expected<files::HeldFile, WalkError> open_dir_beneath(const fs::path& root,
                                                      std::span<const std::string> parts, WalkOptions opts) {
    // A root that cannot be opened is reported under the full path asked for, not under the root.
    fs::path wanted = root;
    for (const std::string& part : parts) wanted /= part;
    auto top = CV_TRY(open_root(root, wanted, opts.create));
    return open_dir_beneath(top.fd(), root, parts, opts);
}

Expected<Beneath, WalkError> open_parent_beneath(const fs::path& root, std::span<const std::string> parts,
                                                 WalkOptions opts) {
    // The root is never made here, whatever opts.create says; that option covers only the folders
    // below it.
    auto top = CV_TRY(open_root(root, root, false));
    return open_parent_beneath(top.fd(), root, parts, opts);
}

files::HeldFile open_file_at(int dir, std::string_view name, int flags, unsigned mode) {
    // These names mean the folder itself or its parent, so they fail as a folder would, before any
    // system call.
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return {};
    }
    if (!one_name(name)) {
        errno = EINVAL;
        return {};
    }
    // The copy supplies the terminator that a string_view need not have.
    return files::HeldFile(
        ::openat(dir, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

// Tries the name as a plain file first and looks at links only when that open stopped at one. A
// refusal leaves ELOOP in errno and the reason in why; logging is left to the caller.
files::HeldFile open_own_file_at(int dir, const char* name, int flags, unsigned mode, std::string* why) {
    files::HeldFile fd = open_file_at(dir, name, flags, mode);
    if (fd.valid() || !stopped_at_link(errno)) return fd;
    int err = errno;
    LinkVerdict v = judge_link(dir, name);
    if (!v.is_link) {
        // judge_link may have changed errno, and callers read the cause of an invalid result from
        // there.
        errno = err;
        return {};
    }
    if (!v.follow) {
        if (why) *why = v.why;
        errno = ELOOP;
        return {};
    }
    // An exclusive create never goes through a link, the player's or not.
    if (flags & O_EXCL) {
        errno = EEXIST;
        return {};
    }
    // With O_CREAT in flags, a link to a missing file creates that file at the target.
    return open_link_target(dir, v, flags, mode);
}

Expected<files::HeldFile, files::StateReadError> open_state_file(const fs::path& p, size_t max) {
    auto refuse = [] { return std::unexpected(files::StateReadError{0, "не обычный файл"}); };
    // Non-blocking open: a FIFO in the file's place would otherwise wait for a writer for good.
    files::HeldFile held = open_own_file(p, O_RDONLY | O_NONBLOCK);
    // ELOOP is how open_own_file reports a refused link, so it gets the same answer as a folder or
    // FIFO in the file's place.
    if (!held.valid() && errno == ELOOP) return refuse();
    if (!held.valid()) return std::unexpected(files::state_read_error(errno));
    struct stat st {};
    if (::fstat(held.fd(), &st) != 0) return std::unexpected(files::state_read_error(errno));
    // Comes before the size check, as st_size is a content length only for a regular file.
    if (!S_ISREG(st.st_mode)) return refuse();
    if (static_cast<uint64_t>(st.st_size) > max) return std::unexpected(files::state_too_big(max));
    return held;
}

Expected<std::string, files::StateReadError> read_state_file(const fs::path& p, size_t max) {
    auto fd = CV_TRY(open_state_file(p, max));
    // The limit is passed again because the file may have grown since its size was checked.
    return files::read_state_rest(fd.fd(), max);
}

Result<fs::path> own_file_place(const fs::path& p) {
    fs::path parent = p.parent_path();
    files::HeldFile dir(::open(parent.empty() ? "." : parent.c_str(), kDirFlags));
    // When the folder cannot be opened or the link cannot be read, the path comes back unchanged,
    // and the caller's own open meets the error.
    if (!dir.valid()) return p;
    LinkVerdict v = judge_link(dir.fd(), p.filename().c_str());
    if (!v.is_link) return p;
    if (!v.follow) return std::unexpected(v.why);
    char target[PATH_MAX + 1];
    ssize_t n = ::readlinkat(v.link.fd(), "", target, PATH_MAX);
    if (n <= 0) return p;
    fs::path to(std::string(target, static_cast<size_t>(n)));
    // One link is resolved, without tidying the text: "/d/f" pointing to "../x/f" gives
    // "/d/../x/f".
    return to.is_absolute() ? to : parent / to;
}

files::HeldFile open_own_file(const fs::path& p, int flags, unsigned mode) {
    fs::path parent = p.parent_path();
    // Links in the parent path are followed; only the last name falls under the link rule.
    files::HeldFile dir(::open(parent.empty() ? "." : parent.c_str(), kDirFlags));
    if (!dir.valid()) return {};
    std::string why;
    files::HeldFile fd = open_own_file_at(dir.fd(), p.filename().c_str(), flags, mode, &why);
    if (!fd.valid() && !why.empty()) {
        // Logging may change errno, which callers such as open_state_file still read.
        int err = errno;
        record_refusal(p, why);
        errno = err;
    }
    return fd;
}

Expected<void, WalkError> remove_tree_at(int dir, const char* name, const fs::path& shown) {
    // Most entries are files: unlinking first spares a stat of each; a folder answers EISDIR, or
    // the refusal of its parent, which must not hide what inside it can still go.
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
    if (int err = errno; err != EISDIR) {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return walk_fail(err, false, shown);
    }
    // If a link took the folder's place after the check, O_NOFOLLOW makes this fail instead of
    // emptying the folder it points to.
    files::HeldFile sub(::openat(dir, name, kDirFlags | O_NOFOLLOW));
    if (!sub.valid())
        return errno == ENOENT ? std::expected<void, WalkError>{} : walk_fail(errno, false, shown);
    std::vector<std::string> names;
    {
        // Listed before anything goes: a folder changing under its own listing may skip entries.
        files::FolderList list(files::HeldFile(::dup(sub.fd())));
        // The listing owns a duplicate, so it can be closed before the removals while sub stays
        // open for them. Each level of nesting holds one descriptor.
        if (!list.valid()) return walk_fail(errno, false, shown);
        while (dirent* e = list.next()) names.emplace_back(e->d_name);
        // A null entry means either the end or a read failure; errno tells them apart.
        if (errno != 0) return walk_fail(errno, false, shown);
    }
    // Stops at the first failure, leaving the remaining entries and this folder in place.
    for (const auto& n : names) {
        auto removed = remove_tree_at(sub.fd(), n.c_str(), shown / n);
        if (!removed) return removed;
    }
    // An entry that someone else removed meanwhile counts as done, here as in the first unlink.
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return walk_fail(errno, false, shown);
    return {};
}

Expected<void, WalkError> remove_tree(const fs::path& p) {
    fs::path q = p.filename().empty() && p.has_parent_path() ? p.parent_path() : p;  // "a/b/"
    fs::path parent = q.has_parent_path() ? q.parent_path() : fs::path(".");
    fs::path name = q.filename();
    // Refuses "/", "." and "..", which have no name that could be removed from a parent. A link
    // given as p is itself unlinked, and its target stays.
    if (name.empty() || name == "." || name == "..") return walk_fail(EINVAL, false, p);
    files::HeldFile dir(::open(parent.c_str(), kDirFlags));
    // A missing parent means there is nothing to remove, which is success.
    if (!dir.valid())
        return errno == ENOENT ? std::expected<void, WalkError>{} : walk_fail(errno, false, parent);
    return remove_tree_at(dir.fd(), name.c_str(), q);
}

// An empty text means the folder passes. Unlike judge_link it makes no exception for the sticky
// bit, so a folder with mode 1777 is refused even to its owner.
std::string why_not_own_folder(int dir) {
    struct stat ds {};
    if (::fstat(dir, &ds) != 0) return fmt::format("не проверить папку: {}", os_error_text(errno));
    if (ds.st_uid != ::geteuid()) return fmt::format("папка другого пользователя (uid {})", ds.st_uid);
    if (others_may_write(ds))
        return fmt::format("в папку могут писать другие (права {:04o})", ds.st_mode & 07777);
    return {};
}

Result<fs::path> real_dir_beneath(const fs::path& root, const fs::path& rel, bool create, Links links) {
    std::vector<std::string> parts;
    // A trailing slash in rel adds an empty part, which the walk skips; an absolute rel starts
    // with the part "/", which the walk refuses with EINVAL.
    for (const fs::path& part : rel) parts.push_back(part.native());
    auto dir = open_dir_beneath(root, parts, {.create = create, .links = links});
    // Without `create`, a missing part ends the check: nothing is there that could lead elsewhere.
    if (!dir && (create || !missing(dir.error()))) return fail(walk_failure_text(dir.error(), create));
    // Joining an empty rel would add a trailing slash to root. Only the path is returned: the
    // descriptor opened for the check closes here, so the path is looked up afresh when used.
    return rel.empty() ? root : root / rel;
}

}  // namespace corvesta::paths
