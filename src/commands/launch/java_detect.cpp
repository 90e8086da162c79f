/*
 * Finds the Java runtimes on the machine, reads what they say about themselves and answers the
 * interface's Java commands. Detection turns environment variables, PATH and the search roots into
 * a candidate list without repeats, runs the candidates on the blocking pool, parses their
 * property output and sorts those that answered. Checking a typed path uses the same probe and
 * parser but stops at the first file that exists. The build command takes its number from the
 * build record instead. The candidate list is complete before the first probe starts, so the
 * probes share nothing but the permit counter.
 */
#include "commands/launch/java_detect.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "commands/install/build_runtime.hpp"
#include "commands/launch/java_properties.hpp"
#include "core/command_table.hpp"
#include "core/launch_state.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

// Reads the digits at the front and ignores what follows, so "8u392" gives 8. No leading digit
// gives none, as does a value above 65535; testing after each digit also keeps `v` from
// overflowing on a long run of digits.
std::optional<uint16_t> leading_number(std::string_view s) {
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        v = v * 10 + static_cast<uint32_t>(s[n] - '0');
        if (v > 65535) return std::nullopt;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// stat follows links, so a link to a Java binary counts as a file, while a dangling link does not.
bool is_regular_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void add_java_candidate(const fs::path& path, std::string_view source, std::set<std::string>& seen,
                        std::vector<JavaCandidate>& list) {
    if (!is_regular_following(path)) return;
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    // The canonical path serves only to spot repeats: /usr/bin/java and the JDK file it links to
    // are one entry. The list keeps the path as it was found. If the path can't be resolved, its
    // own text is the key.
    std::string key = ec ? path_text(path) : path_text(canon);
    if (!seen.insert(key).second) return;
    list.push_back({path, std::string(source)});
}

// At most n holders at a time (one counter per detection).
class Permits {
  public:
    explicit Permits(size_t n) : free_(n) {}
    void take() {
        // Blocks the pool thread until a permit is free; the predicate form also covers spurious
        // wakeups.
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return free_ > 0; });
        --free_;
    }
    void give() {
        {
            std::lock_guard lk(m_);
            ++free_;
        }
        // One permit came back, so one waiter is enough; it is woken after the lock is released
        // and can take the mutex at once.
        cv_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t free_;
};

ojson java_runtime_json(const JavaRuntime& r) {
    ojson o = ojson::object();
    o["path"] = r.path;
    o["major"] = r.major;
    o["version"] = r.version;
    o["vendor"] = r.vendor;
    o["source"] = r.source;
    return o;
}

}  // namespace

std::optional<uint16_t> parse_java_major(std::string_view version) {
    version = text::trim(version);
    if (version.empty()) return std::nullopt;
    size_t dot = version.find('.');
    auto first = leading_number(text::trim(version.substr(0, dot)));
    if (!first) return std::nullopt;
    // Java up to 8 reports itself as 1.x, so a leading 1 means the major is the second part:
    // "1.8.0_392" leaves "8.0_392" after the first dot, cut to "8". Anything else, such as
    // "17.0.9", already has its major in front.
    if (*first != 1) return first;
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = version.substr(dot + 1);
    return leading_number(rest.substr(0, rest.find('.')));
}

std::optional<JavaRuntime> parse_java_runtime(std::string_view text, const fs::path& path,
                                              std::string_view source) {
    // The platform release ("17", "1.8") stands in when the full version has no major.
    std::optional<std::string> version, release, vendor;
    // When a property occurs twice the later line wins, since each match overwrites the stored
    // value.
    for_each_java_property(text, [&](std::string_view name, std::string_view value) {
        std::optional<std::string>* into = name == kJavaVersionProperty   ? &version
                                           : name == kJavaReleaseProperty ? &release
                                           : name == kJavaVendorProperty  ? &vendor
                                                                          : nullptr;
        if (into) *into = std::string(text::trim(value));
    });
    std::optional<uint16_t> major = version ? parse_java_major(*version) : std::nullopt;
    if (!major && release) major = parse_java_major(*release);
    if (!major) return std::nullopt;
    JavaRuntime r;
    r.path = path_text(path);
    r.major = *major;
    // The shown version stays the full one even when the major had to come from the release; the
    // release text fills in only when the full version is missing or empty.
    r.version = version && !version->empty() ? *version : release.value_or("");
    r.vendor = vendor.value_or("");
    r.source = std::string(source);
    return r;
}

std::optional<JavaRuntime> probe_java(const fs::path& path, std::string_view source,
                                      std::chrono::milliseconds limit) {
    auto got = process::run_captured(path, {"-XshowSettings:properties", "-version"}, limit);
    if (!got) return std::nullopt;
    // Java prints this block and its version banner on the error stream, so both outputs are
    // parsed as one text.
    return parse_java_runtime(lossy_utf8(got->err) + lossy_utf8(got->out), path, source);
}

namespace {

// `java_search_roots`: /usr/lib/jvm and /Library/Java/JavaVirtualMachines.
std::vector<JavaCandidate> java_search_roots() {
    return {{"/usr/lib/jvm", "система"}, {"/Library/Java/JavaVirtualMachines", "система"}};
}

}  // namespace

