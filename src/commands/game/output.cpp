/*
 * Turns the game's raw output into load progress, crash notices, a tail of recent lines and
 * events. A reader gathers the bytes of one pipe into lines; parse_load_line takes the load
 * records out and updates LoadState under load_lock. What remains is masked, and only the masked
 * text is echoed, classified, kept under out.m and emitted. Crash notices travel through
 * CrashChannel, which reports itself closed when its last sender is gone and its queue is empty. A
 * crash without a report path is held back by its reader until the lines after it have been
 * collected.
 */
#include "commands/game/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/game/crash_watch.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace corvesta::game {

namespace {

constexpr std::string_view kLoadPrefix = "[cv-load] ";

// Length of a Unicode white-space character starting at s[i], 0 when there is none.
size_t space_len_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // These characters take two or three bytes in UTF-8, so they are compared as whole sequences.
    auto rest = s.substr(i);
    for (std::string_view w :
         {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
          "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"})
        if (rest.starts_with(w)) return w.size();
    return 0;
}

// Length of a white-space character ending at s[end-1], 0 when there is none.
size_t space_len_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        size_t start = end - len;
        // The match has to be exactly as long as the piece tried, so it ends at `end`. The last
        // byte of "à" (C3 A0) is therefore not taken for that of a no-break space (C2 A0).
        if (space_len_at(s, start) == len) return len;
    }
    return 0;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = space_len_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return s.substr(i);
}

// Tells a new log record from the continuation lines of the one before, such as a stack trace,
// which lack the bracketed level.
bool is_record_start(std::string_view line) {
    if (!line.starts_with("[")) return false;
    for (std::string_view lvl : {"/TRACE]", "/DEBUG]", "/INFO]", "/WARN]", "/ERROR]", "/FATAL]"})
        if (line.find(lvl) != std::string_view::npos) return true;
    return false;
}

size_t count_char(std::string_view s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// Without a path the game said that its report could not be saved.
struct CrashLine {
    std::optional<std::string> path;
};

std::optional<CrashNotice> take_pending_crash_text(std::optional<PendingCrashText>& pending);
std::string_view trim_unicode_end(std::string_view s);

std::optional<CrashLine> crash_line(std::string_view line) {
    auto pos = line.find("/FATAL]");
    if (pos == std::string_view::npos || pos == 0 || !line.starts_with("[")) return std::nullopt;
    // Exactly the time and thread brackets may open before the level, as in "[12:00:01] [Render
    // thread/FATAL]". A record that merely quotes such a line, say in chat, has more of them and
    // is refused.
    if (count_char(line.substr(0, pos), '[') != 2) return std::nullopt;
    std::string_view rest = strip_log_tag(line.substr(pos + 7));
    if (rest.starts_with(":")) rest.remove_prefix(1);
    rest = trim_start(rest);
    constexpr std::string_view kProblem = "Minecraft ran into a problem!";
    if (!rest.starts_with(kProblem)) return std::nullopt;
    std::string_view r = trim_start(rest.substr(kProblem.size()));
    if (trim_unicode_end(r) == "Crash report could not be saved.") return CrashLine{};
    constexpr std::string_view kSaved = "Report saved to:";
    if (!r.starts_with(kSaved)) return std::nullopt;
    std::string_view path = trim_unicode(r.substr(kSaved.size()));
    if (path.empty()) return std::nullopt;
    return CrashLine{std::string(path)};
}

bool valid_int(const json& v) {
    // The JSON library keeps non-negative numbers as unsigned; one above INT64_MAX would turn
    // negative in get<int64_t>, so it is refused.
    return v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX));
}

// A "[cv-load] " record, or none when it does not have the load-line shape.
struct LoadLine {
    std::optional<std::vector<Bar>> bars;
    std::optional<int64_t> heap_used;
    std::optional<int64_t> heap_max;
    bool done = false;
    std::optional<std::string> message;
};

