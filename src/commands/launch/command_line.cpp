/*
 * Computes the parts of the game's command line from the version file, the player, the settings
 * and the machine. select_version_arguments picks the templates, build_launch_placeholders builds
 * the value map (running build_classpath on the way), and substitute_placeholders joins the two.
 * The version file is read through member and text_member, which treat a value of the wrong type
 * like a missing one, so each caller falls back to its own default instead of failing. Nothing is
 * kept between calls; apart from their arguments the functions look only at file presence,
 * environment variables, the memory size and the backend addresses.
 */
#include "commands/launch/command_line.hpp"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

// Answers null both for a missing key and for an obj that is not an object, so lookups can be
// nested without checking each level's type. The pointer leads into obj and lives no longer than
// it.
const json* member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* text_member(const json& obj, std::string_view key) {
    const json* v = member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Keeps empty pieces: "a::b" gives three, and an empty text gives one empty piece. The views point
// into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string_view::npos ? s.npos : at - pos));
        if (at == std::string_view::npos) return out;
        pos = at + 1;
    }
}

// The "os" test of a library rule: a text "arch" never matches.
bool library_os_matches(const json& rule) {
    const json* os = member(rule, "os");
    // A rule without an "os" object, or with an empty one, is tied to no system and so matches.
    if (!os || !os->is_object() || os->empty()) return true;
    if (const std::string* name = text_member(*os, "name"); name && *name != "linux") return false;
    if (text_member(*os, "arch")) return false;
    return true;
}

// The rules run in order and the last one that matches decides. An allow followed by a disallow
// for "linux" sets the flag to true, then false, and the library is dropped; if the disallow names
// "osx" it is skipped and the library stays. No rules array means allowed, but an empty array
// means not allowed, unlike in argument_applies.
bool library_allowed(const json& lib) {
    const json* rules = member(lib, "rules");
    if (!rules || !rules->is_array()) return true;
    if (rules->empty()) return false;
    bool allowed = false;
    for (const auto& rule : *rules) {
        // A rule that is empty or not an object counts as an unconditional allow, which a later
        // matching rule can still overturn.
        if (!rule.is_object() || rule.empty()) {
            allowed = true;
            continue;
        }
        if (!library_os_matches(rule)) continue;
        const std::string* action = text_member(rule, "action");
        // Any action except the exact text "disallow" allows, a missing one included.
        // argument_applies differs for unknown words: there only "allow" allows.
        allowed = !(action && *action == "disallow");
    }
    return allowed;
}

// Prefers the path written under downloads.artifact and otherwise derives the Maven layout from
// the name: "org.lwjgl:lwjgl:3.3.1:natives-linux" becomes
// org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar. Fewer than three parts give none; parts
// after the fourth are ignored.
std::optional<std::string> library_relative_path(const json& lib) {
    if (const json* d = member(lib, "downloads"))
        if (const json* a = member(*d, "artifact"))
            if (const std::string* p = text_member(*a, "path")) return *p;
    const std::string* name = text_member(lib, "name");
    if (!name) return std::nullopt;
    auto parts = split(*name, ':');
    if (parts.size() < 3) return std::nullopt;
    std::string group(parts[0]);
    for (char& c : group)
        if (c == '.') c = '/';
    std::string file = parts.size() == 3 ? fmt::format("{}-{}.jar", parts[1], parts[2])
                                         : fmt::format("{}-{}-{}.jar", parts[1], parts[2], parts[3]);
    return fmt::format("{}/{}/{}/{}", group, parts[1], parts[2], file);
}

// Starts from "not allowed" and lets the last matching rule decide, so an argument whose rules all
// fail to match is left out. A missing or empty rules array puts no condition on the argument.
bool argument_applies(const json& arg) {
    const json* rules = member(arg, "rules");
    if (!rules || !rules->is_array() || rules->empty()) return true;
    bool allowed = false;
    for (const auto& rule : *rules) {
        if (!rule.is_object()) {
            allowed = true;
            continue;
        }
        const std::string* action_text = text_member(rule, "action");
        std::string action = action_text ? *action_text : "allow";
        bool os_ok = true;
        if (const json* os = member(rule, "os"); os && os->is_object() && !os->empty())
            if (const std::string* name = text_member(*os, "name"); name && *name != "linux") os_ok = false;
        bool features_ok = true;
        // A rule that asks for any feature never matches, whatever value it wants, so arguments
        // that depend only on features stay off the command line.
        if (const json* f = member(rule, "features"); f && f->is_object() && !f->empty()) features_ok = false;
        if (os_ok && features_ok) allowed = action == "allow";
    }
    return allowed;
}

