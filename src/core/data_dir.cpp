#include "core/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta {

Result<fs::path> default_data_dir() {
    if (!xdg::home_dir()) return fail(std::string(kNoHomeText));
    auto d = xdg::data_home();
    if (!d) return fail(std::string(kNoHomeText));
    return *d / "Corvesta";
}

Result<fs::path> data_dir_override_file() {
    auto d = xdg::app_data_dir(kAppIdentifier);
    if (!d) return fail("app_data_dir: не удалось определить домашнюю папку пользователя");
    return *d / "data_dir_override.txt";
}

void remember_override_file(AppState& st, fs::path file) {
    auto& s = st.get<DataDirState>();
    std::lock_guard lk(s.m);
    if (!s.remembered_override_file) s.remembered_override_file = std::move(file);
}

namespace {

// The trimmed override text, when the file can be read as UTF-8 and is not blank.
std::optional<std::string> read_override_text(const fs::path& file) {
    auto text = paths::read_state_file(file);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    auto t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_absolute_text(std::string_view t) {
    return t.starts_with('/');
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> data_dir_override(AppState& st) {
    std::optional<fs::path> file;
    {
        auto& s = st.get<DataDirState>();
        std::lock_guard lk(s.m);
        file = s.remembered_override_file;
    }
    if (!file) return std::nullopt;
    auto t = read_override_text(*file);
    if (!t) return std::nullopt;
    // A relative text would name a folder below wherever the launcher was started from.
    if (!is_absolute_text(*t)) {
        eprintln(fmt::format(
            "[storage] data_dir_override содержит относительный путь {} — используем default", *t));
        return std::nullopt;
    }
    if (is_dir(*t)) return fs::path(*t);
    eprintln(fmt::format(
        "[storage] data_dir_override указывает на несуществующую папку {} — используем default", *t));
    return std::nullopt;
}

Result<fs::path> resolve_data_dir(bool quiet) {
    if (auto file = data_dir_override_file()) {
        if (auto t = read_override_text(*file)) {
            if (!is_absolute_text(*t)) {
                if (!quiet)
                    eprintln(fmt::format(
                        "[config] data_dir_override содержит относительный путь {} — fallback на default",
                        *t));
            } else if (is_dir(*t)) {
                return fs::path(*t);
            } else if (!quiet) {
                eprintln(fmt::format(
                    "[config] data_dir_override указывает на несуществующую папку {} — fallback на default",
                    *t));
            }
        }
    }
    return default_data_dir();
}

Result<fs::path> current_data_dir(AppState& st) {
    if (auto o = data_dir_override(st)) return *o;
    return default_data_dir();
}

Result<fs::path> data_subdir(AppState& st, const fs::path& rel, bool create) {
    return paths::real_dir_beneath(CV_TRY(current_data_dir(st)), rel, create, paths::Links::Own);
}

std::optional<LegacyDirs> legacy_instances_dir() {
    if (!xdg::home_dir()) return std::nullopt;
    auto cache = xdg::cache_home(), data = xdg::data_home(), config = xdg::config_home();
    if (!cache || !data || !config) return std::nullopt;
    LegacyDirs d;
    d.cache = *cache / "corvesta";
    d.data = *data / "corvesta";
    d.instances = d.data / "instances";
    d.data_parent = d.data.has_parent_path() ? d.data.parent_path() : d.data;
    d.config = *config / "corvesta";
    return d;
}

fs::path staging_path(const fs::path& dst) {
    fs::path t = dst;
    t.replace_extension("migrating");
    return t;
}

namespace {

void say(const std::string& line) {
    eprintln(line);
}

std::unexpected<std::string> os_fail(const fs::path& at, int err) {
    return fail(fmt::format("{}: {}", path_text(at), os_error_text(err)));
}

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Copies the contents and permission bits of the file `name` in `dir_fd` into a new file `to`.
Status copy_regular_file(int dir_fd, const char* name, const fs::path& from, const fs::path& to,
                         mode_t mode) {
    auto opened_in = files::HeldFile::open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened_in) return os_fail(from, opened_in.error());
    auto opened_out = files::HeldFile::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened_out) return os_fail(to, opened_out.error());
    files::HeldFile in = std::move(*opened_in), out = std::move(*opened_out);
    bool in_kernel = true;
    std::string buf;
    for (;;) {
        ssize_t n = -1;
        if (in_kernel) {
            n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                in_kernel = false;  // the offsets moved only by what was copied; go on by hand
                continue;
            }
        } else {
            buf.resize(size_t{1} << 16);
            n = ::read(in.fd(), buf.data(), buf.size());
            if (n > 0)
                if (auto w = files::write_all(out.fd(), std::string_view(buf.data(), static_cast<size_t>(n)));
                    !w)
                    return fail(fmt::format("{}: {}", path_text(to), w.error()));
        }
        if (n == 0) break;
        if (n < 0 && errno != EINTR) return os_fail(from, errno);
    }
    if (::fchmod(out.fd(), mode & 0777) != 0) return os_fail(to, errno);
    if (auto c = out.close(); !c) return fail(fmt::format("{}: {}", path_text(to), c.error()));
    return {};
}

// Copies the open folder `dir` into the new folder `dst`: regular files, folders and symbolic
// links (as links, never followed). `skipped` is set when anything else (sockets, devices, pipes)
// was left behind.
Status copy_dir_fd(files::HeldFile dir, const fs::path& src, const fs::path& dst, bool* skipped) {
    files::FolderList list(std::move(dir));
    if (!list.valid()) return os_fail(src, errno);
    if (::mkdir(dst.c_str(), 0777) != 0) return os_fail(dst, errno);
    for (;;) {
        dirent* e = list.next();
        if (!e) {
            if (errno != 0) return os_fail(src, errno);
            break;
        }
        fs::path from = src / e->d_name, to = dst / e->d_name;
        struct stat st {};
        if (::fstatat(list.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(from, errno);
        if (S_ISREG(st.st_mode)) {
            if (auto c = copy_regular_file(list.fd(), e->d_name, from, to, st.st_mode); !c) return c;
        } else if (S_ISDIR(st.st_mode)) {
            auto sub = files::HeldFile::open_at(list.fd(), e->d_name,
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (!sub) return os_fail(from, sub.error());
            if (auto c = copy_dir_fd(std::move(*sub), from, to, skipped); !c) return c;
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(list.fd(), e->d_name, target.data(), target.size());
            if (n < 0) return os_fail(from, errno);
            target.resize(static_cast<size_t>(n));
            if (::symlink(target.c_str(), to.c_str()) != 0) return os_fail(to, errno);
        } else if (skipped) {
            *skipped = true;
        }
    }
    return {};
}

// The folder itself may be a link the player made; what is inside is taken as it is.
Status copy_dir_recursive(const fs::path& src, const fs::path& dst, bool* skipped) {
    auto dir = files::HeldFile::open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return os_fail(src, dir.error());
    return copy_dir_fd(std::move(*dir), src, dst, skipped);
}

// `p` with everything in it, never following a link; the failure names the entry it failed on.
Status remove_tree_or_fail(const fs::path& p) {
    auto removed = paths::remove_tree(p);
    if (!removed) return os_fail(removed.error().at, removed.error().error);
    return {};
}

// Whether anything below `p` (not following links) is neither a file, a folder nor a link: the
// copy leaves such things behind, so their folder must stay.
bool holds_uncopyable(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec))) return false;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        auto s = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(s) && !fs::is_directory(s) && !fs::is_symlink(s)) return true;
    }
    return false;
}

