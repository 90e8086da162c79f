/*
 * Reads the tail of a build's last log, runs it line by line through one Scan and turns what the
 * scan holds into the JSON answer for the crash screen. Evidence comes in two strengths: a
 * candidate is a mod under suspicion, and a record is the settled blame, which later lines do not
 * replace. A candidate becomes the record when a later exception line, or the same one, supports
 * it, and a load-stage marker drops it, so lines must be fed in log order. The second command
 * shares only the folder lookup and opens the crash-reports folder.
 */
#include "commands/game/crash_log_analysis.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "commands/game/output.hpp"
#include "core/command_table.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;

namespace {

// Labels of the load stages, by stage index.
constexpr std::array<std::string_view, 7> kStageLabels = {
    "Запуск Java",       "Поиск модов",     "Подготовка кода", "Создание модов",
    "Загрузка ресурсов", "Текстуры и звук", "Главное меню",
};

// Plain comparisons, so the answer depends on no locale and the bytes of a multi-byte UTF-8
// character are not taken for blanks.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool has(std::string_view line, std::string_view what) {
    return line.find(what) != std::string_view::npos;
}

// The text after the first `marker`, when the line has it.
std::optional<std::string_view> after(std::string_view line, std::string_view marker) {
    // The view returned points into `line`. A marker that ends the line gives an empty view and
    // not nullopt, so callers test the extracted word for emptiness separately.
    size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return line.substr(at + marker.size());
}

// The text up to the first of `stops` (or the end).
std::string_view until_any(std::string_view s, std::string_view stops) {
    // `stops` is a set of single characters, not a phrase: with ", " the text "create, class X"
    // gives "create", and "create class X" gives the same.
    return s.substr(0, std::min(s.find_first_of(stops), s.size()));
}

// Includes '.' and '$', so walking back from a suffix covers a whole qualified or nested class
// name.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
           c == '.' || c == '_';
}

// The settled blame for the crash. `id` stays empty when only a jar name is known, because a file
// name is not a mod id.
struct Record {
    std::string name;
    std::optional<std::string> id;
    std::string kind;
};

// What one pass over the log has gathered. At most one of candidate_id and candidate_jar is set at
// a time, which the two setters keep true by clearing the other.
struct Scan {
    // The furthest stage index reached so far; empty until a marker is seen.
    std::optional<uint8_t> stage;
    std::optional<std::string> candidate_id;
    std::optional<std::string> candidate_jar;
    std::optional<Record> record;
    bool debug_crash = false;
    bool neoforge = false, fabric = false, forge = false;
    // True while the lines after "Incompatible mods found!" still look like list entries.
    bool list_mode = false;

    void set_candidate_id(std::string id) {
        candidate_id = std::move(id);
        candidate_jar.reset();
    }
    void set_candidate_jar(std::string jar) {
        candidate_jar = std::move(jar);
        candidate_id.reset();
    }
    void line(std::string_view l);
};

