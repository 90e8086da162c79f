/*
 * Vets the config folder before handing out its path: a non-folder in its place is refused first,
 * then the folder is opened, and its owner and mode are read from the open descriptor, so both
 * checks concern the same folder.
 */
#include "core/config_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"

namespace corvesta {

namespace {

constexpr std::string_view kConfigName = "config";

}  // namespace

Result<fs::path> checked_config_dir(bool create) {
    const fs::path data = CV_TRY(default_data_dir());
    const fs::path dir = data / kConfigName;
    // A file in the folder's place: what making or entering a folder there answers.
    if (struct stat ls{}; ::lstat(dir.c_str(), &ls) == 0 && !S_ISDIR(ls.st_mode) && !S_ISLNK(ls.st_mode))
        return fail(os_error_text(create ? EEXIST : ENOTDIR));
    // With `create` the data folder is made too, with its parents.
    const std::string part(kConfigName);
    auto held = paths::open_dir_beneath(data, std::span(&part, 1),
                                        {.create = create, .mode = 0700, .links = paths::Links::Own});
    if (!held) {
        // Only a plainly missing folder passes; ENOENT reported together with a link, or while
        // creating, is an error.
        if (held.error().error == ENOENT && !held.error().link && !create) return dir;
        return fail(paths::reason(held.error()));
    }
    struct stat st {};
    if (::fstat(held->fd(), &st) != 0) return fail(os_error_text(errno));
    if (st.st_uid != ::geteuid())
        return fail(
            fmt::format("папка {} принадлежит другому пользователю (uid {})", path_text(dir), st.st_uid));
    if (paths::others_may_write(st))
        return fail(fmt::format("папка {} открыта для записи другим (права {:04o})", path_text(dir),
                                st.st_mode & 07777));
    return dir;
}

// The name must be relative, as joining an absolute one would drop the folder. The file itself is
// neither checked nor made.
Result<fs::path> checked_config_file(std::string_view name, bool create) {
    return CV_TRY(checked_config_dir(create)) / name;
}

}  // namespace corvesta
