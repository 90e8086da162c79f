/*
 * Puts a newer launcher on disk beside the installed one; nothing here switches over to it. Both
 * staging functions first check the record's entry, return an already staged result if it still
 * verifies, and otherwise download the file and check its SHA-256 in memory before writing any of
 * it. The layout path then unpacks a ZIP into a version folder and writes a marker last, while the
 * image path writes a partial file and renames it. No lock is taken here, so callers must keep two
 * stagings from running at once.
 */
#include "commands/update/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "commands/update/layout.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/zip.hpp"

namespace corvesta::update {

namespace {

constexpr std::string_view kCorrupt = "Скачанный файл повреждён: контрольная сумма не сошлась";

// The name as shown in a refusal: NUL bytes made visible, the rest as text.
std::string shown_name(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return lossy_utf8(out);
}

// Relative, '/'-separated, never climbing above the folder; "." and ".." are walked, not removed,
// and a backslash is part of a name.
constexpr paths::Rules kEntryRules{.dots = paths::Rules::Dots::Walk,
                                   .skip_empty_parts = true,
                                   .backslash = true,
                                   .drive = true,
                                   .control = true};
constexpr paths::WalkOptions kMakeFolders{.create = true, .dotdot = true};

// The entry's folders below the update folder, each a real folder: a link on the way is refused,
// never followed. `shown` names the folder in the failure.
Status make_dirs(const fs::path& folder, std::span<const std::string> parts, const fs::path& shown) {
    if (auto dir = paths::open_dir_beneath(folder, parts, kMakeFolders); !dir)
        return fail(fmt::format("mkdir {}: {}", path_text(shown), paths::reason(dir.error())));
    return {};
}

Status fsync_retrying(int fd) {
    if (auto synced = files::sync(fd); !synced) return fail(os_error_text(synced.error()));
    return {};
}

// The permission bits an entry records, masked to what a launcher file may have: no write for
// group or others and never setuid, setgid or sticky. None: keep the bits the file got.
std::optional<mode_t> recorded_mode(const zip::Entry& e) {
    if (e.external_attrs == 0) return std::nullopt;
    uint32_t mode = 0;
    if (e.made_by_host == 3) {
        // Host 3 is Unix, which keeps the file mode in the upper 16 bits: a recorded 0100777
        // leaves here as 0755.
        mode = e.external_attrs >> 16;
    } else if (e.made_by_host == 0 || e.made_by_host == 10 || e.made_by_host == 14) {
        // These hosts (FAT, NTFS, VFAT) record DOS attributes, so a mode is made up from the
        // folder and read-only bits. A plain file gets 0664, which the last mask cuts to 0644; a
        // read-only one gets 0444.
        mode = (e.external_attrs & 0x10) ? 0775 : 0664;
        if (e.external_attrs & 0x01) mode &= ~0222u;
    } else {
        return std::nullopt;
    }
    // Applying an empty set of bits would leave a file that its owner cannot open normally, so the
    // mode from creation stays.
    if ((mode & 0777) == 0) return std::nullopt;
    return static_cast<mode_t>(mode & 0755);
}

// Writes entry `i` below the folder, syncs it and then sets its mode. `unpacked` is the running
// total of the whole archive, not of this file, so the limit also holds against many small
// entries. A failure leaves the partly written file for the caller to remove.
Status unpack_file(const zip::Archive& a, size_t i, const fs::path& folder, const paths::Parts& parts,
                   uint64_t& unpacked, uint64_t max) {
    const fs::path path = folder / a.entries()[i].name;
    std::string shown = path_text(path);
    auto at = paths::open_parent_beneath(folder, parts, kMakeFolders);
    if (!at)
        return fail(fmt::format("mkdir {}: {}", path_text(path.parent_path()), paths::reason(at.error())));
    files::HeldFile held(paths::open_file_at(at->dir.fd(), at->name, O_WRONLY | O_CREAT | O_TRUNC));
    if (!held.valid()) return fail(fmt::format("создать {}: {}", shown, os_error_text(errno)));
    const int fd = held.fd();
    std::string write_error;
    auto r = a.read(i, [&](std::string_view piece) {
        // Counts the bytes really produced, before they are written. With a limit of 100 and 60
        // already unpacked, a piece of 50 makes 110 and is refused without reaching the disk.
        unpacked += piece.size();
        if (unpacked > max) {
            write_error = fmt::format("распакованное обновление больше {} байт", max);
            return false;
        }
        if (auto w = files::write_all(fd, piece); !w) {
            write_error = w.error();
            return false;
        }
        return true;
    });
    // A stop caused by the callback is explained by `write_error`; if that is empty, the fault
    // came from reading the archive.
    if (!r) return fail(fmt::format("записать {}: {}", shown, write_error.empty() ? r.error() : write_error));
    if (auto s = fsync_retrying(fd); !s)
        return fail(fmt::format("сбросить на диск {}: {}", shown, s.error()));
    // Set through the open descriptor, so it acts on the file just written, and after the writing,
    // so a read-only mode cannot get in its way.
    if (auto mode = recorded_mode(a.entries()[i]))
        if (::fchmod(fd, *mode) != 0) return fail(fmt::format("права {}: {}", shown, os_error_text(errno)));
    return {};
}

Status remove_everything(const fs::path& p) {
    if (auto gone = paths::remove_tree(p); !gone) return fail(os_error_text(gone.error().error));
    return {};
}

// Follows links, so a link whose target is missing counts as absent.
bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

// The returned pointer leads into `m`, which must stay alive while it is used. Both staging
// functions call this before they build a path or download.
Result<const PlatformAsset*> checked_platform_entry(const LatestManifest& m) {
    const PlatformAsset* a = m.platform();
    if (!a) return fail(std::string(kNoPlatformBuild));
    CV_TRY_VOID(check_version_component(platform_version(m)));
    // Upper- and lower-case digits both pass, as the later comparisons ignore ASCII case.
    if (!a->sha256 || !(a->sha256->size() == 64 && text::is_hex(*a->sha256)))
        return fail(
            "В записи обновления нет контрольной суммы SHA-256 из 64 шестнадцатеричных цифр — непроверенный "
            "файл "
            "не ставим");
    auto u = url::parse(a->url);
    if (!u || u->scheme != "https")
        return fail(fmt::format("Файл обновления должен скачиваться по https, а адрес — {}", a->url));
    return a;
}

namespace {

// Creates or truncates, writes everything, fsyncs and closes; the error is the system's text.
Status write_file_synced(const fs::path& p, std::string_view bytes) {
    auto fd = files::HeldFile::open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!fd) return fail(os_error_text(fd.error()));
    CV_TRY_VOID(files::write_all(fd->fd(), bytes));
    return fsync_retrying(fd->fd());
}

}  // namespace

// Unpacks the entries in archive order and stops at the first fault, leaving what was already
// written; stage_layout_update removes it. An archive without entries succeeds here and is caught
// there by the missing executable.
Status unpack_update_archive(std::string_view bytes, const fs::path& folder, uint64_t max_unpacked) {
    auto archive = zip::Archive::open(bytes);
    if (!archive) return fail(fmt::format("не архив: {}", archive.error()));
    uint64_t unpacked = 0;
    const auto& entries = archive->entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (auto c = archive->check(i); !c) return fail(fmt::format("запись {}: {}", i, c.error()));
        const std::string& name = entries[i].name;
        // The raw name is split and checked before anything is created. The resulting parts, not
        // the joined path, are what the folders and files are opened by.
        auto parts = paths::relative_parts(name, kEntryRules);
        if (!parts) return fail(fmt::format("небезопасный путь в архиве: {}", shown_name(name)));
        // A name ending in a separator stands for a folder: its directories are made and no file
        // is written.
        if (name.ends_with('/') || name.ends_with('\\')) {
            CV_TRY_VOID(make_dirs(folder, *parts, folder / name));
            continue;
        }
        CV_TRY_VOID(unpack_file(*archive, i, folder, *parts, unpacked, max_unpacked));
    }
    return {};
}

