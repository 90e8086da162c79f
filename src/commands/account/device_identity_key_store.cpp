#include "commands/account/device_identity_key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta::account {

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;

fs::path as_dir(const fs::path& d) {
    return d.empty() ? fs::path(".") : d;
}

// The key folder, held open: a real folder or the player's own link to one (the folder's last
// part is judged by the link rule, its parents are the place the player chose), owned by this
// user, that nobody else may write into (the player's private group counts as the player).
Result<files::HeldFile> open_key_folder(const fs::path& dir) {
    fs::path d = as_dir(dir);
    fs::path name = d.filename();
    files::HeldFile fd;
    if (name.empty() || name == "." || name == "..") {
        auto opened = files::HeldFile::open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!opened)
            return fail(fmt::format("папка ключа {}: {}", path_text(d), os_error_text(opened.error())));
        fd = std::move(*opened);
    } else {
        auto opened = paths::open_dir_beneath(d.parent_path(), paths::Parts{name.native()},
                                              {.links = paths::Links::Own});
        if (!opened)
            return fail(fmt::format("папка ключа {}: {}", path_text(d),
                                    paths::walk_failure_text(opened.error(), false)));
        fd = std::move(*opened);
    }
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0)
        return fail(fmt::format("папка ключа {}: {}", path_text(d), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("папка ключа {} — не папка", path_text(d)));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("папка ключа {} принадлежит другому пользователю", path_text(d)));
    if (paths::others_may_write(st))
        return fail(fmt::format("папка ключа {} открыта для записи другим (права {:04o})", path_text(d),
                                st.st_mode & 07777));
    return fd;
}

Status check_folder(const fs::path& dir) {
    CV_TRY(open_key_folder(dir));
    return {};
}

// Creates the key folder (0700) with its missing parents, then checks it.
Status ensure_folder(const fs::path& dir) {
    fs::path d = as_dir(dir);
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(fmt::format("mkdir {}: {}", path_text(d), os_error_text(errno)));
        if (d.has_parent_path())
            if (auto made = files::make_dirs(d.parent_path()); !made)
                return fail(fmt::format("mkdir {}: {}", path_text(d), os_error_text(made.error())));
        if (auto made = files::make_dirs(d, 0700); !made)
            return fail(fmt::format("mkdir {}: {}", path_text(d), os_error_text(made.error())));
    }
    return check_folder(dir);
}

// An exclusive 0600 temporary file beside the target holding the bytes, flushed to disk.
Result<fs::path> write_private_temp(const fs::path& target, std::string_view bytes) {
    return files::write_temp_beside(target, bytes, {.fsync = true, .mode = 0600, .exact_mode = true});
}

// Puts tmp at target without replacing an existing file. True when placed; false when a
// file was already there (tmp is removed in both cases).
Result<bool> place_no_replace(const fs::path& tmp, const fs::path& target) {
    if (::link(tmp.c_str(), target.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    int e = errno;
    if (e == EEXIST) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (e == EPERM || e == EOPNOTSUPP) {
        // No hard links on this file system: a plain rename.
        auto moved = files::rename_entry(tmp, target);
        if (moved) return true;
        e = moved.error();
    }
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
}

Result<DeviceKey> create_in(const fs::path& dir, int depth);

// Reads the existing key file of a folder.
Result<DeviceKey> load_existing(const fs::path& dir, const fs::path& file, int depth) {
    files::HeldFile folder = CV_TRY(open_key_folder(dir));
    std::string refused;
    files::HeldFile fd(
        paths::open_own_file_at(folder.fd(), std::string(kDeviceKeyFile).c_str(), O_RDONLY, 0, &refused));
    if (!fd.valid() && !refused.empty())
        return fail(
            fmt::format("read {}: символическая ссылка {} — не идём по ней", path_text(file), refused));
    if (!fd.valid()) return fail(fmt::format("read {}: {}", path_text(file), os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(fmt::format("read {}: не обычный файл этого пользователя", path_text(file)));
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.fd(), 0600) != 0)
        return fail(fmt::format("chmod 0600 {}: {}", path_text(file), os_error_text(errno)));
    auto text = files::read_all_wiped(fd.fd(), kMaxKeyFile);
    fd.reset();
    if (!text) return fail(fmt::format("read {}: {}", path_text(file), os_error_text(text.error())));
    Result<DeviceKey> key = fail("слишком большой файл");
    if (text->size() <= kMaxKeyFile && text::is_valid_utf8(*text)) key = read_private_key_pem(*text);
    crypto::wipe(*text);
    if (key) return key;
    // Readable but not a key of ours: keep it aside and make a new one.
    if (auto moved = files::move_aside_bad(file); !moved)
        return fail(fmt::format("rename {}: {}", path_text(file), os_error_text(moved.error())));
    return create_in(dir, depth + 1);
}

Result<DeviceKey> create_in(const fs::path& dir, int depth) {
    if (depth > 3) return fail("ключ устройства меняется другим процессом");
    CV_TRY_VOID(ensure_folder(dir));
    fs::path file = dir / kDeviceKeyFile;
    DeviceKey key = CV_TRY(DeviceKey::generate());
    std::string pem = private_key_pem(key);
    auto tmp = write_private_temp(file, pem);
    crypto::wipe(pem);
    if (!tmp) return fail(fmt::format("write {}: {}", path_text(file), tmp.error()));
    auto placed = place_no_replace(*tmp, file);
    if (!placed) return fail(fmt::format("write {}: {}", path_text(file), placed.error()));
    if (!*placed) return load_existing(dir, file, depth + 1);  // another process made one first
    files::fsync_dir(dir);
    return key;
}

}  // namespace

fs::path device_key_dir() {
    if (const char* v = std::getenv("CORVESTA_DEVICE_KEY_DIR")) return fs::path(v);
    if (xdg::home_dir()) {
        if (auto c = xdg::config_home()) return *c / "corvesta";
    }
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp ? tmp : "/tmp") / "Corvesta";
}

