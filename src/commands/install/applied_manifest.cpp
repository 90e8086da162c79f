#include "commands/install/applied_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands/install/download_worker.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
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

namespace {

// A record lists thousands of files: its text is read, compared and written in pieces of about
// this size, never held whole, so no pass over it touches that many fresh pages.
constexpr size_t kPiece = 64 * 1024;

// The written form, a piece at a time.
class RecordText {
  public:
    explicit RecordText(const AppliedFiles& files) : files_(files), it_(files.begin()) {}

    // Appends about kPiece more bytes of the text (the rest at the end) to `out`; false once all
    // of it is out.
    bool next(std::string& out) {
        if (done_) return false;
        size_t stop = out.size() + kPiece;
        if (it_ == files_.begin()) out += "{\n  \"version\": 1,\n  \"files\": {";
        for (; it_ != files_.end() && out.size() < stop; ++it_) {
            out += it_ == files_.begin() ? "\n    " : ",\n    ";
            append_json_string(out, it_->first);
            out += ": ";
            append_json_string(out, it_->second);
        }
        if (it_ == files_.end()) {
            out += files_.empty() ? "}\n}" : "\n  }\n}";
            done_ = true;
        }
        return true;
    }

  private:
    const AppliedFiles& files_;
    AppliedFiles::const_iterator it_;
    bool done_ = false;
};

}  // namespace

std::string applied_manifest_text(const AppliedFiles& files) {
    std::string out;
    size_t size = 64;
    for (const auto& [k, v] : files) size += k.size() + v.size() + 12;
    out.reserve(size);
    RecordText text(files);
    while (text.next(out)) {
    }
    return out;
}

namespace {

// The first quote, backslash or control character of `t` at or after `i` (t.size() when none),
// eight bytes at a time: a record holds thousands of strings.
size_t special_at(std::string_view t, size_t i) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    auto below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
    for (; i + 8 <= t.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, t.data() + i, 8);
        if (below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20)) break;
    }
    for (; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return t.size();
}

// A string of the written form: no escapes, no control characters.
bool plain_string(std::string_view& t, std::string_view& out) {
    if (t.empty() || t[0] != '"') return false;
    size_t end = special_at(t, 1);
    if (end == t.size() || t[end] != '"') return false;
    out = t.substr(1, end - 1);
    t.remove_prefix(end + 1);
    return true;
}

// The record exactly as this launcher writes it, read line by line in one pass: a game folder's
// record lists thousands of files and is read twice per launch. Any other text (escapes, another
// layout, keys out of order or repeated) is left to the general reader, which reads the written
// form alike.
class WrittenForm {
  public:
    WrittenForm() = default;
    // Compares the text with `expect` instead of reading a record: matched() then says whether
    // the text is the written form of `expect`, with nothing rendered or copied.
    explicit WrittenForm(const AppliedFiles& expect) : expect_(&expect), next_(expect.begin()) {}

    // The next line, without its line break; false once the text is not the written form.
    bool line(std::string_view l) {
        switch (at_) {
            case At::Open:
                return step(l == "{", At::Version);
            case At::Version:
                return step(l == "  \"version\": 1,", At::Files);
            case At::Files:
                if (l == "  \"files\": {}") return step(true, At::Close);
                return step(l == "  \"files\": {", At::Entry);
            case At::Entry:
                return entry(l);
            case At::FilesEnd:
                return step(l == "  }", At::Close);
            case At::Close:
                return step(l == "}", At::End);
            case At::End:
            case At::Refused:
                break;
        }
        at_ = At::Refused;
        return false;
    }
    // Whether the text, ended right after its last line, is the written form of `expect`.
    bool matched() const { return at_ == At::End && next_ == expect_->end(); }
    // The record, once the text ended right after its last line.
    std::optional<AppliedManifest> finish() {
        if (at_ != At::End) return std::nullopt;
        return std::move(m_);
    }

  private:
    enum class At { Open, Version, Files, Entry, FilesEnd, Close, End, Refused };

    bool step(bool ok, At next) {
        at_ = ok ? next : At::Refused;
        return ok;
    }

    bool entry(std::string_view l) {
        std::string_view key, value;
        bool ok = l.starts_with("    ");
        l.remove_prefix(ok ? 4 : 0);
        ok = ok && plain_string(l, key) && l.starts_with(": ");
        l.remove_prefix(ok ? 2 : 0);
        ok = ok && plain_string(l, value) && (l.empty() || l == ",");
        if (expect_) {
            // Byte for byte the expected entry: its order and its text need no check of their own.
            ok = ok && next_ != expect_->end() && next_->first == key && next_->second == value;
            if (ok) ++next_;
        } else {
            ok = ok && text::is_valid_utf8(key) && text::is_valid_utf8(value) &&
                 (m_.files.empty() || std::string_view(m_.files.rbegin()->first) < key);
            if (ok) m_.files.emplace_hint(m_.files.end(), key, value);
        }
        return step(ok, l.empty() ? At::FilesEnd : At::Entry);
    }

