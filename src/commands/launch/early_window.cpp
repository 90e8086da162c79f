/*
 * Turns Forge's early loading window off, or back to how it was, by editing the earlyWindowControl
 * line in a build's fml.toml. The mode and the original line of each changed build are kept in
 * early-window.json. apply_early_window_control brings a single build into line with the mode,
 * while early_window_set_mode stores a new mode and, for off and failed, undoes the recorded
 * changes in all builds it can reach. Both hold the shared EarlyWindowLock from reading the state
 * to writing it, so neither overwrites the other's entries.
 */
#include "commands/launch/early_window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "commands/launch/state_records.hpp"
#include "core/command_table.hpp"
#include "core/config_dir.hpp"
#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

std::mutex& early_window_lock(AppState& st) {
    return st.get<EarlyWindowLock>().m;
}

// Both arrays are indexed by the value of EarlyWindowMode, so their order must follow the enum's.
// The wire names also go into the state file; changing one would make stored files unreadable to
// parse_state.
constexpr std::array<std::string_view, 4> kWireNames = {"off", "trial", "kept", "failed"};
constexpr std::array<std::string_view, 4> kDisplayNames = {"Off", "Trial", "Kept", "Failed"};
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_bytes(const fs::path& p) {
    auto fd = files::HeldFile::open(p, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    return files::read_all(fd->fd());
}

// The argument "mode": a wire name, or an object with the wire name as its one key and null.
Result<EarlyWindowMode> read_mode_arg(const json& v) {
    if (v.is_string()) return parse_early_window_mode(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1)
            return fail(fmt::format("invalid length {}, expected map with a single key", v.size()));
        auto it = v.begin();
        EarlyWindowMode m = CV_TRY(parse_early_window_mode(it.key()));
        if (!it.value().is_null()) return fail(jsonx::invalid_type(it.value(), "unit variant"));
        return m;
    }
    return fail(jsonx::invalid_type(v, "string or map"));
}

std::string_view strip_ending(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Trims both ends to learn where the text begins, then cuts s at that point, so white space at the
// end stays.
std::string_view trim_start(std::string_view s) {
    std::string_view t = text::trim_white_space(s);
    return t.empty() ? t : s.substr(static_cast<size_t>(t.data() - s.data()));
}

// Rebuilds the file with line number skip replaced, or removed together with its ending when
// replacement is null. The replacement must bring its own line ending; the other lines come out
// byte for byte as they were.
std::string join(std::string_view bom, const std::vector<TomlLine>& lines, size_t skip,
                 const std::string* replacement) {
    std::string out(bom);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == skip) {
            if (replacement) out += *replacement;
            continue;
        }
        out += lines[i].text;
        out += lines[i].ending;
    }
    return out;
}

}  // namespace

std::string_view write_early_window_mode(EarlyWindowMode m) {
    return kWireNames[static_cast<size_t>(m)];
}
namespace {

// Log names "Off", "Trial", "Kept", "Failed".
std::string_view display_name(EarlyWindowMode m) {
    return kDisplayNames[static_cast<size_t>(m)];
}

}  // namespace

Result<EarlyWindowMode> parse_early_window_mode(std::string_view name) {
    for (size_t i = 0; i < kWireNames.size(); ++i)
        if (kWireNames[i] == name) return static_cast<EarlyWindowMode>(i);
    return fail(fmt::format("unknown variant `{}`, expected one of `off`, `trial`, `kept`, `failed`", name));
}

Result<fs::path> early_window_state_path(bool create) {
    return checked_config_file("early-window.json", create);
}

Result<State> parse_state(std::string_view text) {
    json doc = CV_TRY(jsonx::parse_strict(text));
    // Reads the mode by its wire name; an unknown name becomes a parse error placed at the end of
    // the value.
    auto mode = [](const jsonx::Node& n) -> jsonx::RR<EarlyWindowMode> {
        auto name = jsonx::read_string(n);
        if (!name) return std::unexpected(jsonx::invalid_type(n, "variant identifier"));
        auto m = parse_early_window_mode(*name);
        if (!m) return jsonx::read_fail(m.error(), n.end);
        return *m;
    };
    State s;
    jsonx::Record r("struct State");
    r.opt("mode", s.mode, mode).opt("patched", s.patched).opt("trial_slug", s.trial_slug);
    CV_TRY_VOID(r.read(doc));
    return s;
}