// One field of the wrong type rejects the whole record, so a half-read one is never applied.
// Unknown keys are passed over, and null counts as absent except for "done".
std::optional<LoadLine> read_load_line(std::string_view text) {
    auto doc = jsonx::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    LoadLine l;
    for (const auto& [k, v] : doc->items()) {
        if (k == "bars") {
            if (v.is_null()) continue;
            if (!v.is_array()) return std::nullopt;
            std::vector<Bar> bars;
            for (const auto& b : v) {
                if (!b.is_object()) return std::nullopt;
                auto label = b.find("label");
                auto cur = b.find("current");
                auto tot = b.find("total");
                if (label == b.end() || cur == b.end() || tot == b.end()) return std::nullopt;
                if (!label->is_string() || !valid_int(*cur) || !valid_int(*tot)) return std::nullopt;
                bars.push_back({label->get<std::string>(), cur->get<int64_t>(), tot->get<int64_t>()});
            }
            l.bars = std::move(bars);
        } else if (k == "heapUsed" || k == "heapMax") {
            if (v.is_null()) continue;
            if (!valid_int(v)) return std::nullopt;
            (k == "heapUsed" ? l.heap_used : l.heap_max) = v.get<int64_t>();
        } else if (k == "done") {
            if (!v.is_boolean()) return std::nullopt;
            l.done = v.get<bool>();
        } else if (k == "message") {
            if (v.is_null()) continue;
            if (!v.is_string()) return std::nullopt;
            l.message = v.get<std::string>();
        }
    }
    return l;
}

void apply_load_line(LoadState& s, const LoadLine& l, uint64_t now) {
    // Each record replaces the values of the one before: heap numbers or a message it does not
    // carry are cleared, not kept.
    s.last_load_line_at = now;
    s.heap_used =
        l.heap_used && *l.heap_used >= 0 ? std::optional<uint64_t>(uint64_t(*l.heap_used)) : std::nullopt;
    // A maximum of 0 is dropped as meaningless, while 0 bytes used is kept.
    s.heap_max =
        l.heap_max && *l.heap_max > 0 ? std::optional<uint64_t>(uint64_t(*l.heap_max)) : std::nullopt;
    s.message.reset();
    if (l.message) {
        auto t = trim_unicode(*l.message);
        if (!t.empty()) s.message = std::string(t);
    }
    // Without "bars" the record says nothing about stages, so stage, progress_bar_seen and
    // loader_done_at stay. An empty list goes on below and can end the loading.
    if (!l.bars) {
        s.bar.reset();
        return;
    }
    // The first bar with a total that is not the overall "Minecraft Progress" is shown; the second
    // pass falls back to the overall one. Bars with a total of 0 are skipped in both.
    const Bar* shown = nullptr;
    for (const auto& b : *l.bars)
        if (b.total > 0 && b.label != "Minecraft Progress") {
            shown = &b;
            break;
        }
    if (!shown)
        for (const auto& b : *l.bars)
            if (b.total > 0) {
                shown = &b;
                break;
            }
    if (shown)
        s.bar = Bar{shown->label, std::clamp<int64_t>(shown->current, 0, shown->total), shown->total};
    else
        s.bar.reset();
    bool progress = false, mod = false;
    for (const auto& b : *l.bars) {
        if (b.label == "Minecraft Progress") progress = true;
        if (b.label.starts_with("Mod ")) mod = true;
    }
    if (progress)
        move_stage(s, 4, now);
    else if (mod)
        move_stage(s, 3, now);
    // Read before the update, because the end of loading is the progress bar's absence after an
    // earlier record had it: first a record with the bar, then one without, and the loader is
    // done.
    bool was_seen = s.progress_bar_seen;
    s.progress_bar_seen = was_seen || progress;
    if ((l.done || (was_seen && !progress)) && !s.loader_done_at) {
        s.loader_done_at = now;
        // The skipped stages get the same stamp, so load_run_of counts 0 ms for them and gives the
        // time from here to readiness to the last stage.
        for (size_t k = s.stage + 1u; k < kStageCount; ++k) s.stage_at[k] = now;
        s.stage = kStageCount - 1;
    }
}

std::string_view trim_unicode_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t n = space_len_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    return trim_unicode_end(trim_start(s));
}

CrashChannel::Sender::Sender(std::shared_ptr<CrashChannel> ch) : ch_(std::move(ch)) {
    // Senders are counted from construction. receive answers Closed while the count is 0, so they
    // must exist before anyone waits.
    std::lock_guard lk(ch_->m_);
    ++ch_->senders_;
}