std::vector<JavaCandidate> list_java_candidates(const std::vector<JavaCandidate>& roots) {
    std::vector<JavaCandidate> list;
    std::set<std::string> seen;
    // Order matters: the first source to reach a Java gives it its label, so a JAVA_HOME runtime
    // that is also in PATH is listed under JAVA_HOME.
    for (const char* var : {"JAVA_HOME", "JDK_HOME"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        if (!text::is_valid_utf8(s)) continue;
        add_java_candidate(fs::path(s) / "bin" / "java", var, seen, list);
    }
    if (const char* path = std::getenv("PATH")) {
        std::string_view p(path);
        size_t pos = 0;
        while (pos <= p.size()) {
            size_t colon = p.find(':', pos);
            std::string entry(p.substr(pos, colon == std::string_view::npos ? p.npos : colon - pos));
            // Without a further colon `pos` moves past the end and the loop stops. For
            // "/usr/bin:/bin" (13 characters) it goes 0, 9, 14.
            pos = colon == std::string_view::npos ? p.size() + 1 : colon + 1;
            // An empty entry would mean a relative "java" in the launcher's working folder.
            if (entry.empty()) continue;
            if (!entry.ends_with('/')) entry += '/';
            add_java_candidate(fs::path(entry + "java"), "PATH", seen, list);
        }
    }
    for (const auto& root : roots) {
        std::error_code ec;
        fs::directory_iterator it(root.path, ec), end;
        // A root that is missing or can't be read sets `ec` and adds nothing; the other roots are
        // still searched.
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path d = it->path();
            if (!is_dir_following(d)) continue;
            add_java_candidate(d / "bin" / "java", root.source, seen, list);
            // One level deeper is searched too, for runtimes grouped in a subfolder: both
            // <root>/a/bin/java and <root>/a/b/bin/java are found. An unreadable subfolder has its
            // own error code, so it does not end the outer loop.
            std::error_code dec;
            fs::directory_iterator sub(d, dec);
            for (; !dec && sub != end; sub.increment(dec))
                if (is_dir_following(sub->path()))
                    add_java_candidate(sub->path() / "bin" / "java", root.source, seen, list);
        }
    }
    return list;
}

void sort_java_runtimes(std::vector<JavaRuntime>& list) {
    std::stable_sort(list.begin(), list.end(), [](const JavaRuntime& a, const JavaRuntime& b) {
        if (a.major != b.major) return a.major > b.major;
        return a.path < b.path;
    });
}

namespace {

Result<ojson> detect_java_runtimes(const Args&, CommandContext&) {
    std::vector<JavaCandidate> candidates;
    try {
        candidates = runtime::spawn_blocking([] { return list_java_candidates(java_search_roots()); }).get();
    } catch (const std::exception& e) {
        return fail(fmt::format("не удалось перебрать установки Java: {}", e.what()));
    }
    // Shared ownership keeps the counter alive for as long as a queued job holds it.
    auto permits = std::make_shared<Permits>(kDetectParallelProbes);
    std::vector<std::future<std::optional<JavaRuntime>>> probes;
    for (const auto& c : candidates) {
        probes.push_back(runtime::spawn_blocking([c, permits] {
            // The permit is taken before the probe starts, so waiting for it does not eat into the
            // probe's time limit. With 4 permits and 4 s each, ten silent candidates take about
            // three rounds, or 12 s.
            permits->take();
            auto r = probe_java(c.path, c.source);
            permits->give();
            return r;
        }));
    }
    std::vector<JavaRuntime> found;
    // Results are collected in candidate order, not in order of completion. A probe that threw or
    // gave no answer drops out without failing the detection.
    for (auto& f : probes) {
        try {
            if (auto r = f.get()) found.push_back(std::move(*r));
        } catch (const std::exception&) {
        }
    }
    sort_java_runtimes(found);
    ojson out = ojson::array();
    for (const auto& r : found) out.push_back(java_runtime_json(r));
    return out;
}

Result<ojson> probe_java_runtime(const Args& a, CommandContext&) {
    std::string raw = CV_TRY(a.text("path"));
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return fail("Путь не указан");
    fs::path p{std::string(trimmed)};
    // The player may type the binary itself, a Java home or its bin folder. For the home /opt/jdk
    // the second form matches, and the answer carries /opt/jdk/bin/java rather than the typed
    // text.
    for (const fs::path& candidate : {p, p / "bin" / "java", p / "java"}) {
        if (!is_regular_following(candidate)) continue;
        auto r =
            runtime::spawn_blocking([candidate] { return probe_java(candidate, "указана вручную"); }).get();
        // The first existing file decides: if it does not answer as Java, the remaining forms are
        // not tried.
        if (!r) return fail(fmt::format("{} не отвечает как Java", path_text(candidate)));
        return java_runtime_json(*r);
    }
    return fail(
        fmt::format("В {} нет исполняемого файла Java (искали сам файл и bin/{})", path_text(p), "java"));
}

Result<json> build_java_major(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    std::optional<std::string> label = CV_TRY(a.opt_text("versionLabel"));
    std::string bearer = CV_TRY(a.text("bearer"));
    // The slug is checked before it is used to ask for the build record.
    CV_TRY_VOID(catalog::BuildSlug::check(slug));
    auto cancel = CancelScope::own(ctx.state.get<LaunchCancelState>(), true);
    auto build = install::get_build_runtime(ctx, cancel, slug, label, bearer);
    if (!build) return fail(launch_error_message(build.error()));
    // The number is passed on as the record has it, with no clamping to a valid Java major.
    return build->java_major;
}

}  // namespace

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(java_detect) {
    using namespace corvesta::launch;
    t.add("detect_java_runtimes", CommandMode::Task, detect_java_runtimes);
    t.add("probe_java_runtime", CommandMode::Task, probe_java_runtime);
    t.add("build_java_major", CommandMode::Task, build_java_major);
}