// Version files before 1.13 have no "arguments": their game options are one text, and the JVM
// options are the launcher's to give.
const std::string* legacy_game_arguments(const json& version_json) {
    if (const json* args = member(version_json, "arguments"); args && args->is_object()) return nullptr;
    return text_member(version_json, "minecraftArguments");
}

// Tests for one white-space character at byte i and moves i past it only on a match; on false i is
// unchanged, so a loop must stop or step by itself. i must be below s.size().
bool is_unicode_space(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        ++i;
        return true;
    }
    // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
    // U+2029, U+202F, U+205F, U+3000.
    auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    // Reads beyond the end give 0, so a sequence cut short by the end of the text matches none of
    // the cases below.
    if (c == 0xc2 && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) {
        i += 2;
        return true;
    }
    if (c == 0xe1 && at(i + 1) == 0x9a && at(i + 2) == 0x80) {
        i += 3;
        return true;
    }
    if (c == 0xe2 && at(i + 1) == 0x80) {
        unsigned char d = at(i + 2);
        // As third bytes, 0x80 to 0x8a are U+2000 to U+200A, and 0xa8, 0xa9 and 0xaf are U+2028,
        // U+2029 and U+202F.
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) {
            i += 3;
            return true;
        }
    }
    if (c == 0xe2 && at(i + 1) == 0x81 && at(i + 2) == 0x9f) {
        i += 3;
        return true;
    }
    if (c == 0xe3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) {
        i += 3;
        return true;
    }
    return false;
}

}  // namespace

// The order is part of the result, because Java searches the class path from left to right:
// libraries keep the version file's order and the client jar comes last. Only libraries are
// checked for presence; the client jar's path is added whether or not the file exists.
std::string build_classpath(const json& version_json, const fs::path& game_dir) {
    if (!version_json.is_object()) return {};
    std::vector<std::string> list;
    std::set<std::string> taken;
    // The set finds repeats and the vector keeps the order, so a path listed twice stays at its
    // first place only.
    auto take = [&](std::string p) {
        if (taken.insert(p).second) list.push_back(std::move(p));
    };
    if (const json* libs = member(version_json, "libraries"); libs && libs->is_array()) {
        for (const auto& lib : *libs) {
            // An entry that is not an object skips the rules test on purpose: it then gets no path
            // below and is logged there, instead of disappearing without a trace.
            if (lib.is_object() && !library_allowed(lib)) continue;
            auto rel = lib.is_object() ? library_relative_path(lib) : std::nullopt;
            if (!rel) {
                eprintln(fmt::format("[launch_v2] classpath: library без downloads.path и name, пропуск: {}",
                                     jsonx::compact(lib)));
                continue;
            }
            fs::path full = game_dir / "libraries" / *rel;
            struct stat st {};
            if (::stat(full.c_str(), &st) != 0) {
                eprintln(
                    fmt::format("[launch_v2] classpath: файл отсутствует, пропуск: {}", path_text(full)));
                continue;
            }
            take(path_text(full));
        }
    }
    // The id "1.20.1" gives versions/1.20.1/1.20.1.jar. Without a text id the class path holds
    // libraries alone.
    if (const std::string* id = text_member(version_json, "id"))
        take(path_text(game_dir / "versions" / *id / (*id + ".jar")));
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ':';
        out += list[i];
    }
    return out;
}