// In "patched" a text is the line to put back, and null means that the file had no such line, so
// undoing removes the added one. Example:
// {"mode":"kept","patched":{"my-pack":null},"trial_slug":null}.
std::string serialize_state(const State& s) {
    ojson patched = ojson::object();
    for (const auto& [slug, line] : s.patched) patched[slug] = line ? ojson(*line) : ojson(nullptr);
    ojson o = ojson::object();
    o["mode"] = write_early_window_mode(s.mode);
    o["patched"] = std::move(patched);
    o["trial_slug"] = s.trial_slug ? ojson(*s.trial_slug) : ojson(nullptr);
    // With "replace", bytes that are not valid UTF-8 are written as U+FFFD; the default handler
    // would throw instead.
    return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Reports no error to its caller: a missing, unreadable or broken file gives a default State, and
// the last two also leave a log line. A caller that then writes starts the record afresh.
State read_early_window_state(const fs::path& path) {
    auto bytes = paths::read_state_file(path);
    if (!bytes) {
        if (bytes.error().os_error != ENOENT)
            log_both(fmt::format("[early-window] {} не читается: {}", path_text(path), bytes.error().text));
        return State{};
    }
    auto s = parse_state(*bytes);
    if (!s) {
        log_both(fmt::format("[early-window] {} испорчен ({}) — режим сброшен", path_text(path), s.error()));
        return State{};
    }
    return std::move(*s);
}

Status write_early_window_state(const fs::path& path, const State& s) {
    return files::write_atomic(path, serialize_state(s), files::kFixedTempWrite);
}

// A missing file counts as empty text, so a caller can go on and create it. Other read errors and
// invalid UTF-8 are failures, which stops the callers here before they rewrite a file they could
// not read.
Result<std::string> read_text_or_empty(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return std::string();
        return fail(fmt::format("read {}: {}", path_text(path), os_error_text(bytes.error())));
    }
    if (!text::is_valid_utf8(*bytes)) return fail(fmt::format("read {}: {}", path_text(path), kNotUtf8));
    return std::move(*bytes);
}

namespace {

// <game folder>/config/fml.toml of a build's instance folder.
fs::path fml_toml_path(const fs::path& instance_dir) {
    return instance_dir / ".minecraft" / "config" / "fml.toml";
}

}  // namespace

// Keeps each line's ending apart from its text, so a file with mixed endings survives a rewrite:
// "a\r\nb" gives "a" with "\r\n" and "b" with an empty ending. The lines and bom are views into
// text, which must outlive them.
std::vector<TomlLine> split_toml_lines(std::string_view text, std::string_view& bom) {
    bom = text.starts_with("\xEF\xBB\xBF") ? text.substr(0, 3) : std::string_view();
    text.remove_prefix(bom.size());
    std::vector<TomlLine> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == text.npos ? text : text.substr(0, nl + 1);
        std::string_view body = strip_ending(line);
        lines.push_back({body, line.substr(body.size())});
        text.remove_prefix(line.size());
    }
    return lines;
}

namespace {

// Index of the top-level earlyWindowControl line (before the first section), or none.
std::optional<size_t> find_early_window_line(const std::vector<TomlLine>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view s = trim_start(lines[i].text);
        if (s.starts_with('#')) continue;
        // A section header ends the top level; the same key further down would belong to that
        // section.
        if (s.starts_with('[')) return std::nullopt;
        size_t eq = s.find('=');
        if (eq == s.npos) continue;
        std::string_view key = text::trim_white_space(s.substr(0, eq));
        // TOML allows a key in quotes, so the quoted form, single or double, is taken for the same
        // key.
        if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
            key = key.substr(1, key.size() - 2);
        if (key == "earlyWindowControl") return i;
    }
    return std::nullopt;
}

}  // namespace

// Takes what stands between "=" and the first "#": "earlyWindowControl = false # off" gives
// "false". Without a "#" the rest of the line is the value.
std::optional<std::string> toml_line_value(std::string_view line) {
    size_t eq = line.find('=');
    if (eq == line.npos) return std::nullopt;
    std::string_view v = line.substr(eq + 1);
    v = v.substr(0, v.find('#'));
    return std::string(text::trim_white_space(v));
}

// Undoes the change only while the line still says false. If it has been edited or removed since,
// the answer is none and the caller leaves the file alone. Without a saved line the whole line
// goes; otherwise the saved text returns with the current line's ending, as it was saved without
// one.
std::optional<std::string> restore_early_window_control(std::string_view text,
                                                        const std::optional<std::string>& saved) {
    std::string_view bom;
    auto lines = split_toml_lines(text, bom);
    auto idx = find_early_window_line(lines);
    if (!idx) return std::nullopt;
    if (toml_line_value(lines[*idx].text) != "false") return std::nullopt;
    if (!saved) return join(bom, lines, *idx, nullptr);
    std::string replacement = *saved + std::string(lines[*idx].ending);
    return join(bom, lines, *idx, &replacement);
}

