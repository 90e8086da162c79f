#include "commands/launch/argument_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace corvesta::launch {

namespace {

constexpr std::string_view kFolderName = "launch-args";
constexpr std::string_view kSuffix = ".args";
// A java reads its argument file before it prints anything; one this old was left by a
// launcher that ended before its game started.
constexpr auto kLeftoverAge = std::chrono::minutes(10);

// Opens the folder itself, never a link in its place, and checks that only this user can
// enter it; an open one is closed to others.
Status check_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("папка {}: {}", path_text(dir), os_error_text(errno)));
    files::HeldFile held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("папка {}: {}", path_text(dir), os_error_text(errno)));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("папка {} принадлежит другому пользователю", path_text(dir)));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        return fail(fmt::format("chmod 0700 {}: {}", path_text(dir), os_error_text(errno)));
    return {};
}

void remove_leftovers(const fs::path& dir) {
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != kSuffix || !it->is_regular_file(ec)) continue;
        auto at = fs::last_write_time(p, ec);
        if (!ec && now - at > kLeftoverAge) fs::remove(p, ec);
    }
}

}  // namespace

std::string argument_file_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string argument_file_text(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        out += argument_file_quote(a);
        out += '\n';
    }
    return out;
}

Result<fs::path> argument_file_folder() {
    fs::path dir = CV_TRY(default_data_dir()) / "config" / kFolderName;
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", path_text(dir.parent_path()), os_error_text(ec)));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("mkdir {}: {}", path_text(dir), os_error_text(errno)));
    CV_TRY_VOID(check_folder(dir));
    return dir;
}

Result<std::shared_ptr<ArgumentFile>> ArgumentFile::create(const fs::path& folder,
                                                           const std::vector<std::string>& args) {
    remove_leftovers(folder);
    std::string name = CV_TRY(crypto::new_uuid_simple()) + std::string(kSuffix);
    fs::path path = folder / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("create {}: {}", path_text(path), os_error_text(errno)));
    std::shared_ptr<ArgumentFile> file(new ArgumentFile(path));
    files::HeldFile held(fd);
    // The umask may only take bits away; the file must not be readable by others either way.
    if (::fchmod(fd, 0600) != 0)
        return fail(fmt::format("chmod 0600 {}: {}", path_text(path), os_error_text(errno)));
    if (auto w = files::write_all(fd, argument_file_text(args)); !w)
        return fail(fmt::format("write {}: {}", path_text(path), w.error()));
    return file;
}

ArgumentFile::~ArgumentFile() {
    remove();
}

void ArgumentFile::remove() {
    std::call_once(removed_, [this] { ::unlink(path_.c_str()); });
}

}  // namespace corvesta::launch
