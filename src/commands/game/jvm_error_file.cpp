#include "commands/game/jvm_error_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;

namespace {

// An error file is some hundred KiB; far more is no error file of the JVM's.
constexpr size_t kErrorFileMaxBytes = 64u << 20;

std::string error_file_name(uint32_t pid) {
    return fmt::format("hs_err_pid{}.log", pid);
}

// The pid of an error file's name, "hs_err_pid<digits>.log".
std::optional<uint32_t> error_file_pid(std::string_view name) {
    constexpr std::string_view kHead = "hs_err_pid", kTail = ".log";
    if (!name.starts_with(kHead) || !name.ends_with(kTail)) return std::nullopt;
    std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid == 0)
        return std::nullopt;
    return pid;
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

Status write_private(const fs::path& p, std::string_view bytes) {
    return files::write_atomic(p, bytes, files::WriteOptions{.mode = 0600, .exact_mode = true});
}

void log_unmasked(const fs::path& p, std::string_view why) {
    log_both(fmt::format("[game] файл ошибки JVM {} не замаскирован: {}", path_text(p), why));
}

// The private folder when it is the launcher's own: a real folder of the game folder (a link in
// its place is refused), this user's, that only this user can enter. `prepare` makes a missing
// one and closes an open one of this user's to others; else one open to others fails.
Result<files::HeldFile> own_error_folder(const fs::path& game_dir, bool prepare) {
    const fs::path shown = game_dir / kJvmErrorFolder;
    auto opened =
        paths::open_dir_beneath(game_dir, paths::Parts{std::string(kJvmErrorFolder)}, {.create = prepare});
    if (!opened) return fail(paths::walk_failure_text(opened.error(), prepare));
    files::HeldFile dir = std::move(*opened);
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0)
        return fail(fmt::format("{}: {}", path_text(shown), os_error_text(errno)));
    if (st.st_uid != ::geteuid())
        return fail(
            fmt::format("папка {} принадлежит другому пользователю (uid {})", path_text(shown), st.st_uid));
    if (!prepare) {
        if (st.st_mode & 077)
            return fail(
                fmt::format("папка {} открыта другим (права {:04o})", path_text(shown), st.st_mode & 07777));
    } else if (auto closed = files::restrict_mode(dir.fd(), 0700); !closed) {
        return fail(fmt::format("chmod 0700 {}: {}", path_text(shown), closed.error()));
    }
    return dir;
}

}  // namespace

std::string jvm_error_file_option(const fs::path& game_dir) {
    std::string folder;
    for (char c : path_text(game_dir / kJvmErrorFolder)) {
        folder += c;
        if (c == '%') folder += '%';
    }
    return fmt::format("-XX:ErrorFile={}/hs_err_pid%p.log", folder);
}

Status prepare_jvm_error_folder(const fs::path& game_dir) {
    CV_TRY(own_error_folder(game_dir, true));
    place_ended_jvm_error_files(game_dir);
    return {};
}

size_t place_ended_jvm_error_files(const fs::path& game_dir) {
    std::vector<uint32_t> left;
    std::error_code ec;
    for (fs::directory_iterator it(game_dir / kJvmErrorFolder, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = error_file_pid(it->path().filename().string());
        // A JVM that still runs may crash yet; its file is placed when it has ended.
        if (pid && ::kill(pid_t(*pid), 0) != 0 && errno == ESRCH) left.push_back(*pid);
    }
    for (uint32_t pid : left) place_masked_jvm_error_file(game_dir, pid, {}, {});
    size_t placed = left.size();
    // A JVM without the private folder wrote into the game folder; nobody masked it if its
    // launcher had ended. One already masked is left as it is.
    for (fs::directory_iterator it(game_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = error_file_pid(it->path().filename().string());
        if (!pid || ::kill(pid_t(*pid), 0) == 0 || errno != ESRCH) continue;
        auto text = paths::read_state_file(it->path(), kErrorFileMaxBytes);
        if (!text) continue;
        std::string masked = mask_tokens(*text);
        if (masked == *text) continue;
        if (auto written = write_private(it->path(), masked); !written)
            log_unmasked(it->path(), written.error());
        else
            ++placed;
    }
    return placed;
}

void place_ended_jvm_error_files_at_start(const fs::path& data_dir) {
    size_t placed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "instances", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) placed += place_ended_jvm_error_files(it->path() / ".minecraft");
    }
    if (placed > 0)
        log_both(fmt::format(
            "[game] файлы ошибки JVM игр, переживших прошлый запуск лаунчера, замаскированы: {}", placed));
}

std::optional<fs::path> place_masked_jvm_error_file(const fs::path& game_dir, uint32_t pid,
                                                    const LaunchSecrets& secrets,
                                                    const CrashFileSnapshot& before) {
    const std::string name = error_file_name(pid);
    const fs::path raw = game_dir / kJvmErrorFolder / name;
    const fs::path target = game_dir / name;
    const bool older_target = before.contains(name);

    // A file in a folder that is not the launcher's own was not written there by this run's JVM.
    std::expected<std::string, files::StateReadError> text = std::unexpected(files::state_read_error(ENOENT));
    if (own_error_folder(game_dir, false)) text = paths::read_state_file(raw, kErrorFileMaxBytes);
    if (text) {
        std::string masked = mask_tokens(*text, secrets);
        if (!older_target && !entry_exists(target)) {
            if (auto placed = write_private(target, masked); placed) {
                ::unlink(raw.c_str());
                return target;
            } else {
                log_unmasked(target, placed.error());
            }
        }
        // Not placed: the copy left in the private folder holds no secret either.
        if (auto kept = write_private(raw, masked); !kept) log_unmasked(raw, kept.error());
        return std::nullopt;
    } else if (text.error().os_error != ENOENT) {
        log_unmasked(raw, text.error().text);
    }

    // The JVM could not use the private folder and wrote into its working folder.
    if (older_target) return std::nullopt;
    text = paths::read_state_file(target, kErrorFileMaxBytes);
    if (!text) {
        if (text.error().os_error != ENOENT) log_unmasked(target, text.error().text);
        return std::nullopt;
    }
    if (auto masked = write_private(target, mask_tokens(*text, secrets)); !masked) {
        log_unmasked(target, masked.error());
        return std::nullopt;
    }
    return target;
}

}  // namespace corvesta::game