// The slug is used as a folder name in a path, so separators are not among the accepted
// characters, and refusing a leading dot rules out "." and ".." as well.
bool is_valid_patched_slug(std::string_view slug) {
    if (slug.empty() || slug.size() > 64 || slug.front() == '.') return false;
    for (char c : slug) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Nine digits at most keep the value below 2^32, so the sum cannot overflow. A leading plus is
// accepted and not counted; an empty text or one like "20w14a" gives none.
std::optional<uint32_t> version_part(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 9) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

}  // namespace

// An existing line settles the matter for either loader, whatever the version. Otherwise the first
// number must be at least 2 or the second at least 20: "1.20.1" passes by its 20, "1.19.4" does
// not, and "26.1" passes by its 26.
bool early_window_concerns(std::string_view loader, std::string_view mc_version, bool has_line) {
    std::string l = text::ascii_lower(loader);
    if (l != "forge" && l != "neoforge") return false;
    if (has_line) return true;
    size_t dot = mc_version.find('.');
    // With no dot, substr takes the whole text as the first number.
    if (auto major = version_part(mc_version.substr(0, dot)); major && *major >= 2) return true;
    if (dot == std::string_view::npos) return false;
    std::string_view rest = mc_version.substr(dot + 1);
    auto minor = version_part(rest.substr(0, rest.find('.')));
    return minor && *minor >= 20;
}

// Answers a text when the window was given back or is off for this launch, and an empty optional
// when the build is not concerned or has nothing to undo. Failing to read or write a file is an
// error.
Result<std::optional<std::string>> apply_early_window_control(AppState& st, std::string_view slug,
                                                              const fs::path& game_dir,
                                                              std::string_view loader,
                                                              std::string_view mc_version) {
    fs::path path = CV_TRY(early_window_state_path(true));
    std::lock_guard lk(early_window_lock(st));
    State s = read_early_window_state(path);
    // The config folder is used only as a real folder: a planted link is refused before any read.
    const fs::path toml = CV_TRY(paths::real_dir_beneath(game_dir, "config", false)) / "fml.toml";
    std::string text = CV_TRY(read_text_or_empty(toml));
    std::string_view bom;
    auto lines = split_toml_lines(text, bom);
    auto idx = find_early_window_line(lines);
    if (!early_window_concerns(loader, mc_version, idx.has_value())) return std::optional<std::string>{};
    const std::string key(slug);

    if (s.mode == EarlyWindowMode::Off || s.mode == EarlyWindowMode::Failed) {
        auto it = s.patched.find(key);
        if (it == s.patched.end()) return std::optional<std::string>{};
        // The toml is restored first and the entry erased afterwards: if this write fails, the
        // entry is still in the state file and a later launch tries again. When nothing is left to
        // restore, the entry is dropped all the same.
        if (auto restored = restore_early_window_control(text, it->second))
            CV_TRY_VOID(files::write_atomic(toml, *restored, files::kFixedTempWrite));
        s.patched.erase(it);
        CV_TRY_VOID(write_early_window_state(path, s));
        return std::optional<std::string>("Заставка загрузки Forge возвращена, как было в сборке");
    }

    // A line that already says false is not touched and adds no entry, so a later undo does not
    // change a setting that came with the build.
    const bool already_off = idx && toml_line_value(lines[*idx].text) == "false";
    if (!already_off) {
        std::string new_text;
        std::optional<std::string> saved;
        if (idx) {
            saved = std::string(lines[*idx].text);
            std::string replacement = "earlyWindowControl = false" + std::string(lines[*idx].ending);
            new_text = join(bom, lines, *idx, &replacement);
        } else {
            // The new line must come before the first section, or TOML would read it as part of
            // that section. Offsets are counted from after the byte order mark, because the split
            // lines do not include it either.
            std::string_view body = std::string_view(text).substr(bom.size());
            // A single CRLF anywhere in the file gives the added line a CRLF ending too.
            std::string_view ending = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
            size_t at = body.size();
            size_t offset = 0;
            for (const auto& line : lines) {
                if (trim_start(line.text).starts_with('[')) {
                    at = offset;
                    break;
                }
                offset += line.text.size() + line.ending.size();
            }
            std::string before(body.substr(0, at));
            // A last line without an ending gets one first, or the new text would run on from it.
            if (!before.empty() && before.back() != '\n') before += ending;
            new_text = std::string(bom) + before + "earlyWindowControl = false" + std::string(ending) +
                       std::string(body.substr(at));
        }
        // emplace leaves an existing entry as it is, so if the line was switched back on after an
        // earlier change, the original saved first is still the one restored.
        s.patched.emplace(key, std::move(saved));
        // The state is written before the toml. If the second write fails, the extra entry is
        // simply dropped by the next undo; in the opposite order a changed toml could be left with
        // no record of its original line.
        CV_TRY_VOID(write_early_window_state(path, s));
        CV_TRY_VOID(files::write_atomic(toml, new_text, files::kFixedTempWrite));
    }
    if (s.mode == EarlyWindowMode::Trial) {
        // An empty trial_slug also differs from the key, so the first trial launch is recorded;
        // repeated launches of the same build do not write the file again.
        if (s.trial_slug != key) {
            s.trial_slug = key;
            CV_TRY_VOID(write_early_window_state(path, s));
        }
        return std::optional<std::string>(
            "Заставка загрузки Forge выключена — пробный запуск после вылета драйвера");
    }
    return std::optional<std::string>(
        "Заставка загрузки Forge выключена — так настроено после вылета драйвера");
}