    At at_ = At::Open;
    AppliedManifest m_{.version = 1, .files = {}};
    const AppliedFiles* expect_ = nullptr;
    AppliedFiles::const_iterator next_;
};

// Feeds the complete lines of `text` to `form`, leaving in `text` what follows the last line
// break; false once the text is not the written form.
bool feed_lines(WrittenForm& form, std::string_view& text) {
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
        if (!form.line(text.substr(0, nl))) return false;
    return true;
}

std::optional<AppliedManifest> read_written_form(std::string_view t) {
    WrittenForm form;
    if (!feed_lines(form, t) || !form.line(t)) return std::nullopt;
    return form.finish();
}

// Feeds the text read from `fd` to `form` piece by piece; false once the text is not the written
// form. `too_big` is set once more than `max` bytes came.
bool feed_file(WrittenForm& form, int fd, size_t max, bool& too_big) {
    std::string buf(kPiece, '\0');
    size_t have = 0, total = 0;
    for (;;) {
        // A line longer than the buffer gets a larger one.
        if (have == buf.size()) buf.resize(buf.size() * 2);
        auto got = files::read_up_to(fd, buf.data() + have, buf.size() - have);
        if (!got) return false;
        total += *got;
        if (total > max) {
            too_big = true;
            return false;
        }
        bool end = have + *got < buf.size();
        have += *got;
        std::string_view rest(buf.data(), have);
        if (!feed_lines(form, rest)) return false;
        if (end) return form.line(rest);
        std::memmove(buf.data(), rest.data(), rest.size());
        have = rest.size();
    }
}

// The written form read from `fd`; none where the text is not in it.
std::optional<AppliedManifest> read_written_form_from(int fd, size_t max, bool& too_big) {
    WrittenForm form;
    if (!feed_file(form, fd, max, too_big)) return std::nullopt;
    return form.finish();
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
    auto failed = [&](std::string_view err) -> LaunchExpected<AppliedManifest> {
        return launch_fail(LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), err)));
    };
    auto fd = paths::open_state_file(path);
    if (!fd) {
        if (fd.error().os_error == ENOENT) return AppliedManifest{};
        return failed(fd.error().text);
    }
    bool too_big = false;
    if (auto m = read_written_form_from(fd->fd(), files::kStateFileMaxBytes, too_big)) return std::move(*m);
    if (too_big) return failed(files::state_too_big(files::kStateFileMaxBytes).text);
    // Any other text goes to the general reader whole.
    if (::lseek(fd->fd(), 0, SEEK_SET) != 0) return failed(os_error_text(errno));
    auto bytes = files::read_state_rest(fd->fd());
    if (!bytes) return failed(bytes.error().text);
    auto m = parse_applied_manifest(*bytes);
    if (!m) return failed(m.error());
    return std::move(*m);
}

LaunchExpected<AppliedManifest> read_applied_manifest(const GameFolder& folder) {
    return read_applied_manifest_at(folder.record_path());
}

namespace {

// Whether the file at `path` holds the written form of `files`. A record in the written form is
// compared entry by entry as it is read; any other text with the written form rendered piece by
// piece.
bool same_text_in(const fs::path& path, const AppliedFiles& files) {
    auto fd = files::HeldFile::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return false;
    WrittenForm form(files);
    bool too_big = false;
    if (feed_file(form, fd->fd(), files::kStateFileMaxBytes, too_big) && form.matched()) return true;
    if (::lseek(fd->fd(), 0, SEEK_SET) != 0) return false;
    RecordText text(files);
    std::string piece, old;
    for (; text.next(piece); piece.clear()) {
        old.resize(piece.size());
        auto got = files::read_up_to(fd->fd(), old.data(), old.size());
        if (!got || *got != old.size() || old != piece) return false;
    }
    char more = 0;
    auto got = files::read_up_to(fd->fd(), &more, 1);
    return got && *got == 0;
}

}  // namespace

LaunchStatus write_applied_manifest_at(AppState& st, const fs::path& path, const AppliedFiles& files) {
    // A record that did not change is already on disk: no second copy, no flush.
    if (same_text_in(path, files)) return {};
    fs::path tmp = path;
    tmp.replace_extension(fmt::format("json.{}.{}.tmp", ::getpid(), next_temp_name(st)));
    auto failed = [&](std::string_view err) -> LaunchStatus {
        return launch_fail(LaunchError::io(fmt::format("applied-манифест {}: {}", path_text(path), err)));
    };
    {
        auto fd = files::HeldFile::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        // Nothing of ours to remove when the name was taken.
        if (!fd) return failed(os_error_text(fd.error()));
        Status written;
        RecordText text(files);
        for (std::string piece; written && text.next(piece); piece.clear())
            written = files::write_all(fd->fd(), piece);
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
