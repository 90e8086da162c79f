/*
 * Works out from the running executable's path and $APPIMAGE how the launcher was installed, and
 * from that which folder or image an update applies to. The naming rules run both ways: versions
 * are read out of "app-<version>" folders and ".cv-new-<version>" files, and the paths of staged
 * images and their boot markers are built from the image's path. A staged folder counts as
 * complete when its contents match the totals in its marker file. Nothing is cached, so each call
 * looks at the environment or the disk again, and the update lock keeps two processes from
 * switching the same install at once.
 */
#include "commands/update/layout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "commands/update/record.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::update {

namespace {

// The last component of a path as Rust-like "file name": none for "..", "/" or an empty path.
std::optional<std::string> normal_name(const fs::path& p) {
    fs::path name = p.filename();
    // A trailing slash leaves filename() empty, so "/opt/app-1.2/" takes its name from the parent
    // path and still gives "app-1.2".
    if (name.empty() && p.has_parent_path() && p != p.root_path()) name = p.parent_path().filename();
    std::string s = name.string();
    if (s.empty() || s == "." || s == "..") return std::nullopt;
    return s;
}

// Compares whole components by text alone, without touching the disk: "/usr/bin/x" and "/usr/bin"
// itself are under "/usr/bin", "/usr/binary" is not.
bool under(const fs::path& dir, const fs::path& base) {
    auto d = dir.begin(), b = base.begin();
    for (; b != base.end(); ++b, ++d) {
        // A trailing slash shows up as an empty component; skipping it on either side keeps it
        // from counting as a mismatch.
        if (b->empty()) continue;
        while (d != dir.end() && d->empty()) ++d;
        if (d == dir.end() || *d != *b) return false;
    }
    return true;
}

// A decimal u64 with an optional leading '+'; none for anything else.
std::optional<uint64_t> marker_number(std::string_view v) {
    // from_chars takes no leading '+', so it is dropped here; the digit check below then refuses a
    // second sign, as in "++5".
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A value past the u64 range, such as 18446744073709551616, ends here as none instead of
    // wrapping.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

constexpr std::string_view kLockBusy =
    "Обновление уже идёт в другом окне лаунчера — дождитесь, пока оно закончится";

}  // namespace

Result<fs::path> current_exe() {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink writes no terminating NUL, so the path is built from the returned length. The
    // kernel's link names the real file, so a start through `current` still yields the "app-"
    // folder.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return fail(os_error_text(errno));
    return fs::path(std::string(buf.data(), static_cast<size_t>(n)));
}

namespace {

// $APPIMAGE when set and valid UTF-8 (blank values included).
std::optional<std::string> appimage_variable() {
    const char* v = std::getenv("APPIMAGE");
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool is_versioned_layout_dir(const fs::path& dir) {
    auto name = normal_name(dir);
    if (!name || !text::is_valid_utf8(*name)) return false;
    if (name->size() == 7 && text::ascii_iequal(*name, "current")) return true;
    // A bare "app-" is enough to count as a layout folder here, while layout_dir_version needs at
    // least one character after it.
    return name->size() >= 4 && name->starts_with("app-");
}

}  // namespace

// The order decides: a non-blank $APPIMAGE wins over any folder name, and a versioned folder name
// wins over a system location, so "/usr/lib/app-1.2" is a Layout.
InstallKind classify_install_dir(const fs::path& exe_dir, const std::optional<std::string>& appimage) {
    if (appimage && !text::trim_white_space(*appimage).empty()) return InstallKind::AppImage;
    if (is_versioned_layout_dir(exe_dir)) return InstallKind::Layout;
    if (auto name = normal_name(exe_dir); name && *name == "MacOS") return InstallKind::MacBundle;
    for (const char* base : {"/usr/bin", "/usr/lib", "/usr/local/bin"})
        if (under(exe_dir, base)) return InstallKind::SystemPackage;
    return InstallKind::Unmanaged;
}

InstallKind detect_install_kind() {
    auto exe = current_exe();
    if (!exe || !exe->has_parent_path()) return InstallKind::Unmanaged;
    return classify_install_dir(exe->parent_path(), appimage_variable());
}

Result<fs::path> resolve_install_root() {
    auto exe = current_exe();
    if (!exe) return fail(fmt::format("Не удалось определить путь лаунчера: {}", exe.error()));
    if (!exe->has_parent_path()) return fail("Не удалось определить каталог лаунчера");
    fs::path dir = exe->parent_path();
    // Every kind but Layout ends in a text for the user. The installer handles AppImage before it
    // comes here, so the other kinds get their refusal from this switch.
    switch (classify_install_dir(dir, appimage_variable())) {
        case InstallKind::SystemPackage:
            return fail(
                "Лаунчер установлен системным пакетом — такие обновляются не через лаунчер. Скачайте новую "
                "версию с сайта Corvesta.");
        case InstallKind::AppImage:
            return fail(
                "Не удалось найти файл AppImage, из которого запущен лаунчер. Скачайте новую версию с сайта "
                "Corvesta.");
        case InstallKind::MacBundle:
            return fail(
                "Не удалось найти бандл Corvesta, из которого запущен лаунчер. Скачайте новую версию с сайта "
                "Corvesta.");
        case InstallKind::Unmanaged:
            return fail(
                "Лаунчер запущен не из установленной копии, а такая копия сама не обновляется. Запустите "
                "Corvesta из меню приложений или скачайте установщик с сайта Corvesta.");
        case InstallKind::Layout:
            break;
    }
    if (!dir.has_parent_path() || dir == dir.root_path())
        return fail("Лаунчер запущен не из каталога установки");
    // The root is the folder that holds the version folders: for "/opt/corvesta/app-1.4.0" it is
    // "/opt/corvesta", where `current` and the lock file live too.
    return dir.parent_path();
}

Result<fs::path> running_image_file() {
    auto v = appimage_variable();
    if (!v || text::trim_white_space(*v).empty()) return fail("Лаунчер запущен не из AppImage");
    return fs::path(*v);
}

// When the launcher runs from a staged file, $APPIMAGE names that file; mapping it back to the
// image keeps the next update from stacking a second ".cv-new-" suffix on the first.
Result<fs::path> appimage_path() {
    fs::path file = CV_TRY(running_image_file());
    if (auto image = image_of_staged(file)) return *image;
    return file;
}

UpdateLock::~UpdateLock() {
    release();
}

void UpdateLock::release() {
    fd_.reset();
}

Result<UpdateLock> acquire_update_lock(const fs::path& root) {
    fs::path p = root / kLockFile;
    // flock belongs to the open file, which a spawned child would share; O_CLOEXEC closes it at
    // exec, so the new launcher does not keep the lock held after this process ends.
    auto fd = files::HeldFile::open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // LOCK_NB makes a held lock fail at once instead of waiting. A lock file that cannot be opened
    // gives the same answer.
    if (!fd || ::flock(fd->fd(), LOCK_EX | LOCK_NB) != 0) return fail(std::string(kLockBusy));
    return UpdateLock(std::move(*fd));
}

std::optional<std::string> layout_dir_version(const fs::path& p) {
    auto name = normal_name(p);
    if (!name || !text::is_valid_utf8(*name) || name->size() <= 4 || !name->starts_with("app-"))
        return std::nullopt;
    return name->substr(4);
}

// Walks the tree with an explicit stack and counts everything except directories. Any error fails
// the whole total, since a partial sum could not be compared with the marker.
Result<DirTotals> staged_dir_totals(const fs::path& dir) {
    DirTotals t;
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
        fs::path d = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(d, ec), end;
        if (ec) return fail(os_error_text(ec));
        for (; it != end; it.increment(ec)) {
            if (ec) return fail(os_error_text(ec));
            // symlink_status does not follow links, so a link to a directory is counted as one
            // entry and the walk can neither leave the tree nor loop.
            auto st = it->symlink_status(ec);
            if (ec) return fail(os_error_text(ec));
            if (st.type() == fs::file_type::directory) {
                stack.push_back(it->path());
                continue;
            }
            // The marker holds the totals and is not part of them. Only the one at the top is
            // skipped; a file of that name deeper down is counted.
            if (d == dir && it->path().filename() == kStagedMarker) continue;
            // The entry itself, a link's own size for a link.
            struct stat lst {};
            if (::lstat(it->path().c_str(), &lst) != 0) return fail(os_error_text(errno));
            uint64_t size = static_cast<uint64_t>(lst.st_size);
            ++t.files;
            t.bytes += size;
        }
        // A failed increment turns the iterator into the end one, so the loop stops before its own
        // check and the error is caught here.
        if (ec) return fail(os_error_text(ec));
    }
    return t;
}

// Needs the executable, a readable marker with both totals, and a tree that matches them. With
// "files=3" and "bytes=900", a folder of two files or of 899 bytes is refused.
bool verify_staged_dir(const fs::path& dir, const std::optional<std::string>& expected_sha256) {
    std::error_code ec;
    if (!fs::exists(fs::status(dir / kExecutableName, ec)) || ec) return false;
    auto text = paths::read_state_file(dir / kStagedMarker);
    if (!text || !text::is_valid_utf8(*text)) return false;
    std::optional<uint64_t> count, bytes;
    std::string sha;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Line ends may be LF or CRLF. Lines without '=' and unknown keys are passed over, and a
        // repeated key takes its last value, even when that one does not parse.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = text::trim_white_space(line.substr(0, eq));
        std::string_view value = text::trim_white_space(line.substr(eq + 1));
        if (key == "files")
            count = marker_number(value);
        else if (key == "bytes")
            bytes = marker_number(value);
        else if (key == "sha256")
            sha = std::string(value);
    }
    if (!count || !bytes) return false;
    // Compares with the hash the marker records, ignoring case; a marker without a sha256 line
    // leaves it empty, which matches no real hash. Callers that pass none skip this step.
    if (expected_sha256 && !text::ascii_iequal(sha, *expected_sha256)) return false;
    auto totals = staged_dir_totals(dir);
    return totals && totals->files == *count && totals->bytes == *bytes;
}