CrashChannel::Sender::~Sender() {
    // A moved-from shared_ptr is null; such a sender has no count to give back.
    if (!ch_) return;
    {
        std::lock_guard lk(ch_->m_);
        --ch_->senders_;
    }
    // Wakes a waiting receiver so that it can see the count reach 0.
    ch_->cv_.notify_all();
}

void CrashChannel::Sender::send(CrashNotice n) const {
    {
        std::lock_guard lk(ch_->m_);
        ch_->items_.push_back(std::move(n));
    }
    ch_->cv_.notify_all();
}

CrashChannel::Recv CrashChannel::receive(CrashNotice& out, Clock::time_point deadline) {
    std::unique_lock lk(m_);
    cv_.wait_until(lk, deadline, [&] { return !items_.empty() || senders_ == 0; });
    // Looked at before the sender count, so notices still queued after the last sender has gone
    // are delivered before Closed is answered.
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Recv::Item;
    }
    return senders_ == 0 ? Recv::Closed : Recv::Timeout;
}

std::optional<CrashNotice> CrashChannel::try_receive() {
    std::lock_guard lk(m_);
    if (items_.empty()) return std::nullopt;
    CrashNotice n = std::move(items_.front());
    items_.pop_front();
    return n;
}

std::optional<uint8_t> classify_load_marker(std::string_view text) {
    // The worker's thread name is enough at any log level; the markers below count only in INFO
    // records.
    if (text.find("[modloading-worker-") != std::string_view::npos) return 3;
    if (text.find("/INFO]") == std::string_view::npos) return std::nullopt;
    if (trim_unicode_end(text).ends_with("Sound engine started")) return 5;
    // The first match wins and later stages stand first, so a line with two markers gets the
    // further stage.
    static constexpr std::pair<std::string_view, uint8_t> kMarkers[] = {
        {"Reloading ResourceManager", 4},
        {"Setting user: ", 3},
        {"Backend library: ", 3},
        {"Launching target '", 2},
        {"Compatibility level set to ", 2},
        {"ModLauncher running", 1},
        {"Loading ImmediateWindowProvider", 1},
        {"adding them to mods collection", 1},
        {"Found mod file", 1},
        {" with Fabric Loader ", 1},
    };
    for (const auto& [marker, stage] : kMarkers)
        if (text.find(marker) != std::string_view::npos) return stage;
    return std::nullopt;
}

std::optional<std::string> parse_load_line(GameMonitor& m, const std::string& line) {
    auto pos = line.find(kLoadPrefix);
    if (pos == std::string::npos) {
        if (!m.ready.load()) {
            uint64_t now = m.ms_since_start();
            std::lock_guard lk(m.load_lock);
            // Asked again under the lock: ready_source is set before m.ready, and from then on the
            // state must not change.
            if (!m.load.ready_source) {
                if (auto s = classify_load_marker(line)) move_stage(m.load, *s, now);
                if (!m.load.sound_started_at && line.find("/INFO]") != std::string::npos &&
                    trim_unicode_end(line).ends_with("Sound engine started"))
                    m.load.sound_started_at = now;
            }
        }
        return line;
    }
    auto parsed = read_load_line(trim_unicode(std::string_view(line).substr(pos + kLoadPrefix.size())));
    if (parsed && !m.ready.load()) {
        uint64_t now = m.ms_since_start();
        std::lock_guard lk(m.load_lock);
        if (!m.load.ready_source) apply_load_line(m.load, *parsed, now);
    }
    // A record can follow other output on the same line: "abc[cv-load] {...}" goes on as "abc".
    // This holds for a record that did not parse as well, so its raw text is not shown.
    std::string_view before = std::string_view(line).substr(0, pos);
    if (trim_unicode(before).empty()) return std::nullopt;
    return std::string(before);
}

// Drops one tag after the level: " [main/Core]: text" becomes ": text". Brackets with a space
// inside are taken for message text and stay.
std::string_view strip_log_tag(std::string_view text) {
    if (text.size() >= 2 && text.starts_with(" [")) {
        auto close = text.find(']', 2);
        if (close != std::string_view::npos && text.substr(2, close - 2).find(' ') == std::string_view::npos)
            return text.substr(close + 1);
    }
    if (text.size() >= 2 && text.starts_with(" (")) {
        auto close = text.find(')', 2);
        if (close != std::string_view::npos && text.substr(2, close - 2).find(' ') == std::string_view::npos)
            return text.substr(close + 1);
    }
    return text;
}