// Writes everything of the file system that holds `dir` to disk; the system's error when the
// data may not be there.
Status flush_file_system(const fs::path& dir) {
    auto fd = files::HeldFile::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return os_fail(dir, fd.error());
    if (::syncfs(fd->fd()) != 0) return os_fail(dir, errno);
    return {};
}

// A carried source goes once its copy is in use; a source that holds what could not be copied
// stays whole.
void remove_source(const fs::path& src, bool uncopyable) {
    if (uncopyable) {
        say(fmt::format("[storage] старый каталог {} оставлен: в нём есть файлы, которые нельзя скопировать",
                        path_text(src)));
        return;
    }
    if (auto r = remove_tree_or_fail(src); !r)
        say(fmt::format("[storage] старый каталог {} не удалён: {}", path_text(src), r.error()));
}

// How a folder went: renamed into place, or copied whole into its staging folder.
struct Carried {
    bool renamed = false;
    bool skipped = false;  // the copy left something behind
};

// Renames src to dst, else copies it into dst's staging folder and writes the copy to disk;
// src stays untouched unless renamed. Reports on standard error only.
std::optional<Carried> carry_folder(const fs::path& src, const fs::path& dst) {
    (void)files::make_dirs(dst.parent_path());  // a missing folder shows in the rename
    auto moved = files::rename_entry(src, dst);
    if (moved) {
        say(fmt::format("[storage] перенесено {} -> {}", path_text(src), path_text(dst)));
        return Carried{.renamed = true};
    }
    say(fmt::format("[storage] rename {} -> {} не удался ({}) — копируем", path_text(src), path_text(dst),
                    os_error_text(moved.error())));
    fs::path staging = staging_path(dst);
    (void)paths::remove_tree(staging);
    Carried c;
    Status copied = copy_dir_recursive(src, staging, &c.skipped);
    if (copied) copied = flush_file_system(staging);
    if (!copied) {
        say(fmt::format("[storage] копирование не удалось: {} — старые данные оставлены на месте",
                        copied.error()));
        (void)paths::remove_tree(staging);
        return std::nullopt;
    }
    return c;
}

