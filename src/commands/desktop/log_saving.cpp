// Launch-screen helpers of the shell: save_log; task runtime.
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "commands/game/crash_watch.hpp"
#include "commands/session/state_records.hpp"
#include "core/command_table.hpp"
#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace corvesta::desktop {

namespace {

// Writes the text to logs/launcher_<%Y%m%d-%H%M%S>.log in the data directory; a second save in
// the same second gets "-2", "-3"… instead of replacing the first. Answers the file's path.
Result<fs::path> write_saved_log(const fs::path& data_dir, std::string_view content) {
    fs::path logs = CV_TRY(private_logs_dir(data_dir));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (int n = 1;; ++n) {
        fs::path file = logs / (n == 1 ? fmt::format("launcher_{}.log", stamp)
                                       : fmt::format("launcher_{}-{}.log", stamp, n));
        // Exclusive creation: an earlier save of the same second is never overwritten.
        auto fd = files::HeldFile::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!fd && fd.error() == EEXIST && n < 1000) continue;
        if (!fd) return fail(fmt::format("write {}: {}", path_text(file), os_error_text(fd.error())));
        // The game's output may hold what only the player may read.
        Status written = files::restrict_mode(fd->fd(), 0600);
        if (written) written = files::write_all(fd->fd(), content);
        if (written) written = fd->close();
        if (!written) return fail(fmt::format("write {}: {}", path_text(file), written.error()));
        return file;
    }
}

Result<json> save_log(const Args& a, CommandContext& ctx) {
    // The screen's lines are masked as they come; a line the interface kept from elsewhere is
    // masked here of everything the process handed to its games too.
    std::string content =
        game::mask_tokens(CV_TRY(a.text("content")),
                          game::mask_values(ctx.state.get<session::HandedSecretsRecord>().list->values()));
    fs::path dir = CV_TRY(resolve_data_dir());
    auto done = runtime::spawn_blocking(
        [dir, content = std::move(content)] { return write_saved_log(dir, content); });
    fs::path file = CV_TRY(done.get());
    return path_text(file);
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(log_saving) {
    using namespace corvesta::desktop;
    t.add("save_log", CommandMode::Task, save_log);
}