std::optional<std::string> find_staged_layout_version(const fs::path& root, std::string_view installed) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        fs::path p = root / it->path().filename();
        auto v = layout_dir_version(p);
        // The cheap name and version tests come first, so the full tree walk runs only for folders
        // newer than `installed`.
        if (!v || !version_is_newer(*v, installed) || !verify_staged_dir(p, std::nullopt)) continue;
        if (!best || version_is_newer(*v, *best)) best = std::move(*v);
    }
    return best;
}

std::optional<std::string> find_staged_appimage_version(const fs::path& image, std::string_view installed) {
    auto name = normal_name(image);
    if (!name || !image.has_parent_path()) return std::nullopt;
    std::string prefix = lossy_utf8(*name) + ".cv-new-";
    std::error_code ec;
    fs::directory_iterator it(image.parent_path(), ec), end;
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string entry = lossy_utf8(it->path().filename().string());
        if (!entry.starts_with(prefix)) continue;
        std::string v = entry.substr(prefix.size());
        // Judged by name alone: a ".part" file is an unfinished download, so it is never offered
        // as a staged version.
        if (v.ends_with(".part") || !version_is_newer(v, installed)) continue;
        if (!best || version_is_newer(v, *best)) best = std::move(v);
    }
    return best;
}

namespace {

// The image's file name; "Corvesta.AppImage" when there is none.
std::string image_file_name(const fs::path& image) {
    auto name = normal_name(image);
    return name ? lossy_utf8(*name) : std::string("Corvesta.AppImage");
}

}  // namespace