namespace {

// Done whatever mode the archive recorded: an entry with DOS attributes, for example, was unpacked
// as 0644 and could not be started.
Status make_launcher_executable(const fs::path& folder) {
    fs::path exe = folder / kExecutableName;
    if (::chmod(exe.c_str(), 0755) != 0)
        return fail(
            fmt::format("Не удалось сделать {} исполняемым: {}", path_text(exe), os_error_text(errno)));
    return {};
}

}  // namespace

Result<fs::path> stage_layout_update(CommandContext& ctx, const LatestManifest& m, const StageOptions& opts) {
    const PlatformAsset* entry = CV_TRY(checked_platform_entry(m));
    fs::path root = CV_TRY(resolve_install_root());
    fs::path target = root / ("app-" + platform_version(m));
    // A folder that already verifies against this hash is returned as it is, which makes a
    // repeated call cheap: no download and no unpacking.
    if (verify_staged_dir(target, entry->sha256)) return target;
    std::string file = CV_TRY(download_update_file(ctx, entry->url, entry->sha256, opts.download));
    if (!text::ascii_iequal(crypto::sha256_hex(file), *entry->sha256)) return fail(std::string(kCorrupt));
    std::error_code ec;
    // symlink_status also sees a dangling link at this name. Leftovers must go before unpacking,
    // or old files would mix with the new ones and be counted in the totals below.
    if (fs::exists(fs::symlink_status(target, ec)))
        if (auto r = remove_everything(target); !r)
            return fail(fmt::format("Не удалось очистить {}: {}", path_text(target), r.error()));
    if (auto made = files::make_dirs(target); !made)
        return fail(fmt::format("Не удалось создать {}: {}", path_text(target), os_error_text(made.error())));
    // A refused archive may already have filled the folder (a small zip can expand to gigabytes):
    // it goes at once, not at the next start.
    if (auto r = unpack_update_archive(file, target, opts.max_unpacked); !r) {
        (void)remove_everything(target);
        return fail(fmt::format("Распаковка: {}", r.error()));
    }
    // A correct hash proves only that the file is the one the record names, not that it holds a
    // launcher.
    if (!exists_following(target / kExecutableName)) {
        (void)remove_everything(target);
        return fail(fmt::format("В обновлении нет {} — похоже, в слот обновлений загружен не тот файл",
                                kExecutableName));
    }
    if (auto r = make_launcher_executable(target); !r) {
        (void)remove_everything(target);
        return fail(r.error());
    }
    // Counted from the disk once unpacking is complete, so the marker describes what is really
    // there.
    auto totals = staged_dir_totals(target);
    if (!totals) return fail("Не удалось пересчитать распакованные файлы");
    std::string marker =
        fmt::format("sha256={}\nfiles={}\nbytes={}\n", *entry->sha256, totals->files, totals->bytes);
    // The marker comes last: a run interrupted before this step leaves a folder without one. A
    // failure here keeps the folder, and the next call clears it if it does not verify.
    if (auto r = write_file_synced(target / kStagedMarker, marker); !r)
        return fail(fmt::format("Не удалось пометить готовое обновление: {}", r.error()));
    return target;
}