namespace {

Result<json> early_window_status(const Args&, CommandContext& ctx) {
    std::lock_guard lk(early_window_lock(ctx.state));
    fs::path path = CV_TRY(early_window_state_path());
    State s = read_early_window_state(path);
    return json{{"mode", write_early_window_mode(s.mode)},
                {"trialSlug", s.trial_slug ? json(*s.trial_slug) : json(nullptr)}};
}

}  // namespace

// Trial and kept only store the mode here; builds are changed when apply_early_window_control runs
// for them. Off and failed also restore the recorded builds, and one that cannot be restored does
// not fail the command.
Result<json> early_window_set_mode(const Args& a, CommandContext& ctx) {
    EarlyWindowMode mode = CV_TRY(a.record("mode", read_mode_arg));
    log_both(fmt::format("[early-window] режим → {}", display_name(mode)));
    fs::path path = CV_TRY(early_window_state_path(true));
    fs::path data_dir = CV_TRY(current_data_dir(ctx.state));

    std::lock_guard lk(early_window_lock(ctx.state));
    State s = read_early_window_state(path);
    s.mode = mode;
    if (mode == EarlyWindowMode::Off || mode == EarlyWindowMode::Failed) {
        std::map<std::string, std::optional<std::string>> kept;
        for (auto& [slug, saved] : s.patched) {
            // The slug comes from a file on disk, so it is checked before it becomes part of a
            // path. An entry with no usable folder is not copied to kept and is thereby forgotten.
            auto dir = is_valid_patched_slug(slug) ? catalog::instance_dir_in(data_dir, slug)
                                                   : Result<fs::path>(fail("имя негодно"));
            if (!dir) {
                log_both(fmt::format("[early-window] запись о сборке «{}» отброшена: имя негодно", slug));
                continue;
            }
            fs::path toml = fml_toml_path(*dir);
            // The lambda gives CV_TRY a function of its own to return from, so a failure ends the
            // work on this build only and the loop goes on.
            Status done = [&]() -> Status {
                // Only through real folders (or the player's own links up to the game folder): a
                // planted link keeps the entry for a later launch.
                fs::path game = CV_TRY(paths::real_dir_beneath(
                    data_dir, fs::path("instances") / slug / ".minecraft", false, paths::Links::Own));
                CV_TRY(paths::real_dir_beneath(game, "config", false));
                // A toml that no longer exists reads as empty text, has nothing to restore, and
                // counts as done.
                std::string text = CV_TRY(read_text_or_empty(toml));
                if (auto restored = restore_early_window_control(text, saved))
                    CV_TRY_VOID(files::write_atomic(toml, *restored, files::kFixedTempWrite));
                return {};
            }();
            if (!done) {
                log_both(fmt::format("[early-window] {}: не вернули — {}; вернём при запуске", slug,
                                     done.error()));
                // Only failed builds are carried over, with their original lines, so patched then
                // lists exactly what is still to be undone.
                kept.emplace(slug, std::move(saved));
            }
        }
        s.patched = std::move(kept);
    }
    // Written after the toml files. If this fails, the old entries stay on disk, and undoing them
    // again finds nothing to change in files already restored.
    if (auto w = write_early_window_state(path, s); !w) {
        log_both(fmt::format("[early-window] режим не записан: {}", w.error()));
        return fail(w.error());
    }
    return nullptr;
}

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(early_window) {
    using namespace corvesta::launch;
    t.add("early_window_status", CommandMode::Sync, early_window_status);
    t.add("early_window_set_mode", CommandMode::Sync, early_window_set_mode);
}