LaunchPlaceholders build_launch_placeholders(const install::BuildRuntime& build, const fs::path& game_dir,
                                             const fs::path& natives_dir, const LaunchPlayer& player) {
    LaunchPlaceholders m;
    // The uuid is handed on without its dashes, both as auth_uuid and inside auth_session.
    std::string uuid;
    for (char c : player.uuid)
        if (c != '-') uuid += c;
    // Used when the version file names no asset index by id.
    std::string assets_index = "legacy";
    if (const json* ai = member(build.version_json, "assetIndex"))
        if (const std::string* id = text_member(*ai, "id")) assets_index = *id;
    const std::string dir = path_text(game_dir);
    const std::string assets = path_text(game_dir / "assets");
    m["auth_player_name"] = player.username;
    m["auth_uuid"] = uuid;
    m["auth_access_token"] = player.access_token;
    m["auth_xuid"] = player.xuid.value_or("");
    m["user_type"] = player.user_type.value_or("msa");
    m["clientid"] = "corvesta-launcher";
    m["version_name"] = build.mc_version;
    m["version_type"] = "release";
    m["game_directory"] = dir;
    // One folder under two names, so that templates written with either of them resolve.
    m["assets_root"] = assets;
    m["game_assets"] = assets;
    m["assets_index_name"] = assets_index;
    m["natives_directory"] = path_text(natives_dir);
    m["classpath"] = build_classpath(build.version_json, game_dir);
    m["classpath_separator"] = ':';
    m["launcher_name"] = "corvesta";
    m["launcher_version"] = std::string(kAppVersion);
    m["library_directory"] = path_text(game_dir / "libraries");
    // For a newer file these two names stay out of the map, and substitute_placeholders would
    // leave them as written.
    if (legacy_game_arguments(build.version_json)) {
        m["user_properties"] = "{}";
        // The session text older games read: the same token as auth_access_token, and the uuid.
        m["auth_session"] = fmt::format("token:{}:{}", player.access_token, uuid);
    }
    return m;
}