// Puts a finished staging copy under its final name.
bool place_staging(const fs::path& src, const fs::path& dst) {
    if (auto placed = files::rename_entry(staging_path(dst), dst); !placed) {
        say(fmt::format("[storage] финальный rename staging не удался: {}", os_error_text(placed.error())));
        return false;
    }
    files::fsync_dir(dst.parent_path());
    say(fmt::format("[storage] скопировано {} -> {}", path_text(src), path_text(dst)));
    return true;
}

}  // namespace

bool migrate_data_dir(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (!fs::is_directory(src, ec)) return false;
    if (exists_here(dst)) return false;
    auto c = carry_folder(src, dst);
    if (!c) return false;
    if (c->renamed) return true;
    if (!place_staging(src, dst)) {
        (void)paths::remove_tree(staging_path(dst));
        return false;
    }
    remove_source(src, c->skipped);
    return true;
}

// The journal of a move: what a start after an interruption needs to finish it or undo it. The
// override file is the point of no return: while it names the old folder the move is undone,
// once it names the new one the move is finished.
//
// On disk: "cv-move-2", the old folder, the new folder, then for each carried folder its name and
// "<device>:<inode>" of <old>/<name> as it was when the move began (the entry itself, a link not
// followed), each ended by a NUL byte (paths are any bytes but NUL). Only what still has that
// identity is removed from the old side or renamed back from the new one.
namespace {

constexpr std::string_view kJournalTag = "cv-move-2";
constexpr std::string_view kCarried[] = {"updates", "logs", "runtime", "cache", "instances"};
constexpr size_t kJournalMaxBytes = 64u << 10;

// A file or folder as the system knows it, whatever path leads to it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// The entry `name` in the open folder `dir`, a link not followed.
std::optional<struct stat> entry_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

struct CarriedFolder {
    std::string name;
    Identity id;  // of <old>/<name> when the move began
};

struct MoveJournal {
    fs::path from, to;
    std::vector<CarriedFolder> folders;
};

// One side of a move held open: what is renamed or removed there is reached through `dir`, and
// the checks compare `id` and the resolved `place`.
struct Side {
    files::HeldFile dir;
    Identity id;
    fs::path place;
};

std::optional<Side> open_side(const fs::path& p) {
    // The data folder itself may be a link the player made: where it leads is the folder.
    auto dir = files::HeldFile::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return std::nullopt;
    struct stat st {};
    if (::fstat(dir->fd(), &st) != 0) return std::nullopt;
    std::error_code ec;
    fs::path place = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir->fd()), ec);
    if (ec || !place.is_absolute()) place = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return Side{std::move(*dir), identity_of(st), std::move(place)};
}