fs::path staged_image_path(const fs::path& image, std::string_view version) {
    return image.parent_path() / (image_file_name(image) + ".cv-new-" + std::string(version));
}

// The reverse of staged_image_path: "Corvesta.AppImage.cv-new-1.4.2" has the tag at 17, so the
// version starts at 25 and the image is "Corvesta.AppImage". None for a file that is not a staged
// image.
std::optional<fs::path> image_of_staged(const fs::path& file) {
    std::string name = file.filename().string();
    auto at = name.rfind(".cv-new-");
    // At position 0 no image name would be left in front of the tag.
    if (at == std::string::npos || at == 0) return std::nullopt;
    std::string_view version = std::string_view(name).substr(at + 8);
    if (!check_version_component(version) || version.ends_with(".part")) return std::nullopt;
    return file.parent_path() / name.substr(0, at);
}

fs::path partial_image_path(const fs::path& staged) {
    fs::path p = staged;
    // replace_extension swaps what follows the last dot, so "Corvesta.AppImage.cv-new-1.4.2"
    // becomes "Corvesta.AppImage.cv-new-1.4.part".
    return p.replace_extension("part");
}

fs::path image_boot_marker(const fs::path& image) {
    fs::path p = image;
    // The image's own extension is replaced: "Corvesta.AppImage" gives "Corvesta.cv-boot-ok" in
    // the same folder.
    return p.replace_extension("cv-boot-ok");
}

// The version becomes part of a file or folder name, so it must stay a single path component: no
// '/', not "." or "..", 1 to 64 bytes. "1.4.0-rc.1+7" passes, "1/2" does not.
Status check_version_component(std::string_view version) {
    bool ok = !version.empty() && version.size() <= 64 && version != "." && version != "..";
    for (char c : version) {
        bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '.' || c == '_' || c == '+' || c == '-';
        ok = ok && allowed;
    }
    if (!ok)
        return fail(
            fmt::format("Версия в записи обновления не годится для имени папки: «{}» — обновление не принято",
                        lossy_utf8(version)));
    return {};
}

}  // namespace corvesta::update
