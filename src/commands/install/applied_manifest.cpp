#include "commands/install/applied_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands/install/build_files.hpp"
#include "commands/install/download_worker.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"

namespace corvesta::install {

LaunchExpected<fs::path> applied_manifest_path(AppState& st, std::string_view slug) {
    auto game = instance_game_dir(st, slug);
    if (!game) return std::unexpected(game.error());
    return game->parent_path() / kAppliedManifestName;
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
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
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace

std::string applied_manifest_text(const AppliedFiles& files) {
    std::string out = "{\n  \"version\": 1,\n  \"files\": {";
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

Result<AppliedManifest> parse_applied_manifest(std::string_view text) {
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

LaunchExpected<AppliedManifest> read_applied_manifest(AppState& st, std::string_view slug) {
    auto path = applied_manifest_path(st, slug);
    if (!path) return std::unexpected(path.error());
    return read_applied_manifest_at(*path);
}

LaunchStatus write_applied_manifest_at(AppState& st, const fs::path& path, const AppliedFiles& files) {
    std::string text = applied_manifest_text(files);
    // A record that did not change is already on disk: no second copy, no flush.
    if (auto old = files::read_file(path); old && *old == text) return {};
    fs::path tmp = path;
    tmp.replace_extension(fmt::format("json.{}.{}.tmp", ::getpid(), next_temp_name(st)));
    auto failed = [&](int err, bool renamed) -> LaunchStatus {
        if (!renamed) ::unlink(tmp.c_str());
        return launch_fail(
            LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), os_error_text(err))));
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int err = errno;
        // Nothing of ours to remove when the name was taken.
        return launch_fail(
            LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), os_error_text(err))));
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failed(err, false);
        }
        off += static_cast<size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return failed(err, false);
    }
    if (::close(fd) != 0) return failed(errno, false);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno, false);
    fs::path folder = path.parent_path();
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return failed(errno, true);
    while (::fsync(dfd) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(dfd);
        return failed(err, true);
    }
    ::close(dfd);
    return {};
}

LaunchStatus write_applied_manifest(AppState& st, std::string_view slug, const AppliedFiles& files) {
    auto path = applied_manifest_path(st, slug);
    if (!path) return std::unexpected(path.error());
    return write_applied_manifest_at(st, *path, files);
}

}  // namespace corvesta::install
