#include "commands/game/crash_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReportLines = 400;
constexpr size_t kReportBytes = 262144;
// The same limit decides which values are kept, which are searched for, and how much of a cut-off
// secret must be present to be recognised.
constexpr size_t kShortestSecret = 8;

// Starts with a newline because the shortened text ends without one; the marker thus gets a line
// of its own.
std::string format_marker(std::string_view m) {
    return "\n\t[" + std::string(m) + "]";
}

bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// An empty report resolves to the game folder itself. An absolute path is taken as it stands, so
// the result may lie outside the game folder and callers must check its location.
fs::path resolve_reported(const fs::path& game_dir, std::string_view reported) {
    if (reported.empty()) return game_dir;
    if (reported.starts_with("/")) return fs::path(std::string(reported));
    return game_dir / std::string(reported);
}

// A path that ends in a slash has an empty file name and is refused along with "." and "..".
bool plain_name(const fs::path& p) {
    auto name = p.filename();
    return !name.empty() && name != "." && name != "..";
}

uint64_t whole_seconds(Clock::time_point from, Clock::time_point to) {
    // The result is unsigned, so a reversed pair is answered with 0 before the conversion. Parts
    // of a second are dropped: 1999 ms gives 1.
    if (to <= from) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

CrashFileSnapshot take_crash_file_snapshot(const fs::path& game_dir) {
    CrashFileSnapshot names;
    // A folder that is absent or cannot be listed adds no names and raises nothing; on a first run
    // there may be no crash-reports folder yet.
    std::error_code ec;
    for (fs::directory_iterator it(game_dir / "crash-reports", ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    ec.clear();
    for (fs::directory_iterator it(game_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Both kinds of file share one set of bare names, so lookups compare the file name alone,
        // without its folder.
        if (name.starts_with("hs_err_pid")) names.insert(name);
    }
    return names;
}

std::string cut_mod_list(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The carriage return is dropped only from lines closed by a newline; a last unfinished
        // line keeps its bytes.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    std::string out;
    std::optional<std::string_view> marker;
    size_t kept = 0;
    for (auto line : lines) {
        if (trim_unicode(line).starts_with("Mod List:")) {
            marker = "список модов вырезан — он целиком в файле отчёта";
            break;
        }
        if (kept == kReportLines) {
            marker = "дальше обрезано — полностью в файле отчёта";
            break;
        }
        // The separator goes before each line but the first and depends on the count, not on `out`
        // being empty, so a leading blank line survives.
        if (kept) out += '\n';
        out += line;
        ++kept;
    }
    if (marker) out += format_marker(*marker);
    return out;
}

namespace {

constexpr std::string_view kMask = "***";

// What ends a token's value: blanks and the punctuation around values in logs, JSON and URLs.
bool value_end(char c) {
    // The backslash ends a value so that in escaped JSON the mask stops before the closing \". A
    // newline is not listed because text is split into lines first.
    return std::string_view(" \t\r\v\f\"'\\,;&<>(){}[]`|").find(c) != std::string_view::npos;
}

// A backslash counts as part of a quote, which lets \"accessToken\":\"abc\" be read like its
// unescaped form.
bool quote(char c) {
    return c == '"' || c == '\'' || c == '\\';
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Where the value after a key begins: past the key's closing quote, blanks, one ":" or "=" and
// the value's opening quote ("accessToken": "…", accessToken=…, --accessToken …).
size_t value_start(std::string_view line, size_t at) {
    while (at < line.size() && quote(line[at])) ++at;
    while (at < line.size() && blank(line[at])) ++at;
    // At most one separator is skipped. In "accessToken": "abc" the steps pass the quote, the
    // colon, the blank and the opening quote and stop at a; in --accessToken abc only the blank is
    // passed.
    if (at < line.size() && (line[at] == ':' || line[at] == '=')) {
        ++at;
        while (at < line.size() && blank(line[at])) ++at;
    }
    while (at < line.size() && quote(line[at])) ++at;
    // May equal the line's length when nothing follows the key; the caller then replaces an empty
    // range, which appends the mask.
    return at;
}

// A line cut inside a secret (the line or report length limit) ends with its first bytes.
void mask_cut_secret(std::string& line, const std::string& s) {
    // A secret of exactly 8 bytes has no shorter beginning that reaches the limit, so there is
    // nothing to look for.
    if (s.size() <= kShortestSecret || line.size() < kShortestSecret) return;
    const std::string_view head = std::string_view(s).substr(0, kShortestSecret);
    // A cut secret lacks at least its last byte, so it can start no earlier than s.size() - 1
    // bytes before the end: with a secret of 20 bytes and a line of 100 the search starts at 81.
    size_t from = line.size() > s.size() - 1 ? line.size() - (s.size() - 1) : 0;
    for (size_t at = line.find(head, from); at != std::string::npos; at = line.find(head, at + 1)) {
        // Matching the first 8 bytes is not enough; everything from there to the line's end must
        // be a beginning of the secret, so the replacement removes nothing else.
        if (std::string_view(s).starts_with(std::string_view(line).substr(at))) {
            line.replace(at, std::string::npos, kMask);
            return;
        }
    }
}

void append_escaped_form(std::string& out, char c, bool upper) {
    // Goes through unsigned char, since a negative char would not print as two hexadecimal digits.
    const auto b = static_cast<unsigned char>(c);
    out += upper ? fmt::format("%{:02X}", b) : fmt::format("%{:02x}", b);
}

}  // namespace

LaunchSecrets mask_values(const LaunchSecrets& values) {
    LaunchSecrets out;
    // Short forms and repeats are dropped here. A value made of plain letters and digits has the
    // same text in each encoding and is kept once.
    auto keep = [&out](std::string form) {
        if (form.size() >= kShortestSecret && std::find(out.begin(), out.end(), form) == out.end())
            out.push_back(std::move(form));
    };
    for (const auto& v : values) {
        keep(v);
        // As a URL or form field carries it, with either case of hexadecimal digits.
        for (bool upper : {true, false}) {
            // Bytes outside the URL's unreserved characters become percent escapes: "ab+/cd=="
            // gives "ab%2B%2Fcd%3D%3D" and "ab%2b%2fcd%3d%3d".
            std::string url;
            for (char c : v) {
                const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
                if (plain)
                    url += c;
                else
                    append_escaped_form(url, c, upper);
            }
            keep(url);
        }
        // As JSON writers print it: "/" escaped, or the HTML-safe escapes of Java's usual one.
        std::string slash, html;
        for (char c : v) {
            if (c == '/')
                slash += "\\/";
            else
                slash += c;
            switch (c) {
                case '=':
                case '<':
                case '>':
                case '&':
                case '\'':
                    html += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                    break;
                default:
                    html += c;
            }
        }
        keep(slash);
        keep(html);
    }
    // A longer form first, so a shorter one inside it cannot leave its rest behind.
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

std::string mask_secret(std::string_view line, const LaunchSecrets& secrets) {
    std::string out(line);
    for (const auto& s : secrets) {
        // Also keeps out an empty value, which find would match at each position, so that the
        // replacing loop would never end.
        if (s.size() < kShortestSecret) continue;
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + kMask.size()))
            out.replace(at, s.size(), kMask);
        // Runs after the full matches are gone, so what it finds at the line's end is only a
        // cut-off beginning.
        mask_cut_secret(out, s);
    }
    // A value after a key is masked whatever it is; the rest of the line stays (a crash file's
    // command line is what a player sends to support).
    static constexpr std::string_view keys[] = {"accessToken", "Bearer ", "corvesta.session.token="};
    // Each pass takes the key that occurs first at or after `from`, masks its value and goes on
    // behind the mask, so several keys in a line are handled from left to right.
    for (size_t from = 0;;) {
        size_t best = std::string::npos, best_end = 0;
        for (auto k : keys) {
            size_t pos = out.find(k, from);
            if (pos == std::string::npos) continue;
            size_t end = pos + k.size();
            if (best == std::string::npos || pos < best || (pos == best && end < best_end)) {
                best = pos;
                best_end = end;
            }
        }
        if (best == std::string::npos) break;
        size_t begin = value_start(out, best_end);
        size_t end = begin;
        while (end < out.size() && !value_end(out[end])) ++end;
        // "--accessToken abc123 --width 800" becomes "--accessToken *** --width 800". A value
        // already masked is replaced by the same mask, so a second pass over the text changes
        // nothing.
        out.replace(begin, end - begin, kMask);
        from = begin + kMask.size();
    }
    return out;
}

std::string mask_tokens(std::string_view text, const LaunchSecrets& secrets) {
    std::string out;
    // Newlines are put back exactly as found, a final one included, because the last piece is
    // handled even when it is empty.
    for (;;) {
        auto nl = text.find('\n');
        out += mask_secret(text.substr(0, nl), secrets);
        if (nl == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<fs::path> check_reported_crash_file(const fs::path& game_dir, std::string_view reported) {
    fs::path resolved = resolve_reported(game_dir, reported);
    std::string name = resolved.filename().string();
    bool name_ok = false;
    if (name != "..") {
        auto dot = name.rfind('.');
        // The dot must not be the first character, so "crash.TXT" passes and ".txt" does not.
        name_ok = dot != std::string::npos && dot > 0 && ascii_ieq(name.substr(dot + 1), "txt");
    }
    std::error_code ec;
    // Resolves symbolic links and fails when the file is absent. The folder test uses this real
    // location, so a link inside crash-reports that leads elsewhere is refused.
    auto file = fs::canonical(resolved, ec);
    if (ec || !name_ok || !fs::is_regular_file(file, ec)) return std::nullopt;
    if (!paths::same_place(file.parent_path(), game_dir / "crash-reports")) return std::nullopt;
    // The path is returned as reported, not in its resolved form, so callers compare and show the
    // name the game used.
    return resolved;
}

std::optional<std::string> wait_file_complete(const fs::path& p) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        // No pause before the first try, so the pauses add up to 600 ms at most. A missing,
        // unreadable or empty file uses up a try; the first content found is taken as the text.
        if (attempt) std::this_thread::sleep_for(200ms);
        auto fd = files::HeldFile::open(p, O_RDONLY | O_CLOEXEC);
        if (!fd) continue;
        auto data = files::read_all(fd->fd(), kReportBytes);
        fd->reset();
        if (!data || data->empty()) continue;
        if (data->size() > kReportBytes) data->resize(kReportBytes);
        // The byte limit can fall inside a multi-byte character, so the conversion to UTF-8 comes
        // after the cut.
        return lossy_utf8(*data);
    }
    return std::nullopt;
}

void crash_caught(const CrashWatch& w, const CrashNotice& n) {
    uint64_t uptime = whole_seconds(w.uptime_base, n.at);
    ojson ev = {{"pid", w.pid}, {"uptimeSec", uptime}};
    // A notice without a path carries the report in its text. It is used only when it begins with
    // the report heading, so other output does not raise an event.
    if (!n.report_path) {
        if (!n.report_text) return;
        if (!trim_unicode(*n.report_text).starts_with("---- Minecraft Crash Report ----")) return;
        // Shortened first, then masked, so only the lines that will be sent are searched.
        ev["stderrTail"] = mask_tokens(cut_mod_list(*n.report_text), run_secrets(*w.out));
        emit_run_event(w.app, "launcher://crash-caught", ev);
        return;
    }
    auto file = check_reported_crash_file(w.game_dir, *n.report_path);
    // A report that existed before the start belongs to an earlier run and is not read.
    if (file && (!plain_name(*file) || w.snapshot.contains(file->filename().string()))) file.reset();
    if (file) {
        if (auto text = wait_file_complete(*file)) {
            ev["stderrTail"] = mask_tokens(cut_mod_list(*text), run_secrets(*w.out));
            ev["crashFile"] = path_text(*file);
            emit_run_event(w.app, "launcher://crash-caught", ev);
            return;
        }
    }
    // Reached when the file failed the check or gave no text. The event is still sent, without
    // text, if the path by its form lies in crash-reports and its name is new; the file need not
    // exist yet.
    fs::path loose = resolve_reported(w.game_dir, *n.report_path);
    if (!loose.has_parent_path() || !plain_name(loose)) return;
    if (!paths::same_place(loose.parent_path(), w.game_dir / "crash-reports")) return;
    if (w.snapshot.contains(loose.filename().string())) return;
    // Set when the file passed the check but stayed empty or unreadable, so the player can still
    // be pointed to it.
    if (file) ev["crashFile"] = path_text(*file);
    emit_run_event(w.app, "launcher://crash-caught", ev);
}

void crash_watcher(CrashWatch w) {
    for (;;) {
        CrashNotice n;
        // The wait is limited to half a second so that a silent channel still lets the loop look
        // at the exit time.
        switch (w.rx->receive(n, Clock::now() + 500ms)) {
            case CrashChannel::Recv::Item:
                crash_caught(w, n);
                continue;
            case CrashChannel::Recv::Closed:
                return;
            case CrashChannel::Recv::Timeout:
                break;
        }
        std::optional<Clock::time_point> exited;
        {
            std::lock_guard lk(w.out->m);
            exited = w.out->exited_at;
        }
        // Ends the thread even when a reader never closes the channel. Notices already queued are
        // handled first, so a report that came in just before the limit is not lost.
        if (exited && Clock::now() - *exited >= 30s) {
            while (auto left = w.rx->try_receive()) crash_caught(w, *left);
            return;
        }
    }
}

}  // namespace corvesta::game