namespace {

// Where the set-up step moves the key: "config" in the default data directory (none without
// a home directory).
std::optional<fs::path> device_key_handover_dir() {
    auto d = default_data_dir();
    if (!d) return std::nullopt;
    return *d / "config";
}

}  // namespace

std::vector<fs::path> device_key_dirs() {
    if (std::getenv("CORVESTA_DEVICE_KEY_DIR")) return {device_key_dir()};
    std::vector<fs::path> out;
    if (auto h = device_key_handover_dir()) out.push_back(*h);
    out.push_back(device_key_dir());
    return out;
}

Result<DeviceKey> load_or_create_device_key(const std::vector<fs::path>& dirs) {
    if (dirs.empty()) return fail("нет папки для ключа устройства");
    for (const auto& dir : dirs) {
        fs::path file = dir / kDeviceKeyFile;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) return load_existing(dir, file, 0);
        if (errno != ENOENT && errno != ENOTDIR)
            return fail(fmt::format("read {}: {}", path_text(file), os_error_text(errno)));
    }
    return create_in(dirs.front(), 0);
}

void hand_over_device_key() {
    if (std::getenv("CORVESTA_DEVICE_KEY_DIR")) return;
    if (!xdg::home_dir()) return;
    auto config = xdg::config_home();
    auto data = default_data_dir();
    if (!config || !data) return;
    std::error_code ec;
    if (!fs::is_directory(*data, ec)) return;
    fs::path src = *config / "corvesta" / kDeviceKeyFile;
    fs::path dst_dir = *data / "config";
    fs::path dst = dst_dir / kDeviceKeyFile;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::lstat(dst.c_str(), &st) == 0 || errno != ENOENT) return;
    auto failed = [&](const std::string& why) {
        eprintln(fmt::format("[storage] перенос {} не удался: {}", path_text(src), why));
    };
    if (auto ok = ensure_folder(dst_dir); !ok) return failed(ok.error());
    auto fd = files::HeldFile::open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return failed(os_error_text(fd.error()));
    auto source = files::read_all_wiped(fd->fd(), kMaxKeyFile);
    fd->reset();
    if (!source) return failed(os_error_text(source.error()));
    std::string bytes = std::move(*source);
    // A longer file is no key of ours, and copying only its head would lose the rest with the source.
    if (bytes.size() > kMaxKeyFile) {
        crypto::wipe(bytes);
        return failed("файл больше, чем бывает ключ");
    }
    auto tmp = write_private_temp(dst, bytes);
    if (!tmp) {
        crypto::wipe(bytes);
        return failed(tmp.error());
    }
    // The copy must read back byte for byte before the source may go; one byte more than the
    // source shows a longer copy.
    std::string back;
    if (auto rfd = files::HeldFile::open(*tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC))
        if (auto got = files::read_all_wiped(rfd->fd(), bytes.size())) back = std::move(*got);
    bool same = back == bytes;
    crypto::wipe(back);
    crypto::wipe(bytes);
    if (!same) {
        ::unlink(tmp->c_str());
        return failed("копия не совпала с исходным файлом");
    }
    auto placed = place_no_replace(*tmp, dst);
    if (!placed) return failed(placed.error());
    if (!*placed) return;  // the destination appeared meanwhile; the source stays
    files::fsync_dir(dst_dir);
    if (::unlink(src.c_str()) != 0) return failed(os_error_text(errno));
    eprintln(fmt::format("[storage] перенесён {} -> {}", path_text(src), path_text(dst)));
}

}  // namespace corvesta::account