std::vector<CrashNotice> classify_log_line(std::optional<PendingCrashText>& pending,
                                           std::vector<SeenCrash>& seen, std::string_view line,
                                           Clock::time_point now) {
    std::vector<CrashNotice> out;
    if (pending) {
        // Ends the collected text at the next record or at the line limit. The line that ends it
        // is not added but is still examined below as a possible crash of its own.
        if (is_record_start(line) || pending->lines.size() >= kPendingCrashLines) {
            if (auto n = take_pending_crash_text(pending)) out.push_back(std::move(*n));
        } else {
            pending->lines.emplace_back(line);
        }
    }
    auto crash = crash_line(line);
    if (!crash) return out;
    // The same crash can be logged more than once. With a path, the same path is a repeat whenever
    // it comes; without one, only within 2 s of the last sighting. Each repeat moves that time on,
    // so pathless lines at 10, 11.5 and 13 s are one crash.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        bool match = false;
        if (crash->path)
            match = it->report_path == crash->path;
        else if (!it->report_path)
            match = it->at > now || now - it->at <= std::chrono::seconds(2);
        if (match) {
            it->at = now;
            it->repeated = true;
            return out;
        }
    }
    // A crash with a path is announced at once, one without waits for its text. No waiting text is
    // overwritten: a crash line is itself a record start, so the block above has already taken it
    // out.
    seen.push_back({crash->path, now, false});
    if (crash->path)
        out.push_back({crash->path, std::nullopt, now});
    else
        pending = PendingCrashText{now, {}};
    return out;
}

namespace {

std::optional<CrashNotice> take_pending_crash_text(std::optional<PendingCrashText>& pending) {
    if (!pending) return std::nullopt;
    CrashNotice n;
    // The time of the crash line, not of the moment its text was complete.
    n.at = pending->at;
    if (!pending->lines.empty()) {
        std::string text;
        for (size_t i = 0; i < pending->lines.size(); ++i) {
            if (i) text += '\n';
            text += pending->lines[i];
        }
        n.report_text = std::move(text);
    }
    pending.reset();
    return n;
}

}  // namespace