// The order of the tests matters. Stage markers come first, so they clear only evidence from
// earlier lines; the exception test comes last, so a line that names a mod and also carries the
// exception can settle the record by itself.
void Scan::line(std::string_view l) {
    if (auto s = game::classify_load_marker(l)) {
        // The stage only moves forward: after stage 4 a marker for stage 2 leaves it at 4,
        // although the candidates are dropped either way.
        stage = stage ? std::max(*stage, *s) : *s;
        // A later marker makes the evidence gathered before it stale.
        candidate_id.reset();
        candidate_jar.reset();
    }

    // The flags are independent, and one log may set several of them; analyse_log picks one by a
    // fixed order of preference.
    if (has(l, "net.neoforged")) neoforge = true;
    if (has(l, "net.fabricmc") || has(l, " with Fabric Loader ")) fabric = true;
    if (has(l, "net.minecraftforge") || has(l, "cpw.mods.modlauncher")) forge = true;

    if (has(l, "Manually triggered debug crash")) debug_crash = true;

    // "ModID: create, class X" yields "create": the id ends at the first comma or blank.
    if (auto rest = after(l, "Failed to create mod instance. ModID: ")) {
        std::string_view id = text::trim(until_any(*rest, ", "));
        if (!id.empty()) set_candidate_id(std::string(id));
    }

    // Only error and fatal lines may accuse a jar, as the same phrases at a lower level need not
    // have stopped the game. The dereference of after() in the second branch relies on has()
    // having just found the same marker.
    if (has(l, "/ERROR]") || has(l, "/FATAL]")) {
        std::optional<std::string> jar;
        if (auto rest = after(l, "Failed to load mod file '"))
            jar = culprit_jar(*rest);
        else if (has(l, "is missing mods.toml") && has(l, "Mod file "))
            jar = culprit_jar(*after(l, "Mod file "));
        if (jar) set_candidate_jar(std::move(*jar));
    }

    // The first such line wins, since later ones are often consequences of it. It settles the
    // record at once, with no candidate step, because the line names both the mod and the error.
    if (!record) {
        if (auto rest = after(l, "ModLoadingException: Mod ")) {
            std::string_view mod = text::trim(until_any(*rest, "{ "));
            if (!mod.empty()) {
                std::string kind;
                // For "Mod foo requires bar 1.2" the record becomes foo with the kind "не хватает
                // зависимости bar". Without a readable dependency name the plain exception name is
                // used.
                if (auto req = after(l, " requires ")) {
                    std::string_view dep = text::trim(until_any(*req, "{ "));
                    kind = dep.empty() ? std::string("ModLoadingException")
                                       : fmt::format("не хватает зависимости {}", dep);
                } else {
                    kind = exception_class(l).value_or("ModLoadingException");
                }
                record = Record{std::string(mod), std::string(mod), std::move(kind)};
            }
        }
    }

    // This line names the mod but not the failure, so the id waits as a candidate for the
    // exception line that gives the error kind.
    if (has(l, "Could not execute entrypoint stage"))
        if (auto rest = after(l, "provided by '")) {
            std::string_view id = text::trim(until_any(*rest, "'"));
            if (!id.empty()) set_candidate_id(std::string(id));
        }

    // Here the mod is named together with its failure, so the record is settled directly; the
    // fallback kind serves lines that carry no class name.
    if (!record && has(l, "caused an error"))
        if (auto rest = after(l, "Mod '")) {
            std::string_view mod = until_any(*rest, "'");
            if (!mod.empty())
                record = Record{std::string(mod), std::string(mod),
                                exception_class(l).value_or("EntrypointError")};
        }

    // An id gathered earlier is dropped because the list below takes an entry only when no id is
    // held; left in place, it would shut out the mods the list names.
    if (has(l, "Incompatible mods found!")) {
        list_mode = true;
        candidate_id.reset();
    } else if (list_mode) {
        // Entries are recognised by a tab and dash anywhere in the line, or by a dash after
        // leading blanks. The first line that is neither ends the list, an empty one included.
        std::optional<std::string_view> entry = after(l, "\t- ");
        if (!entry) {
            std::string_view lead = l;
            while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
            if (lead.starts_with("- "))
                entry = lead.substr(2);
            else
                list_mode = false;
        }
        // Only the first usable entry counts. Its first word must start with a lowercase ASCII
        // letter: "- sodium 0.5" gives "sodium", while "- Install something" is passed over and
        // the next entry is tried.
        if (entry && !record && !candidate_id) {
            std::string_view word = until_any(*entry, " ");
            if (!word.empty() && word.front() >= 'a' && word.front() <= 'z')
                set_candidate_id(std::string(word));
        }
    }

    if (!record) {
        // Limits the promotion to lines shaped like the head of a stack trace, so an ordinary
        // message that merely mentions an error class does not settle the blame.
        bool exception_line = l.starts_with("Exception in thread") || l.starts_with("java.") ||
                              l.starts_with("net.fabricmc.loader.impl.FormattedException") ||
                              has(l, "\tjava.") || has(l, "]: java.") || has(l, "]: Exception in thread");
        if (exception_line)
            if (auto cls = exception_class(l)) {
                // With candidate "create", the line "java.lang.NullPointerException: x" gives a
                // record of create with kind NullPointerException. The candidate is used up by
                // this.
                if (candidate_id) {
                    record = Record{*candidate_id, *candidate_id, *cls};
                    candidate_id.reset();
                } else if (candidate_jar) {
                    record = Record{*candidate_jar, std::nullopt, *cls};
                    candidate_jar.reset();
                }
            }
    }
}

