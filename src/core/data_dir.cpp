#include "core/data_dir.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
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
    auto text = files::read_state_file(file);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    auto t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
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
    if (is_dir(*t)) return fs::path(*t);
    eprintln(fmt::format(
        "[storage] data_dir_override указывает на несуществующую папку {} — используем default", *t));
    return std::nullopt;
}

Result<fs::path> resolve_data_dir() {
    if (auto file = data_dir_override_file()) {
        if (auto t = read_override_text(*file)) {
            if (is_dir(*t)) return fs::path(*t);
            eprintln(fmt::format(
                "[config] data_dir_override указывает на несуществующую папку {} — fallback на default", *t));
        }
    }
    return default_data_dir();
}

Result<fs::path> current_data_dir(AppState& st) {
    if (auto o = data_dir_override(st)) return *o;
    return default_data_dir();
}

Result<fs::path> data_subdir(AppState& st, const fs::path& rel, bool create) {
    return files::real_dir_beneath(CV_TRY(current_data_dir(st)), rel, create, files::Links::Own);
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

bool is_same_dir(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    auto ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    return a.lexically_normal() == b.lexically_normal() ||
           (a.lexically_normal() / "").lexically_normal() == (b.lexically_normal() / "").lexically_normal();
}

namespace {

// Copies regular files, folders and symbolic links (as links). `skipped` is set when anything
// else (sockets, devices, pipes) was left behind.
Status copy_dir_recursive(const fs::path& src, const fs::path& dst, bool* skipped) {
    std::error_code ec;
    files::make_dirs(dst, ec);
    if (ec) return fail(os_error_text(ec));
    fs::directory_iterator it(src, ec), end;
    if (ec) return fail(os_error_text(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(os_error_text(ec));
        const auto& entry = *it;
        auto st = entry.symlink_status(ec);
        if (ec) return fail(os_error_text(ec));
        auto target = dst / entry.path().filename();
        if (fs::is_regular_file(st)) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(os_error_text(ec));
        } else if (fs::is_directory(st)) {
            CV_TRY_VOID(copy_dir_recursive(entry.path(), target, skipped));
        } else if (fs::is_symlink(st)) {
            // Links are carried as links, never followed.
            auto to = fs::read_symlink(entry.path(), ec);
            if (ec) return fail(os_error_text(ec));
            fs::create_symlink(to, target, ec);
            if (ec) return fail(os_error_text(ec));
        } else if (skipped) {
            *skipped = true;
        }
    }
    return {};
}

}  // namespace

fs::path staging_path(const fs::path& dst) {
    fs::path t = dst;
    t.replace_extension("migrating");
    return t;
}

namespace {
void say(const std::string& line) {
    eprintln(line);
}
}  // namespace

bool migrate_data_dir(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (!fs::is_directory(src, ec)) return false;
    if (fs::exists(fs::symlink_status(dst, ec))) return false;
    files::make_dirs(dst.parent_path(), ec);
    auto moved = files::rename_entry(src, dst);
    if (moved) {
        say(fmt::format("[storage] перенесено {} -> {}", path_text(src), path_text(dst)));
        return true;
    }
    say(fmt::format("[storage] rename {} -> {} не удался ({}) — копируем", path_text(src), path_text(dst),
                    os_error_text(moved.error())));
    fs::path staging = staging_path(dst);
    fs::remove_all(staging, ec);
    bool skipped = false;
    if (auto st = copy_dir_recursive(src, staging, &skipped); !st) {
        say(fmt::format("[storage] копирование не удалось: {} — старые данные оставлены на месте",
                        st.error()));
        fs::remove_all(staging, ec);
        return false;
    }
    if (auto placed = files::rename_entry(staging, dst); !placed) {
        say(fmt::format("[storage] финальный rename staging не удался: {}", os_error_text(placed.error())));
        fs::remove_all(staging, ec);
        return false;
    }
    if (skipped) {
        // Something could not be carried (a socket or device); the source keeps it.
        say(fmt::format("[storage] старый каталог {} оставлен: в нём есть файлы, которые нельзя скопировать",
                        path_text(src)));
    } else if (fs::remove_all(src, ec); ec) {
        say(fmt::format("[storage] старый каталог {} не удалён: {}", path_text(src), os_error_text(ec)));
    }
    say(fmt::format("[storage] скопировано {} -> {}", path_text(src), path_text(dst)));
    return true;
}

Status move_data_to(const fs::path& old_dir, const fs::path& new_dir) {
    static constexpr std::string_view kFolders[] = {"updates", "logs", "runtime", "cache", "instances"};
    std::error_code ec;
    files::make_dirs(new_dir, ec);
    if (ec) return fail(fmt::format("не удалось создать {}: {}", path_text(new_dir), os_error_text(ec)));
    std::vector<std::string_view> carried;
    for (auto name : kFolders) {
        fs::path from = old_dir / name, to = new_dir / name;
        if (!fs::is_directory(from, ec)) continue;
        if (fs::exists(fs::symlink_status(to, ec))) {
            say(fmt::format("[config] {} уже есть в новой папке — оставляем оба каталога как есть",
                            path_text(to)));
            continue;
        }
        migrate_data_dir(from, to);
        if (!fs::exists(fs::symlink_status(to, ec))) {
            // Put back what was already carried, so the old directory stays whole.
            for (auto back : carried) migrate_data_dir(new_dir / back, old_dir / back);
            return fail(
                fmt::format("не удалось перенести {} — данные остались на прежнем месте", path_text(from)));
        }
        carried.push_back(name);
    }
    return {};
}

}  // namespace corvesta
