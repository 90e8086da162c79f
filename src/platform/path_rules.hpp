// Paths from outside (archive entries, manifest and record keys) kept inside their root: the
// lexical check of the text, and the opening of folders and files below a root one level at a
// time without following a link; any thread (the opening blocks on the file system).
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace corvesta::paths {

namespace fs = std::filesystem;

// Why a relative path is refused, in the order the checks are made.
enum class Fault {
    Empty,        // no text at all
    Nul,          // a NUL byte: the system would cut the name there
    Control,      // another byte below 0x20, or 0x7f
    Absolute,     // begins with '/'
    Backslash,    // a '\' (a separator on other systems)
    Drive,        // begins with a drive letter and ':' ("C:x")
    TooLong,      // more bytes than the rules allow
    EmptyPart,    // "a//b", "a/"
    NameTooLong,  // one part longer than the rules allow
    DotPart,      // a "." part
    ParentPart,   // a ".." part
    Climbs,       // ".." parts that would walk above the root
};

// What a caller's format permits beyond plain names; the defaults refuse every form above. NUL
// is refused whatever the rules say.
struct Rules {
    enum class Dots {
        Refuse,  // "." and ".." parts are refused
        Skip,    // "." parts are dropped, ".." parts refused
        Walk,    // both are kept for the walk below: "." stays, ".." goes back, never above the root
    };
    Dots dots = Dots::Refuse;
    bool skip_empty_parts = false;  // "a//b" and "a/" read as "a/b" and "a"
    bool strip_root = false;        // "/a" read as "a", the convention of tar
    bool backslash = false;         // '\' is a byte of a name
    bool drive = false;             // "C:" is a name
    bool control = false;           // control bytes other than NUL are bytes of a name
    size_t max_bytes = SIZE_MAX;
    size_t max_name_bytes = SIZE_MAX;
};

using Parts = std::vector<std::string>;

// The parts of `rel` below its root under `rules`, or why it is refused. Dropped parts are left
// out; with Dots::Walk the "." and ".." parts stay in, and a walk over them never leaves the root.
std::expected<Parts, Fault> relative_parts(std::string_view rel, const Rules& rules = {});

// The fault in a few words ("переход по каталогам"), for callers that show it as it is.
std::string_view fault_text(Fault f);

// The lexical normal form of a relative path: "" and "." parts dropped, a ".." part folded into
// the part before it; ".." parts that climb above the start stay in front ("../x"). "" names the
// start itself. No link is looked at: for paths of a listing (a package's links and files).
std::string normal_form(std::string_view rel);

// Where the relative target `target` of a link at `link` (both relative to one root) leads, in
// normal form: from the link's own folder.
std::string link_destination(std::string_view link, std::string_view target);

// Whether a normal form leaves its root ("..", "../x").
bool climbs_out(std::string_view normal);

// Whether a link at `link` (relative to a root) with `target` leads to a place inside the root: the
// target is relative, holds no NUL and, read from the link's folder, never climbs above the root.
bool link_stays_inside(std::string_view link, std::string_view target);

// Whether the resolved path `p` is `root` or lies below it, compared part by part ("/a/bc" is
// not below "/a/b"; a trailing '/' does not count). Both must be resolved already (realpath,
// fs::canonical): no link and no ".." is looked at here.
bool lies_within(const fs::path& p, const fs::path& root);

// Whether `a` and `b` name one place: the same place once links are resolved when both can be,
// else the same text in lexical normal form (a trailing '/' does not count).
bool same_place(const fs::path& a, const fs::path& b);

// Where a walk below a root stopped.
struct WalkError {
    int error = 0;      // the system's error number (EINVAL for a part that is no plain name)
    bool link = false;  // the part is a symbolic link: refused, never followed
    fs::path at;        // the root joined with the parts up to the one that failed
    std::string why;    // for a link the rule refused: whose it is or who may write beside it
};

// "символическая ссылка — не идём по ней" for a link (with the rule's reason when it judged
// one), else the system's error text.
std::string reason(const WalkError& e);

// A failed walk as the launcher's folder texts say it: "open {}: {}" for a folder that is missing
// where none was to be made, else "mkdir {}: {}", with where the walk stopped and the reason.
std::string walk_failure_text(const WalkError& e, bool create);

// Which links a walk follows: Refuse (none: inside a build's files, archives and content the
// launcher did not lay out) or Own (the player's own, judge_link: the launcher's own folders).
enum class Links { Refuse, Own };

struct WalkOptions {
    bool create = false;   // missing folders are made
    unsigned mode = 0777;  // of a made folder, before the umask; never writable by group or others
    bool dotdot = false;   // a ".." part goes back to the folder before it (parts of Dots::Walk)
    Links links = Links::Refuse;
};

// What the link rule says of the entry `name` in the open folder `dir`.
struct LinkVerdict {
    bool is_link = false;  // the entry is a symbolic link (false too when it cannot be looked at)
    bool follow = false;   // the link may be followed
    std::string why;       // why not, in a few words
    files::HeldFile link;  // the link itself (O_PATH), judged and read through this descriptor
};

// Whether `gid` is this user's private group: the primary group of the user's entry, with no
// other member (none listed in the group's entry, no other user having it as primary group). With
// umask 002 every folder the player makes is writable by that group, and so by the player alone.
bool is_private_group(gid_t gid);

// Whether someone other than this user may write the folder `st` describes: others' write bit, or
// the group's unless the group is this user's private one.
bool others_may_write(const struct stat& st);

// A link is followed when it and the folder that holds it belong to this process's user and no
// one else may write that folder (others_may_write); in a sticky folder that others may write (like
// /tmp), when the link's owner is this user or the folder's owner — the rule the kernel applies to
// links in shared folders. Everything else is refused: such a link may have been planted by someone
// else.
LinkVerdict judge_link(int dir, const char* name);

// Opens what a followed link (a verdict's `link`, found in `dir`) points at, with `flags`: the
// target the judged link holds, resolved from `dir` without magic links (/proc/<pid>/fd/…).
// Answers the descriptor held, or none with errno set.
[[nodiscard]] files::HeldFile open_link_target(int dir, const LinkVerdict& v, int flags,
                                               unsigned mode = 0666);

// Opens the folder `name` in the open folder `dir` without following a link, made first when
// missing and `create` is set (files::make_dir_at). Answers the descriptor held, or none with
// errno set. `name` goes to the system as it is: callers below check it (the walks) or built it
// from checked parts. `made`, when given, is set when this call made the folder.
[[nodiscard]] files::HeldFile open_dir_at(int dir, const char* name, bool create, unsigned mode = 0777,
                                          bool* made = nullptr);

// The folder of `parts` below the open folder `root`, each part opened without following a link,
// so a link on the way is refused instead of leading elsewhere. "" and "." parts stay where they
// are; ".." goes back when `dotdot` is set and is refused otherwise, and never leaves `root`; a
// part holding '/' or NUL is refused. `shown_root` names `root` in the error.
Expected<files::HeldFile, WalkError> open_dir_beneath(int root, const fs::path& shown_root,
                                                      std::span<const std::string> parts,
                                                      WalkOptions opts = {});

// The folder that holds the last part, opened as above, and that part's name ("" for no parts).
struct Beneath {
    files::HeldFile dir;
    std::string name;
};
Expected<Beneath, WalkError> open_parent_beneath(int root, const fs::path& shown_root,
                                                 std::span<const std::string> parts, WalkOptions opts = {});

// The same below a root given by its path. The root itself is opened as it is, links followed:
// where it lies is the launcher's or the player's choice, not the archive's. With `create` a
// missing root is made too, with its parents (files::make_dirs); a root that cannot be had is
// named after the folder asked for (root joined with all `parts`). A caller that shows the failure
// says it with walk_failure_text.
Expected<files::HeldFile, WalkError> open_dir_beneath(const fs::path& root,
                                                      std::span<const std::string> parts,
                                                      WalkOptions opts = {});
// The parent form opens the root as it is and never makes it: its callers unpack into a folder
// they made.
Expected<Beneath, WalkError> open_parent_beneath(const fs::path& root, std::span<const std::string> parts,
                                                 WalkOptions opts = {});

// Folders below a root the launcher owns (its data folder, a game folder) are used only when they
// are real folders or, with Links::Own, links the player made (judge_link): each part of
// `rel` below `root` is opened without following any other link, so a link planted on the way is
// refused instead of leading writes elsewhere. `root` itself is taken as it is (the player may keep
// the data folder anywhere). `rel` is a relative path of plain names. With `create`, missing parts
// (and a missing root) are made, mode 0777 before the umask and never writable by others; without
// it, a missing part ends the check as passed. Answers root/rel. Texts: "mkdir {}: символическая
// ссылка … — не идём по ней", "mkdir {}: {}" (the part, the system's error). The walk itself is
// open_dir_beneath over the parts of `rel`, above; a caller that keeps the folder open uses that.
Result<fs::path> real_dir_beneath(const fs::path& root, const fs::path& rel, bool create = true,
                                  Links links = Links::Refuse);

// Removes `name` in the open folder `dir` with everything in it, never following a link: a link
// loses only itself, wherever it stands. A missing entry is no error. Stops at the first failure,
// with the entry it failed on (`shown` names `name`).
Expected<void, WalkError> remove_tree_at(int dir, const char* name, const fs::path& shown);

// The same for a path: its folder is opened as it is, `p` itself (a link too) is never followed.
Expected<void, WalkError> remove_tree(const fs::path& p);

// Opens the file `name` in `dir` with `flags` (O_NOFOLLOW and O_CLOEXEC added): a link in its
// place is never opened through. A name that is no file name ("", ".", "..") fails with EISDIR,
// one holding '/' or NUL with EINVAL. Answers the descriptor held, or none with errno set.
[[nodiscard]] files::HeldFile open_file_at(int dir, std::string_view name, int flags, unsigned mode = 0666);

// A state file of the launcher's, `name` in `dir`: a link in its place is followed when the rule
// (judge_link) lets it, and refused with ELOOP otherwise; `why`, when given, gets the reason of a
// refusal. Answers the descriptor held, or none with errno set.
[[nodiscard]] files::HeldFile open_own_file_at(int dir, const char* name, int flags, unsigned mode = 0666,
                                               std::string* why = nullptr);

// Where the state file `p` really lies: `p` itself when no link is in its place, the place that a
// link the rule lets through names (a relative one taken from p's folder), or the rule's reason
// when it refuses the link. For files that are renamed over or rotated by path: the player's link
// stays and the file it leads to is the one replaced.
Result<fs::path> own_file_place(const fs::path& p);

// The same for a path: its folder is opened as it is (the caller walked it), its last part as
// above. A refused link is written to the log once, with `p` and the reason.
[[nodiscard]] files::HeldFile open_own_file(const fs::path& p, int flags, unsigned mode = 0666);

// Reads a small state file of ours: only a regular file, of at most `max` bytes. A link in its
// place is followed only when it is the player's own (judge_link) and refused with one log line
// otherwise (open_own_file); a FIFO or device is not waited on.
Expected<std::string, files::StateReadError> read_state_file(const fs::path& p,
                                                             size_t max = files::kStateFileMaxBytes);

// A state file as read_state_file opens it, with the same refusals, for a reader that takes it in
// pieces (files::read_state_rest); such a reader stops with files::state_too_big once more than
// `max` bytes came.
Expected<files::HeldFile, files::StateReadError> open_state_file(const fs::path& p,
                                                                 size_t max = files::kStateFileMaxBytes);

// Why the open folder `dir` is not this process's user's own: owned by another user, or one that
// others may write (the sticky bit does not make it private). "" when it is the user's alone; a
// record the launcher acts on (the move journal) is trusted only in such a folder.
std::string why_not_own_folder(int dir);

}  // namespace corvesta::paths