std::optional<std::string> crash_report_path(std::string_view line) {
    constexpr std::string_view kSaved = "Crash report saved to:";
    auto pos = line.find(kSaved);
    if (pos == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(pos + kSaved.size());
    // The game may put this mark before the path: "Crash report saved to: #@!@# /g/crash.txt"
    // gives "/g/crash.txt". 5 is the length of the mark.
    if (auto mark = rest.rfind("#@!@#"); mark != std::string_view::npos) rest = rest.substr(mark + 5);
    rest = trim_unicode(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

bool is_stopping_line(std::string_view line) {
    line = trim_unicode_end(line);
    auto pos = line.find("[Render thread/INFO]");
    if (pos == std::string_view::npos) pos = line.find("[Client thread/INFO]");
    if (pos == std::string_view::npos) return false;
    // The thread bracket must come straight after the time bracket, and the next test allows no
    // other before it, so text quoted inside a message does not count.
    if (!line.starts_with("[") || pos < 2 || line.substr(pos - 2, 2) != "] ") return false;
    if (count_char(line.substr(0, pos), '[') != 1) return false;
    // Both thread brackets are 20 characters long, so one offset serves either.
    std::string_view rest = strip_log_tag(line.substr(pos + 20));
    if (rest.starts_with(":")) rest.remove_prefix(1);
    // Compared whole, so a longer message that merely starts this way is not a stop.
    return rest == " Stopping!";
}

namespace {

void emit_mc_stdout(const CommandContext& app, std::string_view stream, std::string_view line) {
    emit_run_event(app, "launcher://mc-stdout", ojson{{"stream", stream}, {"line", line}});
}

// The per-line pipeline of a reader (parse, echo, crash/stop/tail, event).
void handle_output_line(const CommandContext& app, std::string_view stream, GameMonitor& m,
                        GameOutputState& out, std::optional<PendingCrashText>& pending,
                        const CrashChannel::Sender& tx, const std::string& line, const LaunchSecrets& masks) {
    // Runs on the unmasked line, so masking cannot disturb the JSON of a load record. A line that
    // held nothing else ends here.
    auto parsed = parse_load_line(m, line);
    if (!parsed) return;
    // Whatever the launcher keeps or passes on of a game line holds none of the secrets handed out.
    const std::string text = mask_tokens(*parsed, masks);
    eprintln(text);
    {
        // The seen crashes are shared by the readers of a run, so checking and adding happen under
        // one lock. Sending takes the channel's lock inside this one; the reverse order could
        // deadlock.
        std::lock_guard lk(out.m);
        auto now = Clock::now();
        for (auto& n : classify_log_line(pending, out.seen_crashes, text, now)) tx.send(std::move(n));
        if (auto p = crash_report_path(text)) out.saved_report_path = std::move(*p);
        // Keeps the first such line, while the report path above keeps the last.
        if (!out.stopping_at && is_stopping_line(text)) out.stopping_at = now;
        if (out.output_tail.size() >= kTailLines) out.output_tail.pop_front();
        out.output_tail.push_back(text);
    }
    emit_mc_stdout(app, stream, text);
}

}  // namespace

LaunchSecrets run_secrets(const GameOutputState& out) {
    LaunchSecrets all = out.secrets;
    // Secrets handed out after the start are not in out.secrets, so both sets are joined for
    // masking.
    if (out.handed)
        for (auto& v : out.handed->values()) all.push_back(std::move(v));
    return mask_values(all);
}

void game_exited(GameOutputState& out) {
    std::function<void()> hook;
    {
        std::lock_guard lk(out.m);
        // Taken out under the lock and called after it, so a hook that needs out.m does not
        // deadlock and a second call finds none.
        hook = std::move(out.on_exit);
        // A moved-from std::function may still hold something, hence the explicit reset.
        out.on_exit = nullptr;
    }
    if (hook) hook();
}

void game_output_reader(const CommandContext& app, std::string stream, int fd, std::shared_ptr<GameMonitor> m,
                        std::shared_ptr<GameOutputState> out, CrashChannel::Sender tx) {
    // Closed however the reader ends, so the game gets write errors instead of a full pipe.
    files::HeldFile pipe(fd);
    // Kept per reader, because the lines that follow a crash line come on the same pipe.
    std::optional<PendingCrashText> pending;
    std::string current;
    bool overlong = false;  // the rest of a line past kMaxLineBytes is being dropped
    // True once a line has begun, even an empty one; at the end of the stream it tells an
    // unfinished last line from none.
    bool gathering = false;
    char buf[8192];
    // Kept until the process hands out another secret (a broker renewed the GAME token).
    LaunchSecrets masks;
    // Stands for "not built yet", so the first line builds the masks.
    uint64_t masks_generation = UINT64_MAX;
    auto finish_line = [&] {
        while (!current.empty() && (current.back() == '\r' || current.back() == '\n')) current.pop_back();
        // The generation is read before the secrets: one handed out in between is either already
        // included or changes the number and causes a rebuild at the next line.
        if (uint64_t g = out->handed ? out->handed->generation() : 0; g != masks_generation) {
            masks = run_secrets(*out);
            masks_generation = g;
        }
        // Converted as a whole line, so a character split between two reads is joined first.
        handle_output_line(app, stream, *m, *out, pending, tx, lossy_utf8(current), masks);
        current.clear();
        overlong = false;
        gathering = false;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error drops the unfinished line, but a crash text still waiting is sent below.
        if (n < 0) {
            current.clear();
            gathering = false;
            break;
        }
        if (n == 0) break;
        std::string_view chunk(buf, size_t(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            gathering = true;
            if (!overlong) {
                // current never grows past kMaxLineBytes, so this cannot wrap. What does not fit
                // is dropped up to the next newline, where finish_line clears overlong.
                size_t room = kMaxLineBytes - current.size();
                if (part.size() > room) {
                    current.append(part.substr(0, room));
                    overlong = true;
                } else {
                    current.append(part);
                }
            }
            // The start of the line stays in current and the next read continues it.
            if (nl == std::string_view::npos) break;
            finish_line();
            chunk.remove_prefix(nl + 1);
        }
    }
    if (gathering) finish_line();
    // No further record will end the waiting text. It has to go out before tx is destroyed on
    // return, as the channel may then count as closed.
    if (auto n = take_pending_crash_text(pending)) tx.send(std::move(*n));
}

}  // namespace corvesta::game
