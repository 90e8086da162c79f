#include "commands/session/store.hpp"

#include <sys/stat.h>
#include <cerrno>

#include <fmt/format.h>

#include "core/config_dir.hpp"
#include "core/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"

namespace corvesta::session {

namespace {

// "config/session.bin" under the default data directory (never the override).
Result<fs::path> session_file_path() {
    return CV_TRY(default_data_dir()) / "config" / "session.bin";
}

// The secret lives only in the config folder the launcher trusts for all its files, never behind
// a link someone else may have planted there. A "config" that is a file fails a read or removal
// as the system says (ENOTDIR).
Status check_session_folder() {
    CV_TRY(checked_config_dir(false));
    return {};
}

}  // namespace

Result<json> session_save(const Args& a, CommandContext&) {
    std::string data = CV_TRY(a.text("data"));
    fs::path file = CV_TRY(session_file_path());
    // What the load would refuse is not saved: the player would be signed out at the next start.
    if (data.size() > files::kStateFileMaxBytes)
        return fail(fmt::format("write {}: сессия больше {} байт — такой файл не загрузится, не сохраняем",
                                path_text(file), files::kStateFileMaxBytes));
    if (auto dir = checked_config_dir(true); !dir)
        return fail(fmt::format("mkdir {}: {}", path_text(file.parent_path()), dir.error()));
    // A 0600 temporary file renamed over the old one: never readable by others. The player's own
    // link in the file's place stays and the file it leads to is replaced; any other link is
    // replaced by the file, never written through.
    fs::path place = paths::own_file_place(file).value_or(file);
    if (auto w = files::write_atomic(place, data, {.fsync = false, .mode = 0600}); !w)
        return fail(fmt::format("write {}: {}", path_text(file), w.error()));
    ::chmod(place.c_str(), 0600);
    return nullptr;
}

Result<json> session_load(const Args&, CommandContext&) {
    fs::path file = CV_TRY(session_file_path());
    auto refused = [&](const std::string& why) {
        return fail(fmt::format("read {}: {}", path_text(file), why));
    };
    if (auto c = check_session_folder(); !c) return refused(c.error());
    auto text = paths::read_state_file(file);
    if (!text) {
        if (text.error().os_error == ENOENT) return nullptr;
        // A folder in the file's place answers what reading a folder answers.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return refused(os_error_text(EISDIR));
        return refused(text.error().text);
    }
    return lossy_utf8(*text);
}

namespace {

Result<json> session_clear(const Args&, CommandContext&) {
    fs::path file = CV_TRY(session_file_path());
    if (auto c = check_session_folder(); !c)
        return fail(fmt::format("remove {}: {}", path_text(file), c.error()));
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("remove {}: {}", path_text(file), os_error_text(errno)));
    return nullptr;
}

}  // namespace

}  // namespace corvesta::session

CV_COMMAND_FAMILY(session_store) {
    using namespace corvesta::session;
    t.add("session_save", CommandMode::Sync, session::session_save);
    t.add("session_load", CommandMode::Sync, session::session_load);
    t.add("session_clear", CommandMode::Sync, session::session_clear);
}