ojson or_null(const std::optional<std::string>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

Status check_build_name(std::string_view name) {
    // Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
    if (name.find_first_of("/:\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
        return fail("недопустимое имя сборки");
    return {};
}

std::optional<std::string> culprit_jar(std::string_view text) {
    // Without ".jar" in the text the whole of it is searched for a name. For "/mods/foo-1.2.jar'
    // failed" the head is "/mods/foo-1.2", and cutting after the last separator leaves "foo-1.2".
    std::string_view head = text.substr(0, std::min(text.find(".jar"), text.size()));
    if (size_t cut = head.find_last_of("\\/:'\""); cut != std::string_view::npos) head.remove_prefix(cut + 1);
    head = text::trim(head);
    bool alnum = false;
    for (char c : head)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum = true;
    if (head.empty() || !alnum) return std::nullopt;
    return std::string(head);
}

std::optional<std::string> exception_class(std::string_view line) {
    constexpr std::string_view kException = "Exception", kError = "Error";
    // Looks for either suffix at each position, then widens to the left. In
    // "java.lang.ExceptionInInitializerError" the first hit is a bare "Exception", no longer than
    // its suffix, so the search goes on to "Error" and returns "ExceptionInInitializerError".
    for (size_t i = 0; i < line.size(); ++i) {
        std::string_view suffix;
        if (line.substr(i, kException.size()) == kException)
            suffix = kException;
        else if (line.substr(i, kError.size()) == kError)
            suffix = kError;
        else
            continue;
        size_t start = i;
        while (start > 0 && is_ident_char(line[start - 1])) --start;
        std::string_view ident = line.substr(start, i + suffix.size() - start);
        std::string_view simple =
            ident.substr(ident.rfind('.') == std::string_view::npos ? 0 : ident.rfind('.') + 1);
        // A bare "Exception" or "Error" says nothing about the failure, and this also skips log
        // level words such as "Error:".
        if (simple.size() > suffix.size()) return std::string(simple);
    }
    return std::nullopt;
}

namespace {

// The log's tail (at most 16 MiB, a cut first line dropped) as text. The buffer starts at the
// file's size, so a short log costs what it holds; a log that grows meanwhile, or a pipe, widens it
// in steps up to the bound.
std::optional<std::string> read_log_tail(const std::string& path) {
    // Non-blocking, so a pipe in the log's place cannot hold the command.
    auto opened = files::HeldFile::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!opened) return std::nullopt;
    files::HeldFile fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0) return std::nullopt;
    uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    // Only a regular file has a size that can be trusted for seeking from the end; anything else
    // is read from its start up to the bound.
    bool cut = S_ISREG(st.st_mode) && size > kMaxLogBytes;
    off_t from = cut ? off_t(size - kMaxLogBytes) : 0;
    constexpr size_t kStep = 64 * 1024;
    // One byte past the size, so the file's end is seen without widening the buffer.
    size_t first = S_ISREG(st.st_mode) ? size_t(std::min<uint64_t>(size + 1, kMaxLogBytes)) : kStep;
    // The buffer has at least one byte even for an empty file, so the first read has room. For a
    // file of 1000 bytes it holds 1001: one read fills 1000 and the next returns 0 without
    // widening.
    std::string out(first, '\0');
    size_t got = 0;
    while (got < kMaxLogBytes) {
        // Doubles, but to no less than 64 KiB and no more than the bound. As the loop runs only
        // below the bound, this leaves room for the next read.
        if (got == out.size()) out.resize(std::min(kMaxLogBytes, std::max(out.size() * 2, kStep)));
        size_t room = out.size() - got;
        // A cut log is read at explicit offsets: one of 20 MiB starts at 4 MiB. Plain read serves
        // the rest, since a pipe has no offsets.
        ssize_t n = cut ? ::pread(fd.fd(), out.data() + got, room, from + off_t(got))
                        : ::read(fd.fd(), out.data() + got, room);
        if (n < 0 && errno == EINTR) continue;
        // An open pipe with nothing to deliver right now counts as the end, and what has arrived
        // so far is still analysed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += size_t(n);
    }
    fd.reset();
    out.resize(got);
    if (cut)
        if (size_t nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
    return out;
}

// The `CrashParseResult` of a log's text, or null when it tells nothing.
ojson analyse_log(std::string_view text, const std::optional<std::string>& report_text) {
    Scan scan;
    size_t start = 0;
    // The bound is inclusive, so text ending in a newline gives one last empty line, and empty
    // text gives a single empty line; neither reads past the end.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view l = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        if (l.ends_with('\r')) l.remove_suffix(1);
        scan.line(l);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    bool f3c = false;
    if (scan.debug_crash) {
        // The player pulled the crash on purpose; no mod is to blame.
        scan.record.reset();
        f3c = true;
    } else {
        // The log shows no manual crash, so the report is asked. This sets only the flag and
        // leaves a record found in the log in place.
        f3c = report_text && report_text->find("Manually triggered debug crash") != std::string::npos;
    }
    // A recognised loader alone is not worth an answer: there must be a blamed mod, a manual crash
    // or a stage.
    if (!scan.record && !f3c && !scan.stage) return nullptr;

    // All six keys are written on this path, with null for what is unknown, so the reader need not
    // test for missing keys.
    ojson j = ojson::object();
    j["culpritMod"] = scan.record ? ojson(scan.record->name) : ojson(nullptr);
    j["culpritModId"] = scan.record ? or_null(scan.record->id) : ojson(nullptr);
    j["errorKind"] = scan.record ? ojson(scan.record->kind) : ojson(nullptr);
    j["f3c"] = f3c;
    j["stageHint"] =
        scan.stage && *scan.stage < kStageLabels.size() ? ojson(kStageLabels[*scan.stage]) : ojson(nullptr);
    // When several flags are set, neoforge goes before fabric and fabric before forge, so a
    // NeoForge log that also carries modlauncher names is not reported as forge.
    j["loader"] = scan.neoforge ? ojson("neoforge")
                  : scan.fabric ? ojson("fabric")
                  : scan.forge  ? ojson("forge")
                                : ojson(nullptr);
    return j;
}

}  // namespace

Result<ojson> crash_parse_log(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    std::optional<std::string> report = CV_TRY(a.opt_text("reportText"));
    // A refused name answers like a build without a log: nothing to say.
    if (!check_build_name(slug)) return nullptr;
    auto dir = catalog::instance_dir_for_slug(ctx.state, slug);
    if (!dir) return nullptr;
    fs::path log = *dir / ".minecraft" / "logs" / "latest.log";
    auto text = read_log_tail(log.string());
    if (!text) return nullptr;
    // The scan copies its finds into strings of its own, so nothing in the answer refers to the
    // log text once this returns.
    return analyse_log(lossy_utf8(*text), report);
}

Result<json> open_crash_reports_dir(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    auto dir = catalog::instance_dir_for_slug(ctx.state, slug);
    if (!dir) return fail(fmt::format("Папка сборки не определяется: {}", dir.error()));
    fs::path reports = *dir / ".minecraft" / "crash-reports";
    struct stat st {};
    // A build that has not crashed may have no such folder, which is answered in the player's
    // terms instead of handing the desktop a path that does not exist.
    if (::stat(reports.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("Игра ещё не писала отчётов о падении для этой сборки");
    if (auto opened = ctx.desktop.open_path(reports.string()); !opened)
        return fail(fmt::format("Не удалось открыть файловый менеджер: {}", opened.error()));
    return nullptr;
}

}  // namespace corvesta::game

CV_COMMAND_FAMILY(crash_log_analysis) {
    using namespace corvesta::game;
    t.add("crash_parse_log", CommandMode::Task, crash_parse_log);
    t.add("open_crash_reports_dir", CommandMode::Task, open_crash_reports_dir);
}