// A path resolved as far as it exists (the new folder may not be there yet).
fs::path resolved_place(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// The carried folders of the data folder at `place` (resolved), also where a link of the player's
// among them leads.
std::vector<fs::path> carried_places(const fs::path& place) {
    std::vector<fs::path> out;
    for (auto name : kCarried) {
        fs::path p = place / name;
        out.push_back(p);
        std::error_code ec;
        if (fs::path r = fs::canonical(p, ec); !ec && r != p) out.push_back(r);
    }
    return out;
}

// The carried folder of the data folder at `outer` that holds `inner` (both resolved), if any.
std::optional<fs::path> carried_holding(const fs::path& inner, const fs::path& outer) {
    for (const fs::path& c : carried_places(outer))
        if (paths::lies_within(inner, c)) return c;
    return std::nullopt;
}

// Whether removing `target` (resolved) would take something of the data folder in use at
// `in_use`: that folder itself or one that holds it, or anything in one of its carried folders.
bool reaches_in_use(const fs::path& target, const fs::path& in_use) {
    return paths::lies_within(in_use, target) || carried_holding(target, in_use).has_value();
}

// Why moving the data folder at `old_place` to `new_place` (both resolved) would carry a folder
// into itself or the data in use into the new folder's own, or "" when it would not.
std::string nesting_refusal(const fs::path& old_dir, const fs::path& new_dir, const fs::path& old_place,
                            const fs::path& new_place) {
    if (auto c = carried_holding(new_place, old_place))
        return fmt::format(
            "Нельзя перенести данные в {}: эта папка лежит внутри {}, а её перенос скопировал бы папку саму "
            "в "
            "себя. Выберите папку вне {}.",
            path_text(new_dir), path_text(*c), path_text(*c));
    if (auto c = carried_holding(old_place, new_place))
        return fmt::format(
            "Нельзя перенести данные в {}: нынешняя папка данных {} лежит внутри {}, куда перенос положил бы "
            "её же данные. Выберите другую папку.",
            path_text(new_dir), path_text(old_dir), path_text(*c));
    return {};
}

struct MoveFiles {
    fs::path journal, lock;
};

Result<MoveFiles> move_files() {
    fs::path dir = CV_TRY(data_dir_override_file()).parent_path();
    return MoveFiles{dir / "data_dir_move.journal", dir / "data_dir_move.lock"};
}

Status write_journal(const fs::path& file, const MoveJournal& j) {
    std::string bytes;
    auto field = [&bytes](std::string_view f) {
        bytes.append(f);
        bytes.push_back('\0');
    };
    field(kJournalTag);
    field(j.from.native());
    field(j.to.native());
    for (const auto& f : j.folders) {
        field(f.name);
        field(fmt::format("{}:{}", f.id.dev, f.id.ino));
    }
    files::WriteOptions opts{.fsync = true, .mode = 0600, .make_folders = true};
    if (auto w = files::write_atomic(file, bytes, opts); !w)
        return fail(fmt::format("не удалось записать журнал переноса {}: {}", path_text(file), w.error()));
    return {};
}

// A journal that cannot be trusted or read is put aside like any state file; the folders stay as
// they are.
void put_journal_aside(const fs::path& file, const std::string& why) {
    (void)files::move_aside_bad(file);
    say(fmt::format("[storage] журнал переноса {}: {} — отложен в .bad, папки не трогаем", path_text(file),
                    why));
}

std::optional<Identity> parse_identity(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<uint64_t> {
        if (t.empty() || t.size() > 20 ||
            !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        uint64_t v = 0;
        for (char c : t) {
            if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return v;
    };
    auto dev = number(text.substr(0, colon)), ino = number(text.substr(colon + 1));
    if (!dev || !ino) return std::nullopt;
    return Identity{static_cast<dev_t>(*dev), static_cast<ino_t>(*ino)};
}

std::optional<MoveJournal> parse_journal(std::string_view rest) {
    std::vector<std::string> fields;
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;
        fields.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    if (fields.size() < 3 || fields.size() % 2 == 0 || fields[0] != kJournalTag) return std::nullopt;
    MoveJournal j{fields[1], fields[2], {}};
    if (!j.from.is_absolute() || !j.to.is_absolute()) return std::nullopt;
    for (size_t i = 3; i < fields.size(); i += 2) {
        bool carried = std::find(std::begin(kCarried), std::end(kCarried), fields[i]) != std::end(kCarried);
        auto id = parse_identity(fields[i + 1]);
        if (!carried || !id) return std::nullopt;
        j.folders.push_back({fields[i], *id});
    }
    return j;
}

// The journal, trusted only as this user's own regular file, not a link, in a folder no one else
// may write: anyone else could name any folder in it for the launcher to remove.
std::optional<MoveJournal> read_journal(const fs::path& file) {
    auto folder = files::HeldFile::open(file.parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder) return std::nullopt;
    std::string name = file.filename().native();
    auto in =
        files::HeldFile::open_at(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!in) {
        if (in.error() == ENOENT) return std::nullopt;
        put_journal_aside(file, in.error() == ELOOP ? std::string("символическая ссылка")
                                                    : "не прочитан: " + os_error_text(in.error()));
        return std::nullopt;
    }
    struct stat st {};
    std::string why;
    if (::fstat(in->fd(), &st) != 0)
        why = "не прочитан: " + os_error_text(errno);
    else if (!S_ISREG(st.st_mode))
        why = "не обычный файл";
    else if (st.st_uid != ::geteuid())
        why = fmt::format("принадлежит другому пользователю (uid {})", st.st_uid);
    else
        why = paths::why_not_own_folder(folder->fd());
    if (!why.empty()) {
        put_journal_aside(file, why);
        return std::nullopt;
    }
    auto bytes = files::read_all(in->fd(), kJournalMaxBytes);
    if (!bytes) {
        put_journal_aside(file, "не прочитан: " + os_error_text(bytes.error()));
        return std::nullopt;
    }
    auto j = bytes->size() > kJournalMaxBytes ? std::nullopt : parse_journal(*bytes);
    if (!j) put_journal_aside(file, "повреждён");
    return j;
}

void drop_journal(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        say(fmt::format("[storage] журнал переноса {} не удалён: {}", path_text(file), os_error_text(errno)));
        return;
    }
    files::fsync_dir(file.parent_path());
}

std::string staging_name(const std::string& name) {
    return staging_path(name).native();
}

// Before the override names the new folder (the old one is in use): the copies go, the renamed
// folders come back.
void roll_back(const MoveJournal& j, const Side* old_side, const Side& new_side) {
    for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) {
        fs::path from = j.from / it->name, to = j.to / it->name;
        const std::string staging = staging_name(it->name);
        if (auto st = entry_at(new_side.dir.fd(), staging); st && S_ISDIR(st->st_mode)) {
            if (old_side && reaches_in_use(new_side.place / staging, old_side->place))
                say(fmt::format("[storage] {} задевает папку данных в работе — не трогаем",
                                path_text(j.to / staging)));
            else if (auto r = paths::remove_tree_at(new_side.dir.fd(), staging.c_str(), j.to / staging); !r)
                say(fmt::format("[storage] неоконченная копия не удалена: {}",
                                os_fail(r.error().at, r.error().error).error()));
        }
        auto now = entry_at(new_side.dir.fd(), it->name);
        if (!now) continue;
        // Only a rename puts the folder under its own name before the override is written.
        if (identity_of(*now) != it->id) {
            say(fmt::format("[storage] {} — не та папка, что переносилась, — оставляем как есть",
                            path_text(to)));
        } else if (!old_side) {
            say(fmt::format("[storage] {} не вернулся: нет папки {}", path_text(to), path_text(j.from)));
        } else if (entry_at(old_side->dir.fd(), it->name)) {
            say(fmt::format("[config] {} и {} есть оба — оставляем оба каталога как есть", path_text(from),
                            path_text(to)));
        } else if (::renameat(new_side.dir.fd(), it->name.c_str(), old_side->dir.fd(), it->name.c_str()) !=
                   0) {
            say(fmt::format("[storage] {} не вернулся в {}: {}", path_text(to), path_text(from),
                            os_error_text(errno)));
        } else {
            say(fmt::format("[storage] возвращено {} -> {}", path_text(to), path_text(from)));
        }
    }
    if (old_side) ::fsync(old_side->dir.fd());
    ::fsync(new_side.dir.fd());
}

// Once the override names the new folder (now in use): the copies take their names, the sources
// go. Answers whether every carried folder is in place in the new folder.
bool roll_forward(const MoveJournal& j, const Side* old_side, const Side& new_side,
                  const std::vector<bool>* skipped) {
    bool complete = true;
    const int nd = new_side.dir.fd();
    for (size_t i = 0; i < j.folders.size(); ++i) {
        const CarriedFolder& f = j.folders[i];
        fs::path from = j.from / f.name, to = j.to / f.name;
        auto now = entry_at(nd, f.name);
        if (!now) {
            const std::string staging = staging_name(f.name);
            if (auto st = entry_at(nd, staging); st && S_ISDIR(st->st_mode)) {
                if (::renameat(nd, staging.c_str(), nd, f.name.c_str()) != 0) {
                    say(fmt::format("[storage] финальный rename staging не удался: {}",
                                    os_error_text(errno)));
                    complete = false;
                    continue;
                }
                ::fsync(nd);
                say(fmt::format("[storage] скопировано {} -> {}", path_text(from), path_text(to)));
                now = entry_at(nd, f.name);
            }
        }
        if (!now || !old_side) continue;  // gone from both sides before this start: nothing to do
        auto was = entry_at(old_side->dir.fd(), f.name);
        if (!was) continue;
        struct stat there {};
        bool same =
            identity_of(*was) == identity_of(*now) ||
            (::fstatat(nd, f.name.c_str(), &there, 0) == 0 && identity_of(*was) == identity_of(there));
        if (identity_of(*was) != f.id) {
            say(fmt::format("[storage] {} — не та папка, что переносилась, — не трогаем", path_text(from)));
        } else if (same) {
            say(fmt::format("[storage] {} — та же папка, что {}, — не трогаем", path_text(from),
                            path_text(to)));
        } else if (S_ISLNK(was->st_mode)) {
            // The player's link, carried through: only the link itself goes, never what it leads to.
            if (::unlinkat(old_side->dir.fd(), f.name.c_str(), 0) != 0)
                say(fmt::format("[storage] старый каталог {} не удалён: {}", path_text(from),
                                os_error_text(errno)));
        } else if (reaches_in_use(old_side->place / f.name, new_side.place)) {
            say(fmt::format("[storage] {} задевает папку данных в работе — не трогаем", path_text(from)));
        } else if (skipped ? (*skipped)[i] : holds_uncopyable(old_side->place / f.name)) {
            say(fmt::format(
                "[storage] старый каталог {} оставлен: в нём есть файлы, которые нельзя скопировать",
                path_text(from)));
        } else if (auto r = paths::remove_tree_at(old_side->dir.fd(), f.name.c_str(), from); !r) {
            say(fmt::format("[storage] старый каталог {} не удалён: {}", path_text(from),
                            os_fail(r.error().at, r.error().error).error()));
        }
    }
    if (old_side) ::fsync(old_side->dir.fd());
    return complete;
}

// Settles the journal found under the held lock. Answers whether it is gone.
bool settle_journal(const fs::path& file) {
    if (!exists_here(file)) return true;
    auto j = read_journal(file);
    if (!j) return !exists_here(file);
    auto current = resolve_data_dir();
    auto in_use = current ? open_side(*current) : std::nullopt;
    auto old_side = open_side(j->from), new_side = open_side(j->to);
    const std::string move = fmt::format("{} -> {}", path_text(j->from), path_text(j->to));
    if (old_side && new_side &&
        (old_side->id == new_side->id ||
         !nesting_refusal(j->from, j->to, old_side->place, new_side->place).empty())) {
        put_journal_aside(
            file, fmt::format("перенос {} — старая и новая папки совпадают или вложены одна в другую", move));
        return !exists_here(file);
    }
    const Side* old_ptr = old_side ? &*old_side : nullptr;
    if (in_use && new_side && in_use->id == new_side->id) {
        say(fmt::format("[storage] завершаем прерванный перенос {}", move));
        if (!roll_forward(*j, old_ptr, *new_side, nullptr)) return false;
    } else if (in_use && old_side && in_use->id == old_side->id) {
        say(fmt::format("[storage] отменяем прерванный перенос {}", move));
        if (new_side) roll_back(*j, old_ptr, *new_side);
    } else {
        say(fmt::format(
            "[storage] прерванный перенос {}: ни одна из папок не используется — папки не трогаем", move));
    }
    drop_journal(file);
    return true;
}

}  // namespace