Result<fs::path> stage_appimage_update(CommandContext& ctx, const LatestManifest& m,
                                       const StageOptions& opts) {
    const PlatformAsset* entry = CV_TRY(checked_platform_entry(m));
    // The installed image, not the running file, decides the folder and the staged name; during a
    // hand-over the two differ.
    fs::path image = CV_TRY(appimage_path());
    if (!image.has_parent_path()) return fail("Не удалось определить каталог образа");
    fs::path dir = image.parent_path();
    // Tries out write access before the download, so a read-only folder is reported at once.
    // O_NOFOLLOW keeps the open from truncating the target of a link with this name.
    fs::path probe = dir / ".cv-write-probe";
    auto probe_fd = files::HeldFile::open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (!probe_fd)
        return fail(
            fmt::format("Нет прав на запись в {} ({}). Перенесите AppImage в свой каталог — например, в "
                        "домашний — и обновите "
                        "оттуда.",
                        path_text(dir), os_error_text(probe_fd.error())));
    probe_fd->reset();
    ::unlink(probe.c_str());
    fs::path staged = staged_image_path(image, platform_version(m));
    std::error_code ec;
    // A staged file with the right hash is reused. One that differs or cannot be read is deleted
    // and downloaded again.
    if (fs::is_regular_file(fs::status(staged, ec))) {
        auto have = files::read_file(staged);
        if (have && text::ascii_iequal(crypto::sha256_hex(*have), *entry->sha256)) return staged;
        ::unlink(staged.c_str());
    }
    std::string file = CV_TRY(download_update_file(ctx, entry->url, entry->sha256, opts.download));
    if (!text::ascii_iequal(crypto::sha256_hex(file), *entry->sha256)) return fail(std::string(kCorrupt));
    // Only the last extension is replaced, so a staged name ending in "0.5.17" becomes one ending
    // in "0.5.part". A leftover partial of that name is truncated by the write.
    fs::path partial = partial_image_path(staged);
    if (auto r = write_file_synced(partial, file); !r)
        return fail(fmt::format("Не удалось сохранить образ: {}", r.error()));
    if (::chmod(partial.c_str(), 0755) != 0)
        return fail(fmt::format("Не удалось сделать образ исполняемым: {}", os_error_text(errno)));
    // The rename stays within one folder and comes after the sync and the chmod, so the staged
    // name appears only on a complete, executable image.
    if (auto moved = files::rename_entry(partial, staged); !moved)
        return fail(fmt::format("Не удалось сохранить образ: {}", os_error_text(moved.error())));
    return staged;
}

}  // namespace corvesta::update
