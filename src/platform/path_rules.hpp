// Paths from outside (archive entries, manifest and record keys) kept inside their root: the
// lexical check of the text, and the opening of folders and files below a root one level at a
// time without following a link; any thread (the opening blocks on the file system).
#pragma once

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

// Where a walk below a root stopped.
struct WalkError {
    int error = 0;      // the system's error number (EINVAL for a part that is no plain name)
    bool link = false;  // the part is a symbolic link: refused, never followed
    fs::path at;        // the root joined with the parts up to the one that failed
};

// "символическая ссылка — не идём по ней" for a link, else the system's error text.
std::string reason(const WalkError& e);

struct WalkOptions {
    bool create = false;   // missing folders are made
    unsigned mode = 0777;  // of a made folder, before the umask
    bool dotdot = false;   // a ".." part goes back to the folder before it (parts of Dots::Walk)
};

// Opens the folder `name` in the open folder `dir` without following a link, made first when
// missing and `create` is set. Answers the descriptor, or -1 with errno set. `name` goes to the
// system as it is: callers below check it (the walks) or built it from checked parts. `made`, when
// given, is set when this call made the folder.
int open_dir_at(int dir, const char* name, bool create, unsigned mode = 0777, bool* made = nullptr);

// The folder of `parts` below the open folder `root`, each part opened without following a link,
// so a link on the way is refused instead of leading elsewhere. "" and "." parts stay where they
// are; ".." goes back when `dotdot` is set and is refused otherwise, and never leaves `root`; a
// part holding '/' or NUL is refused. `shown_root` names `root` in the error.
std::expected<files::HeldFile, WalkError> open_dir_beneath(int root, const fs::path& shown_root,
                                                           std::span<const std::string> parts,
                                                           WalkOptions opts = {});

// The folder that holds the last part, opened as above, and that part's name ("" for no parts).
struct Beneath {
    files::HeldFile dir;
    std::string name;
};
std::expected<Beneath, WalkError> open_parent_beneath(int root, const fs::path& shown_root,
                                                      std::span<const std::string> parts,
                                                      WalkOptions opts = {});

// The same below a root given by its path. The root itself is opened as it is, links followed:
// where it lies is the launcher's or the player's choice, not the archive's.
std::expected<files::HeldFile, WalkError> open_dir_beneath(const fs::path& root,
                                                           std::span<const std::string> parts,
                                                           WalkOptions opts = {});
std::expected<Beneath, WalkError> open_parent_beneath(const fs::path& root,
                                                      std::span<const std::string> parts,
                                                      WalkOptions opts = {});

// Opens the file `name` in `dir` with `flags` (O_NOFOLLOW and O_CLOEXEC added): a link in its
// place is never opened through. A name that is no file name ("", ".", "..") fails with EISDIR,
// one holding '/' or NUL with EINVAL. Answers the descriptor, or -1 with errno set.
int open_file_at(int dir, std::string_view name, int flags, unsigned mode = 0666);

}  // namespace corvesta::paths