// The templates come back with their ${...} names still in place; substitute_placeholders must run
// on them before use. A "which" other than "jvm" or "game" gives an empty list for an old file.
std::vector<std::string> select_version_arguments(const json& version_json, std::string_view which) {
    std::vector<std::string> out;
    if (const std::string* legacy = legacy_game_arguments(version_json)) {
        // Where a newer file lists these two among its own JVM arguments.
        if (which == "jvm") return {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"};
        // Several blanks in a row make split return empty pieces; they are dropped here, or the
        // game would receive empty arguments.
        if (which == "game")
            for (auto part : split(*legacy, ' '))
                if (!part.empty()) out.emplace_back(part);
        return out;
    }
    const json* args = member(version_json, "arguments");
    const json* list = args ? member(*args, which) : nullptr;
    // A missing or ill-typed list means no arguments, not an error.
    if (!list || !list->is_array()) return out;
    for (const auto& el : *list) {
        if (el.is_string()) {
            out.push_back(el.get<std::string>());
        } else if (el.is_object()) {
            if (!argument_applies(el)) continue;
            // The value is one text or a list of texts. Each list element becomes an argument of
            // its own, so ["--width", "800"] adds two; elements that are not text are passed over.
            const json* value = member(el, "value");
            if (!value) continue;
            if (value->is_string()) {
                out.push_back(value->get<std::string>());
            } else if (value->is_array()) {
                for (const auto& v : *value)
                    if (v.is_string()) out.push_back(v.get<std::string>());
            }
        }
    }
    return out;
}

// Makes a single pass from left to right and does not scan inserted values again, so a player name
// that contains "${classpath}" stays plain text. One template gives exactly one argument, even
// when its value holds blanks.
std::vector<std::string> substitute_placeholders(const std::vector<std::string>& templates,
                                                 const LaunchPlaceholders& values) {
    std::vector<std::string> out;
    out.reserve(templates.size());
    for (const auto& t : templates) {
        std::string r;
        size_t i = 0;
        while (i < t.size()) {
            // With no closing brace the "$" is copied like any other character, and so is the rest
            // of the text.
            if (t[i] == '$' && i + 2 < t.size() && t[i + 1] == '{') {
                size_t close = t.find('}', i + 2);
                if (close != std::string::npos) {
                    // The map compares with std::less<>, so the view can be looked up without
                    // building a string first.
                    std::string_view name(t.data() + i + 2, close - i - 2);
                    auto it = values.find(name);
                    if (it != values.end())
                        r += it->second;
                    else
                        r.append(t, i, close - i + 1);
                    i = close + 1;
                    continue;
                }
            }
            r += t[i++];
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Parsing serves only to check the document. What goes into the option is the body exactly as
// received, byte for byte, and not a re-serialized form.
std::optional<std::string> authlib_prefetched_property(std::string_view body) {
    // Base64 turns three bytes into four characters, so the size limit also keeps the option to
    // roughly 5,500 characters.
    if (body.empty() || body.size() > kMetadataMaxBytes) return std::nullopt;
    // The launcher's one reader, with its depth limit: the body comes from the network.
    auto parsed = jsonx::parse_lenient(body);
    if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
    const json& v = *parsed;
    const std::string* key = text_member(v, "signaturePublickey");
    const json* meta = member(v, "meta");
    if (!key || key->empty() || !meta || !meta->is_object()) return std::nullopt;
    return fmt::format("-D{}={}", "authlibinjector.yggdrasil.prefetched", base64::encode(body));
}

namespace {

// A path's text without a leading "\\?\".
std::string strip_verbatim_prefix(const fs::path& p) {
    std::string t = path_text(p);
    if (t.starts_with("\\\\?\\")) t.erase(0, 4);
    return t;
}

}  // namespace

// Java hands the text after "=" in -javaagent to the agent as its argument; here that is the API
// root. The -D options become system properties that code inside the game's JVM can read.
std::vector<std::string> agent_and_session_args(const fs::path& agent_jar, std::string_view token,
                                                const std::optional<std::string>& prefetched) {
    std::vector<std::string> out;
    out.push_back(fmt::format("-javaagent:{}={}", strip_verbatim_prefix(agent_jar), yggdrasil_api_root()));
    if (prefetched) out.push_back(*prefetched);
    if (!token.empty()) out.push_back(fmt::format("-D{}={}", "corvesta.session.token", token));
    // Trailing slashes are dropped, so "host//" ends up as "host". The empty test stops the loop
    // when the text consists of slashes alone.
    std::string origin = backend_base_url();
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    out.push_back(fmt::format("-D{}={}", "corvesta.session.backend", origin));
    return out;
}

uint64_t total_memory_bytes() {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return 0;
    // sysinfo counts memory in blocks of mem_unit bytes. The cast comes before the multiplication
    // so that the product is formed in 64 bits even where totalram is narrower.
    return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

// Sets aside a quarter of the memory, but at least 2048 MiB, and grants the rest with a floor of
// 1024. 16384 sets aside 4096 and gives 12288; 4096 sets aside 2048 and gives 2048; 2048 leaves
// nothing over and gives the floor, 1024.
uint32_t max_heap_mb(uint32_t total_mb) {
    if (total_mb == 0) return 0;
    uint32_t reserve = std::max<uint32_t>(total_mb / 4, 2048);
    // The comparison guards an unsigned subtraction, which would wrap round to a huge heap on a
    // small machine.
    uint32_t available = total_mb > reserve ? total_mb - reserve : 0;
    return std::max<uint32_t>(available, 1024);
}

uint32_t clamp_heap_mb(uint32_t request_mb, uint64_t total_bytes) {
    uint32_t total = static_cast<uint32_t>(total_bytes >> 20);
    // Unknown memory has to be handled first: max_heap_mb(0) is 0, and the minimum below would
    // then grant no heap at all. With 8192 MiB a request for 8192 is cut to 6144.
    if (total == 0) return request_mb;
    return std::min(request_mb, max_heap_mb(total));
}

// A value that is too small is replaced, not raised to the limit: 512 gives 4096, not 1024.
uint32_t requested_heap_mb(std::optional<uint32_t> ram_mb) {
    return ram_mb && *ram_mb >= 1024 ? *ram_mb : 4096;
}

// Counts in hundredths of 1024 MiB; adding 512, half the divisor, rounds to the nearest. 3000
// gives 300512 / 1024 = 293, shown as 2,93, and 1536 gives 150, shown as 1,5.
std::string format_size_gb(uint32_t mib) {
    uint64_t h = (static_cast<uint64_t>(mib) * 100 + 512) / 1024;
    uint64_t whole = h / 100, frac = h % 100;
    if (frac == 0) return fmt::format("{} ГБ", whole);
    if (frac % 10 == 0) return fmt::format("{},{} ГБ", whole, frac / 10);
    return fmt::format("{},{:02} ГБ", whole, frac);
}

namespace {

// `non_blank_text`: the text when it holds something other than white space.
std::optional<std::string> non_blank_text(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    size_t i = 0;
    while (i < s->size()) {
        // is_unicode_space moves i itself, so the loop needs no step of its own. The first other
        // character ends it, and the text is returned untrimmed.
        if (!is_unicode_space(*s, i)) return s;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> quick_play_server(const std::optional<std::string>& auto_join) {
    if (auto v = non_blank_text(auto_join)) return v;
    const char* env = std::getenv("CORVESTA_QUICKPLAY_SERVER");
    if (!env) return std::nullopt;
    std::string s(env);
    // An environment variable can hold any bytes; one that is not valid UTF-8 counts as not set.
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return non_blank_text(s);
}

std::string main_class_of(const json& version_json) {
    if (const std::string* m = text_member(version_json, "mainClass")) return *m;
    return "net.minecraft.client.main.Main";
}

// Describes a path by its traits without giving the path itself: "/opt/игры/a b" becomes
// "ascii=false len=13 space=1". The optional parts appear only when they apply.
std::string path_diagnostics(const fs::path& p) {
    std::string t = strip_verbatim_prefix(p);
    std::vector<std::string> parts;
    bool ascii = true;
    for (unsigned char c : t)
        if (c >= 128) ascii = false;
    parts.push_back(fmt::format("ascii={}", ascii ? "true" : "false"));
    size_t units = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        // The length is in UTF-16 units, not bytes: continuation bytes are skipped, and a lead
        // byte of 0xf0 or more starts a character beyond U+FFFF, which takes two units.
        if ((c & 0xc0) == 0x80) continue;
        units += c >= 0xf0 ? 2 : 1;
    }
    parts.push_back(fmt::format("len={}", units));
    if (t.find(' ') != std::string::npos) parts.push_back("space=1");
    std::string chars;
    for (char c : std::string_view("=;!#%&^'`$"))
        if (t.find(c) != std::string::npos) chars += c;
    if (!chars.empty()) parts.push_back(fmt::format("chars={}", chars));
    bool trail = false;
    size_t pos = 0;
    while (pos <= t.size() && !trail) {
        size_t at = t.find_first_of("/\\", pos);
        std::string_view el(t.data() + pos, (at == std::string::npos ? t.size() : at) - pos);
        // One past the end marks the last component as done and ends the loop. A path ending in a
        // separator gives an empty last component, which is skipped.
        pos = at == std::string::npos ? t.size() + 1 : at + 1;
        if (el.empty() || el == "." || el == "..") continue;
        if (el.back() == ' ' || el.back() == '.') trail = true;
    }
    if (trail) parts.push_back("trail=1");
    // Clearing bit 0x20 below turns a lower-case ASCII letter into its capital: 'c' (0x63) becomes
    // 'C' (0x43).
    if (t.size() >= 2 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':')
        parts.push_back(fmt::format("drive={}", static_cast<char>(t[0] & ~0x20)));
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

// Compares component by component, so a cache at /data/jre does not claim /data/jre-old/bin/java.
// The test is on text alone: "." and ".." are folded, but symbolic links are not followed.
bool java_is_from_jre_cache(const std::optional<fs::path>& cache, const fs::path& java) {
    if (!cache) return false;
    auto c = cache->lexically_normal(), j = java.lexically_normal();
    auto ci = c.begin(), ji = j.begin();
    for (; ci != c.end(); ++ci, ++ji) {
        if (ci->empty() && std::next(ci) == c.end()) break;  // a trailing separator
        if (ji == j.end() || *ci != *ji) return false;
    }
    return true;
}

std::string launch_environment_summary(const fs::path& agent_jar, const fs::path& java,
                                       const fs::path& game_dir, bool in_cache) {
    std::vector<std::string> parts;
    parts.push_back(fmt::format("agent[{}]", path_diagnostics(agent_jar)));
    parts.push_back(fmt::format("java[{} {}]", in_cache ? "bundled" : "system", path_diagnostics(java)));
    parts.push_back(fmt::format("inst[{}]", path_diagnostics(game_dir)));
    if (in_cache) {
        // For <runtime>/bin/java this is the runtime's own folder; only its name is reported.
        fs::path two_up = java.parent_path().parent_path();
        if (java.has_parent_path() && java.parent_path().has_parent_path()) {
            std::string name = path_text(two_up.filename());
            // A name that is too long or has other characters is left out, so no blank or bracket
            // from it can be mistaken for the summary's own separators.
            bool ok = name.size() <= 48;
            for (char c : name)
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '+' || c == '-'))
                    ok = false;
            if (ok) parts.push_back(fmt::format("jre={}", name));
        }
    }
    std::vector<std::string> env;
    // Java runtimes read variables like these on their own, so they can change a launch without
    // showing on its command line. A value of 12 bytes is reported as CLASSPATH(12).
    for (const char* var : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "OPENJ9_JAVA_OPTIONS",
                            "IBM_JAVA_OPTIONS", "CLASSPATH"})
        if (const char* v = std::getenv(var)) env.push_back(fmt::format("{}({})", var, std::strlen(v)));
    if (!env.empty()) {
        std::string e = "env=";
        for (size_t i = 0; i < env.size(); ++i) {
            if (i) e += ',';
            e += env[i];
        }
        parts.push_back(e);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

}  // namespace corvesta::launch