void finish_interrupted_move() {
    auto mf = move_files();
    if (!mf || !exists_here(mf->journal)) return;
    auto lock = files::FileLock::try_acquire(mf->lock);
    if (!lock) {
        say(fmt::format("[storage] прерванный перенос не завершён: {}", lock.error()));
        return;
    }
    if (!*lock) return;  // another process is moving the data right now
    settle_journal(mf->journal);
}

Status move_data_to(const fs::path& old_dir, const fs::path& new_dir, const std::function<Status()>& commit) {
    // Before anything is made or copied: a folder carried into itself fills the disk.
    if (auto why = nesting_refusal(old_dir, new_dir, resolved_place(old_dir), resolved_place(new_dir));
        !why.empty())
        return fail(why);
    std::error_code ec;
    if (auto made = files::make_dirs(new_dir); !made)
        return fail(
            fmt::format("не удалось создать {}: {}", path_text(new_dir), os_error_text(made.error())));
    MoveFiles mf = CV_TRY(move_files());
    (void)files::make_dirs(mf.lock.parent_path());  // a missing folder shows in the lock
    auto lock = files::FileLock::try_acquire(mf.lock);
    if (!lock)
        return fail(fmt::format("не удалось взять блокировку {}: {}", path_text(mf.lock), lock.error()));
    if (!*lock) return fail(std::string(kDataDirMovingText));
    if (!settle_journal(mf.journal))
        return fail(fmt::format("прошлый перенос папки данных не завершён — см. {}", path_text(mf.journal)));

    auto new_side = open_side(new_dir);
    if (!new_side) return fail(fmt::format("не удалось открыть {}", path_text(new_dir)));
    auto old_side = open_side(old_dir);
    MoveJournal j{old_dir, new_dir, {}};
    for (auto name : kCarried) {
        const std::string n(name);
        struct stat st {};
        if (!old_side || ::fstatat(old_side->dir.fd(), n.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
            continue;
        auto entry = entry_at(old_side->dir.fd(), n);
        if (!entry) continue;
        if (entry_at(new_side->dir.fd(), n)) {
            say(fmt::format("[config] {} уже есть в новой папке — оставляем оба каталога как есть",
                            path_text(new_dir / name)));
            continue;
        }
        j.folders.push_back({n, identity_of(*entry)});
    }
    if (!j.folders.empty()) CV_TRY_VOID(write_journal(mf.journal, j));
    const Side* old_ptr = old_side ? &*old_side : nullptr;
    std::vector<bool> skipped;
    for (const auto& f : j.folders) {
        auto c = carry_folder(old_dir / f.name, new_dir / f.name);
        if (!c) {
            roll_back(j, old_ptr, *new_side);
            drop_journal(mf.journal);
            return fail(fmt::format("не удалось перенести {} — данные остались на прежнем месте",
                                    path_text(old_dir / f.name)));
        }
        skipped.push_back(c->skipped);
    }
    files::fsync_dir(new_dir);
    files::fsync_dir(old_dir);
    if (auto c = commit(); !c) {
        roll_back(j, old_ptr, *new_side);
        drop_journal(mf.journal);
        return c;
    }
    // Past this point the new folder is in use: an interruption is finished by the next start.
    if (roll_forward(j, old_ptr, *new_side, &skipped)) drop_journal(mf.journal);
    return {};
}

}  // namespace corvesta
