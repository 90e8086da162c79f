#include "commands/install/applied_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands/install/download_worker.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // Runs of characters that need no escape go in whole.
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

}  // namespace

std::string applied_manifest_text(const AppliedFiles& files) {
    std::string out = "{\n  \"version\": 1,\n  \"files\": {";
    size_t size = out.size() + 8;
    for (const auto& [k, v] : files) size += k.size() + v.size() + 12;
    out.reserve(size);
    if (files.empty()) {
        out += "}";
    } else {
        bool first = true;
        for (const auto& [k, v] : files) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out, k);
            out += ": ";
            append_json_string(out, v);
        }
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

namespace {

// A string of the written form: no escapes, no control characters.
bool plain_string(std::string_view& t, std::string_view& out) {
    if (t.empty() || t[0] != '"') return false;
    size_t end = 1;
    for (; end < t.size() && t[end] != '"'; ++end)
        if (static_cast<unsigned char>(t[end]) < 0x20 || t[end] == '\\') return false;
    if (end == t.size()) return false;
    out = t.substr(1, end - 1);
    t.remove_prefix(end + 1);
    return true;
}

// The record exactly as this launcher writes it, read in one pass: a game folder's record lists
// thousands of files and is read twice per launch. Any other text (escapes, another layout, keys
// out of order or repeated) is left to the general reader, which reads the written form alike.
std::optional<AppliedManifest> read_written_form(std::string_view t) {
    constexpr std::string_view kHead = "{\n  \"version\": 1,\n  \"files\": {";
    if (!t.starts_with(kHead) || !text::is_valid_utf8(t)) return std::nullopt;
    t.remove_prefix(kHead.size());
    AppliedManifest m;
    m.version = 1;
    if (t == "}\n}") return m;
    for (bool first = true;; first = false) {
        if (!first && t == "\n  }\n}") return m;
        std::string_view sep = first ? "\n    " : ",\n    ";
        if (!t.starts_with(sep)) return std::nullopt;
        t.remove_prefix(sep.size());
        std::string_view key, value;
        if (!plain_string(t, key) || !t.starts_with(": ")) return std::nullopt;
        t.remove_prefix(2);
        if (!plain_string(t, value)) return std::nullopt;
        if (!m.files.empty() && !(std::string_view(m.files.rbegin()->first) < key)) return std::nullopt;
        m.files.emplace_hint(m.files.end(), key, value);
    }
}

}  // namespace

Result<AppliedManifest> parse_applied_manifest(std::string_view text) {
    if (auto m = read_written_form(text)) return std::move(*m);
    return jsonx::read_record_text(text, [](const jsonx::Node& n) -> jsonx::RR<AppliedManifest> {
        AppliedManifest m;
        jsonx::Record r("struct AppliedManifest", {.array_at_least = 0});
        r.opt("version", m.version).opt("files", m.files);
        CV_TRY_VOID(r.read(n));
        return m;
    });
}

LaunchExpected<AppliedManifest> read_applied_manifest_at(const fs::path& path) {
    auto bytes = files::read_state_file(path);
    if (!bytes) {
        if (bytes.error().os_error == ENOENT) return AppliedManifest{};
        return launch_fail(
            LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), bytes.error().text)));
    }
    auto m = parse_applied_manifest(*bytes);
    if (!m)
        return launch_fail(
            LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), m.error())));
    return std::move(*m);
}

LaunchExpected<AppliedManifest> read_applied_manifest(const GameFolder& folder) {
    return read_applied_manifest_at(folder.record_path());
}

LaunchStatus write_applied_manifest_at(AppState& st, const fs::path& path, const AppliedFiles& files) {
    std::string text = applied_manifest_text(files);
    // A record that did not change is already on disk: no second copy, no flush.
    if (auto old = files::read_file(path); old && *old == text) return {};
    fs::path tmp = path;
    tmp.replace_extension(fmt::format("json.{}.{}.tmp", ::getpid(), next_temp_name(st)));
    auto failed = [&](std::string_view err) -> LaunchStatus {
        return launch_fail(LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), err)));
    };
    {
        auto fd = files::HeldFile::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        // Nothing of ours to remove when the name was taken.
        if (!fd) return failed(os_error_text(fd.error()));
        auto written = files::write_all(fd->fd(), text);
        // The flush stays, though right after a download it may wait for the fetched blobs to
        // reach the disk: the record is more than a cache. Without one the next placement adopts
        // files by size alone and the pruning removes the files under config/ that the build does
        // not list, the game's and the player's own settings among them. Renamed unflushed, it
        // can be empty or torn after a power loss wherever the file system does not order the
        // data before the rename, and a record read as absent then would cost those files. A
        // crash before the rename leaves the old record, which the next run handles as it does
        // a placement cut short.
        if (written)
            if (auto synced = files::sync(fd->fd()); !synced) written = fail(os_error_text(synced.error()));
        if (written) written = fd->close();
        if (!written) {
            ::unlink(tmp.c_str());
            return failed(written.error());
        }
    }
    if (auto r = files::rename_entry(tmp, path); !r) {
        ::unlink(tmp.c_str());
        return failed(os_error_text(r.error()));
    }
    fs::path folder = path.parent_path();
    auto dir =
        files::HeldFile::open(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return failed(os_error_text(dir.error()));
    if (auto synced = files::sync(dir->fd()); !synced) return failed(os_error_text(synced.error()));
    return {};
}

LaunchStatus write_applied_manifest(AppState& st, const GameFolder& folder, const AppliedFiles& files) {
    return write_applied_manifest_at(st, folder.record_path(), files);
}

}  // namespace corvesta::install
