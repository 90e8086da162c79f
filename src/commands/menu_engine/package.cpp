/*
 * Decides whether a signed menu package may be used on this machine, and unpacks its archive under
 * strict rules. precheck_uihost_bundle picks the platform's entry, verifies the signature over the
 * decoded manifest bytes, then parses and validates them; the resulting PackageManifest is what
 * unpack_uihost_package holds the archive to. Unpacking runs in a temporary folder beside the
 * final one: read_strict_archive feeds entries one by one to check_archive_entry, which keeps its
 * running state in an UnpackContext. A rename to the final name comes last, after the read and
 * verify_unpacked_tree have reported no problem.
 */
#include "commands/menu_engine/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/menu_engine/trust.hpp"
#include "platform/archive.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

#ifndef CORVESTA_UIHOST_RELEASE_KEY
#error "CORVESTA_UIHOST_RELEASE_KEY must be set by the build"
#endif

namespace corvesta::menu_engine {

namespace {

// 400 MiB (400 * 1,048,576). Applies both to the summed sizes of the manifest's files and to the
// archive's own size, unless the environment overrides it.
constexpr uint64_t kDefaultMaxPackage = 419'430'400;
// Checked before decoding, so an oversized text costs no decode. A manifest of exactly
// kMaxManifestBytes encodes to 349,526 * 4 = 1,398,104 characters and passes. The cap itself would
// decode to up to 1,048,587 bytes, so the byte limit still has to be tested after decoding.
constexpr size_t kMaxManifestB64 = 1'398'116;
constexpr size_t kMaxManifestBytes = 1'048'576;
constexpr size_t kMaxEntries = 8000;
// parse_package_manifest compares this with json_depth before the parser runs, so 128 nested
// brackets pass and 129 are refused.
constexpr size_t kMaxJsonDepth = 128;
constexpr std::string_view kPlatformKeys[] = {"win-x64", "macos-arm64", "macos-x64", "linux-x64"};

// Compares ranges directly instead of calling std::isalnum, so the answer does not depend on the
// locale and a char above 0x7f is simply refused.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_lower_hex64(std::string_view s) {
    return s.size() == 64 && text::is_lower_hex(s);
}

// Two digits make one byte: "4a" gives 4 << 4 | 10 = 74. An odd length or a non-hex character
// gives nullopt, while an empty text gives an empty string, so the caller has to check the decoded
// length itself.
std::optional<std::string> decode_hex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = text::hex_digit_value(s[i]), lo = text::hex_digit_value(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// An integer written without fraction or exponent that fits 64 bits unsigned.
std::optional<uint64_t> as_u64(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    // Signed values are taken only when not negative; a number written as 1.0 is a float to the
    // JSON library and falls through to nullopt.
    if (v->is_number_integer()) {
        int64_t i = v->get<int64_t>();
        if (i >= 0) return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

// Null for a missing key and also when obj is not an object, so the checks below can look into
// array elements of any type without testing them first. The pointer borrows from obj and is valid
// only while obj lives unchanged.
const json* field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A value of another type counts the same as a missing one, so callers need one null test for
// both.
const std::string* text_field(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Declared ahead of its definition because debug_opt needs it; both unnamed namespace blocks of a
// source file are the same namespace.
std::string debug_text(std::string_view s);

std::string debug_opt(const std::string* s) {
    return s ? fmt::format("Some({})", debug_text(*s)) : "None";
}

// The name becomes a folder below the runtime folder and the root of each archive path. With no
// slash and no leading dot allowed it stays a single segment and can't be "." or "..".
bool valid_top_dir(std::string_view s) {
    if (s.empty() || s.size() > 64 || s.front() == '.') return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The suffix alone satisfies this rule: ".zip" passes for suffix ".zip", since a leading dot is
// allowed here, unlike in valid_top_dir.
bool valid_archive_name(std::string_view s, std::string_view suffix) {
    if (s.empty() || s.size() > 128 || !s.ends_with(suffix)) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Sticks at UINT64_MAX instead of wrapping, so a sum of huge declared sizes can't come out small
// and slip under a limit.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Nesting depth of a JSON text, brackets inside strings not counted.
size_t json_depth(std::string_view s) {
    // Only counts; it doesn't check that brackets match, which is left to the parser. For
    // {"a":[1,"]"]} the answer is 2, as the bracket inside the string is skipped.
    size_t depth = 0, deepest = 0;
    bool in_str = false, esc = false;
    for (char c : s) {
        if (in_str) {
            // The character after a backslash is consumed unseen, so an escaped quote doesn't end
            // the string and in "\\" the second backslash doesn't escape the closing quote.
            if (esc)
                esc = false;
            else if (c == '\\')
                esc = true;
            else if (c == '"')
                in_str = false;
            continue;
        }
        if (c == '"')
            in_str = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

// The character rules of one name segment.
bool segment_chars_ok(std::string_view s) {
    if (s.empty()) return false;
    char first = s.front();
    if (!is_ascii_alnum(first) && first != '_' && first != '-') return false;
    // A single character has only the first-character rule to meet. Longer names may hold spaces
    // and dots inside but not at the end: "a.b" passes, "a." and "a " don't. Since a leading dot
    // is refused too, "." and ".." never pass.
    if (s.size() >= 2) {
        char last = s.back();
        if (!is_ascii_alnum(last) && last != '(' && last != ')' && last != '-' && last != '_') return false;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            char c = s[i];
            if (!is_ascii_alnum(c) && c != ' ' && c != '(' && c != ')' && c != '-' && c != '.' && c != '_')
                return false;
        }
    }
    return true;
}

// Adds the parent folders of a path, not the path itself: "a/b/c" adds "a" and "a/b", and a path
// without a slash adds nothing. The set merges parents shared by several paths.
void add_ancestors(std::string_view path, std::unordered_set<std::string>& out) {
    for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1))
        out.emplace(path.substr(0, pos));
}

}  // namespace

// All three must hold: the mode is present, it is exactly "on", and the build lists the
// uihost_channel feature. An absent mode counts as off.
bool wants_new_menu(const UihostBuild& b) {
    return b.b1_mode && *b.b1_mode == "on" && b.launcher_features.contains("uihost_channel");
}

namespace {

// Rust-like debug form of a text: "a\"b" with quotes, Some("…") / None for an optional one.
std::string debug_text(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned char so that UTF-8 bytes from 0x80 up reach the default branch as large
    // values and are copied unchanged. As a signed char they would be negative and be taken for
    // control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

}  // namespace

// Hex text fixed at build time. It has to decode to 32 bytes, or verify_manifest_signature refuses
// each manifest checked with it.
std::string_view built_in_release_key_hex() {
    return CORVESTA_UIHOST_RELEASE_KEY;
}

// The signature covers the manifest's exact bytes, so callers must pass them as decoded, not as
// JSON written out again. A malformed signature or key gives false, the same as a mismatch.
bool verify_manifest_signature(std::string_view manifest, std::string_view signature,
                               std::string_view release_key_hex) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!signature.empty() && ws(signature.front())) signature.remove_prefix(1);
    while (!signature.empty() && ws(signature.back())) signature.remove_suffix(1);
    // An Ed25519 signature is 64 bytes, that is 21 groups of three and one byte over, so its
    // base64 is 22 * 4 = 88 characters ending in "==". The loop below therefore checks the 86
    // characters before the padding.
    if (signature.size() != 88 || !signature.ends_with("==")) return false;
    for (size_t i = 0; i < 86; ++i) {
        char c = signature[i];
        if (!is_ascii_alnum(c) && c != '+' && c != '/') return false;
    }
    auto sig = base64::decode_strict(signature);
    if (!sig || sig->size() != 64) return false;
    auto key = decode_hex(release_key_hex);
    if (!key || key->size() != 32) return false;
    return crypto::ed25519_verify(*key, manifest, *sig);
}

// Reads the environment at each call. An unset, empty, zero, non-numeric or overflowing value
// falls back to the default rather than failing; surrounding whitespace and one leading plus are
// accepted.
uint64_t max_package_size() {
    const char* v = std::getenv("CV_UIHOST_MAX_PACKAGE");
    if (!v) return kDefaultMaxPackage;
    std::string_view s = text::trim(v);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return kDefaultMaxPackage;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultMaxPackage;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d can't wrap. With n = 1844674407370955161, d = 5
        // still fits and gives exactly UINT64_MAX, while d = 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return kDefaultMaxPackage;
        n = n * 10 + d;
    }
    return n == 0 ? kDefaultMaxPackage : n;
}

namespace {

bool feature_range_resume_enabled(const std::set<std::string>& features) {
    return features.contains("range_resume");
}

}  // namespace

// Windows reserves these device names whatever the case or extension, so the first segment is
// lowered and cut at its first dot: "CON.txt" becomes "con" and is refused. "com1" to "com9" and
// "lpt1" to "lpt9" are refused as well, while "com0" and "com10" pass.
bool not_reserved_name(std::string_view p) {
    std::string first(p.substr(0, p.find('/')));
    for (char& c : first)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view stem = std::string_view(first).substr(0, first.find('.'));
    static constexpr std::string_view kReserved[] = {"con", "prn", "aux", "nul"};
    for (auto r : kReserved)
        if (stem == r) return false;
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
        stem[3] <= '9')
        return false;
    return true;
}

// For one segment on its own, as in a link target. Here each segment gets the device-name test, as
// not_reserved_name sees it as the first one.
bool valid_name_segment(std::string_view s) {
    return !s.empty() && not_reserved_name(s) && segment_chars_ok(s);
}

bool valid_package_path(std::string_view p) {
    // Containment first (no "..", no root, no backslash or drive, no NUL or control byte), then
    // the package format's own narrower rules.
    if (!paths::relative_parts(p) || p.size() > 255) return false;
    // Fifteen slashes means at most 16 segments. The 255 limit above counts bytes, not characters.
    if (std::count(p.begin(), p.end(), '/') > 15) return false;
    for (size_t start = 0;;) {
        size_t end = p.find('/', start);
        std::string_view seg =
            p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty() || !segment_chars_ok(seg)) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Only the first segment is tested for a reserved device name.
    return not_reserved_name(p);
}

// Strictly rising neighbours rule out duplicates and disorder in one pass. std::string compares
// chars as unsigned bytes, which is the order wanted here. Only the first break is reported, as
// one misplaced path could otherwise fill the list; zero or one path passes.
void check_paths_sorted_unique(const std::vector<std::string>& paths, std::string_view label,
                               std::vector<std::string>& errors) {
    for (size_t i = 1; i < paths.size(); ++i) {
        if (!(paths[i - 1] < paths[i])) {
            errors.push_back(fmt::format("{}: пути уникальны и отсортированы по байтам UTF-8", label));
            return;
        }
    }
}

namespace {

// The package's own fields; answers its "os" (null when missing).
const std::string* check_package_header(const json& v, std::vector<std::string>& e) {
    // A missing or non-integer field yields nullopt, which differs from 1, so one comparison
    // covers absent, wrong type and wrong value.
    if (as_u64(field(v, "format")) != std::optional<uint64_t>(1)) e.push_back("format = 1");
    const std::string* os = text_field(v, "os");
    if (!os || std::find(std::begin(kPlatformKeys), std::end(kPlatformKeys), *os) == std::end(kPlatformKeys))
        e.push_back(fmt::format("os только из {}", fmt::join(kPlatformKeys, ", ")));
    if (as_u64(field(v, "protocol")) != std::optional<uint64_t>(1)) e.push_back("protocol = 1");
    const std::string* cef = text_field(v, "cef");
    if (!cef || cef->empty()) e.push_back("cef — непустая строка");
    const std::string* top = text_field(v, "topDir");
    if (!top || !valid_top_dir(*top)) e.push_back("topDir — одно имя каталога без пробелов");
    return os;
}

// What the "files" phase leaves for the later ones.
struct PackageFiles {
    const json* files = nullptr;
    bool files_ok = false;
    std::vector<std::string> file_paths;
    std::unordered_set<std::string> file_set;
};

// Collects faults instead of stopping at the first, so one refusal names them together. An entry
// that breaks one rule is still tested against the others.
PackageFiles check_package_files(const json& v, uint64_t cap, std::vector<std::string>& e) {
    const json* files = field(v, "files");
    bool files_ok = files && files->is_array() && !files->empty();
    if (!files_ok) e.push_back("files — непустой массив");
    if (files_ok && files->size() > kMaxEntries)
        e.push_back(fmt::format("files — не больше {} записей", kMaxEntries));
    std::vector<std::string> file_paths;
    std::unordered_set<std::string> file_set;
    uint64_t total = 0;
    if (files && files->is_array()) {
        for (size_t i = 0; i < files->size(); ++i) {
            const json& f = (*files)[i];
            const std::string* path = text_field(f, "path");
            // Kept even when the path breaks the rules below, so the order check sees the list as
            // written. The manifest is refused anyway, because the fault is recorded.
            if (path) {
                file_paths.push_back(*path);
                file_set.insert(*path);
            }
            if (!path || !valid_package_path(*path))
                e.push_back(fmt::format("files[{}]: недопустимый путь {}", i, debug_opt(path)));
            auto size = as_u64(field(f, "size"));
            if (!size)
                e.push_back(fmt::format("files[{}]: неверный size", i));
            else
                total = sat_add(total, *size);
            const std::string* sha = text_field(f, "sha256");
            if (!sha || !is_lower_hex64(*sha))
                e.push_back(fmt::format("files[{}]: sha256 — 64 строчных hex", i));
            const std::string* mode = text_field(f, "mode");
            if (!mode || (*mode != "0644" && *mode != "0755"))
                e.push_back(fmt::format("files[{}]: mode только 0644 и 0755", i));
        }
    }
    if (total > cap) e.push_back("files: суммарный размер больше потолка размера пакета");
    check_paths_sorted_unique(file_paths, "files", e);
    return {files, files_ok, std::move(file_paths), std::move(file_set)};
}

// The executable has to be listed in files with mode 0755. An invalid path, an unlisted one and a
// wrong mode all end in the same message, since exe_ok only becomes true on a full match.
void check_package_exe(const json& v, const PackageFiles& pf, std::vector<std::string>& e) {
    const json* files = pf.files;
    const bool files_ok = pf.files_ok;
    const std::string* exe = text_field(v, "exe");
    bool exe_ok = false;
    if (exe && valid_package_path(*exe) && files_ok) {
        for (const json& f : *files) {
            const std::string* path = text_field(f, "path");
            if (path && *path == *exe) {
                const std::string* mode = text_field(f, "mode");
                exe_ok = mode && *mode == "0755";
                break;
            }
        }
    }
    if (!exe_ok) e.push_back("exe — путь из files с mode 0755");
}

void check_package_links(const json& v, const PackageFiles& pf, std::vector<std::string>& e) {
    const std::vector<std::string>& file_paths = pf.file_paths;
    const std::unordered_set<std::string>& file_set = pf.file_set;
    if (const json* links = field(v, "links")) {
        if (!links->is_array()) {
            e.push_back("links — массив");
        } else {
            if (links->size() > kMaxEntries)
                e.push_back(fmt::format("links — не больше {} записей", kMaxEntries));
            // Holds parents of files only. A target that exists just as another link, or as a
            // folder holding nothing but links, is therefore not found and is refused below.
            std::unordered_set<std::string> folders;
            for (const auto& p : file_paths) add_ancestors(p, folders);
            std::vector<std::string> link_paths;
            for (size_t i = 0; i < links->size(); ++i) {
                const json& l = (*links)[i];
                const std::string* path = text_field(l, "path");
                if (path) link_paths.push_back(*path);
                if (!path || !valid_package_path(*path) || file_set.contains(*path)) {
                    e.push_back(fmt::format("links[{}]: недопустимый путь {}", i, debug_opt(path)));
                    continue;
                }
                const std::string* target = text_field(l, "target");
                if (!target) {
                    e.push_back(fmt::format("links[{}]: цель — относительный путь", i));
                    continue;
                }
                // Each segment must be ".." or a valid name. An absolute target fails because
                // splitting "/x" gives an empty first segment; a doubled or trailing slash fails
                // the same way, and so does ".".
                bool target_ok = !target->empty();
                for (size_t start = 0; target_ok;) {
                    size_t end = target->find('/', start);
                    std::string seg =
                        target->substr(start, end == std::string::npos ? std::string::npos : end - start);
                    if (seg != ".." && !valid_name_segment(seg)) target_ok = false;
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
                if (!target_ok) {
                    e.push_back(fmt::format("links[{}]: цель — относительный путь, {}", i, *target));
                    continue;
                }
                // From here on the resolved destination is judged, not the written target. The
                // tests run from the root itself, through leaving the package and pointing at a
                // parent of the link, to a destination the package doesn't hold.
                std::string n = paths::link_destination(*path, *target);
                if (n.empty())
                    e.push_back(fmt::format("links[{}]: цель {} — корень рантайма (петля)", i, *target));
                else if (paths::climbs_out(n))
                    e.push_back(fmt::format("links[{}]: цель {} выходит за topDir", i, *target));
                else if (path->starts_with(n + "/"))
                    e.push_back(fmt::format("links[{}]: цель {} — предок самой ссылки (петля)", i, *target));
                else if (!file_set.contains(n) && !folders.contains(n))
                    e.push_back(fmt::format("links[{}]: цели {} нет в пакете", i, n));
            }
            check_paths_sorted_unique(link_paths, "links", e);
        }
    }
}

void check_package_archive(const json& v, const std::string* os, std::vector<std::string>& e) {
    const json* archive = field(v, "archive");
    if (!archive || !archive->is_object()) {
        e.push_back("archive — объект");
        return;
    }
    // With os missing the check falls back to ".tar.gz"; the missing os itself has already been
    // reported by the header check.
    std::string_view suffix = os && *os == "win-x64" ? ".zip" : ".tar.gz";
    const std::string* name = text_field(*archive, "name");
    if (!name || !valid_archive_name(*name, suffix))
        e.push_back(fmt::format("archive.name — имя файла на {}", suffix));
    auto asize = as_u64(field(*archive, "size"));
    if (!asize || *asize < 1)
        e.push_back("archive.size — положительное целое");
    else if (*asize > max_package_size())
        e.push_back("archive.size — больше потолка размера пакета");
    const std::string* asha = text_field(*archive, "sha256");
    if (!asha || !is_lower_hex64(*asha)) e.push_back("archive.sha256 — 64 строчных hex");
}

// Answers an empty list for a valid manifest. The order matters in one place: the exe and link
// checks need the paths gathered by the files check. The os pointer refers into v.
std::vector<std::string> validate_package_manifest(const json& v) {
    std::vector<std::string> e;
    if (!v.is_object()) return {"manifest.json — объект"};
    const uint64_t cap = max_package_size();
    const std::string* os = check_package_header(v, e);
    PackageFiles files = check_package_files(v, cap, e);
    check_package_exe(v, files, e);
    check_package_links(v, files, e);
    check_package_archive(v, os, e);
    return e;
}

}  // namespace

Result<PackageManifest> parse_package_manifest(std::string_view bytes) {
    auto reader_fault = [](std::string_view why) {
        return fail(fmt::format("manifest.json — не JSON в UTF-8: {}", why));
    };
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return reader_fault("метка порядка байтов в начале, line 1 column 1");
    // Measured on the raw text before parsing, so how deep the parser goes is bounded by input
    // already checked.
    if (json_depth(bytes) > kMaxJsonDepth)
        return reader_fault(fmt::format("вложенность глубже {}", kMaxJsonDepth));
    auto v = jsonx::parse_strict(bytes);
    if (!v) return reader_fault(v.error());
    auto errors = validate_package_manifest(*v);
    if (!errors.empty()) return fail(fmt::format("{}", fmt::join(errors, "; ")));
    // The unchecked reads from here on rely on validate_package_manifest having returned no
    // errors: the required fields exist with the right types, and dereferencing as_u64 can't meet
    // a nullopt. A field added here needs its check there first.
    PackageManifest m;
    m.os = (*v)["os"].get<std::string>();
    m.cef = (*v)["cef"].get<std::string>();
    m.top_dir = (*v)["topDir"].get<std::string>();
    m.exe = (*v)["exe"].get<std::string>();
    for (const json& f : (*v)["files"]) {
        m.files.push_back(PackageFile{f["path"].get<std::string>(), f["sha256"].get<std::string>(),
                                      *as_u64(field(f, "size")),
                                      f["mode"].get<std::string>() == "0755" ? 0755u : 0644u});
    }
    if (const json* links = field(*v, "links"))
        for (const json& l : *links)
            m.links.push_back(PackageLink{l["path"].get<std::string>(), l["target"].get<std::string>()});
    const json& a = (*v)["archive"];
    m.archive = PackageArchive{a["name"].get<std::string>(), a["sha256"].get<std::string>(),
                               *as_u64(field(a, "size"))};
    return m;
}

// Each refusal pairs a short code with a text: no_bundle when nothing is offered for this
// platform, bad_signature when the check against the key fails, bad_manifest for the rest. Nothing
// is downloaded or written here.
Expected<UihostPrecheck, PrecheckFailure> precheck_uihost_bundle(const UihostBuild& build,
                                                                 const fs::path& cache_folder,
                                                                 std::string_view release_key_hex) {
    auto refuse = [](std::string code, std::string text) {
        return std::unexpected(PrecheckFailure{std::move(code), std::move(text)});
    };
    if (!build.uihost_bundle) return refuse("no_bundle", "uihostBundle отсутствует в ответе сборки");
    auto it = build.uihost_bundle->per_os.find(std::string(kPlatformKey));
    if (it == build.uihost_bundle->per_os.end())
        return refuse("no_bundle", fmt::format("нет пакета для {}", kPlatformKey));
    const UihostEntry& entry = it->second;
    if (!entry.url || text::trim(*entry.url).empty())
        return refuse("bad_manifest", "пакет без адреса архива");
    if (!entry.manifest_b64 || !entry.sig) return refuse("bad_manifest", "пакет без манифеста или подписи");
    std::string_view b64 = text::trim(*entry.manifest_b64);
    if (b64.size() > kMaxManifestB64) return refuse("bad_manifest", "манифест подозрительно велик");
    auto bytes = base64::decode_strict(b64);
    if (!bytes) return refuse("bad_manifest", "манифест не в base64");
    if (bytes->size() > kMaxManifestBytes) return refuse("bad_manifest", "манифест больше предела размера");
    // Must stay ahead of parsing, so that JSON is only read from bytes the release key has signed.
    if (!verify_manifest_signature(*bytes, *entry.sig, release_key_hex))
        return refuse("bad_signature", "подпись манифеста не сходится с ключом выпуска");
    auto manifest = parse_package_manifest(*bytes);
    if (!manifest) return refuse("bad_manifest", fmt::format("манифест: {}", manifest.error()));
    // The platform key in the build answer lies outside the signature, so the signed os is
    // compared as well. A valid manifest for another platform, filed under this one's key, is
    // refused here.
    if (manifest->os != kPlatformKey)
        return refuse("bad_manifest", fmt::format("пакет для {}, а машина {}", manifest->os, kPlatformKey));
    UihostPrecheck p;
    // Copied before the manifest is moved from below. The hash also names the runtime folder, so
    // packages with different archives get different folders.
    p.archive_sha256 = manifest->archive.sha256;
    p.runtime_folder = cache_folder / p.archive_sha256;
    p.manifest = std::move(*manifest);
    p.archive_url = *entry.url;
    p.signed_thumbprint = entry.signed_thumbprint;
    p.range_resume = feature_range_resume_enabled(build.launcher_features);
    return p;
}

// ---- Strict unpacking ----

namespace {

// 1980-01-01 00:00:00 UTC: 3652 days * 86,400 seconds. Each archive entry must carry exactly this
// mtime.
constexpr uint32_t kEpoch1980 = 315'532'800;
constexpr size_t kDataChunk = 1'048'576;
// Room for folder entries and stray entries beyond what the manifest promises, so that small
// faults are still named by the rules and only a flood of entries ends the read.
constexpr uint64_t kEntrySlack = 1000;

// Prints bytes as numbers, "ab" as [97, 98], so owner names that aren't valid text can still be
// shown in a message.
std::string byte_list(std::string_view s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    return out + "]";
}

std::string quoted_list(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(keys[i]);
    }
    return out + "]";
}

// One for topDir itself, then files, links and their distinct parent folders. Files "bin/a" and
// "bin/b/c" without links give 1 + 2 + 0 + 2 = 5.
uint64_t expected_entries(const PackageManifest& m) {
    std::unordered_set<std::string> folders;
    for (const auto& f : m.files) add_ancestors(f.path, folders);
    for (const auto& l : m.links) add_ancestors(l.path, folders);
    return 1 + m.files.size() + m.links.size() + folders.size();
}

}  // namespace

UnpackContext new_unpack_context(const PackageManifest& manifest, const fs::path& temp_folder) {
    UnpackContext ctx;
    ctx.temp_folder = temp_folder;
    ctx.manifest = manifest;
    // The map points into the context's own manifest copy, so it is filled after that copy is
    // made, and ctx.manifest.files must not be changed afterwards.
    for (const auto& f : ctx.manifest.files) ctx.files_by_path.emplace(f.path, &f);
    for (const auto& l : ctx.manifest.links) ctx.link_targets_by_path.emplace(l.path, l.target);
    return ctx;
}

namespace {

// Uses lstat so that a link is seen as itself and not as what it points to. Only folders and links
// are removed; anything else stays, and the result of the removal is ignored.
void remove_stale_path(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) (void)paths::remove_tree(p);
}

}  // namespace

// Streams one entry to disk while hashing it, then compares the byte count and digest with the
// manifest. On failure the partial file stays behind; unpack_uihost_package removes the whole
// temporary folder.
Status write_package_file(const fs::path& temp_folder, std::string_view rel, const PackageFile& file,
                          uint32_t mode, const EntryReader& data) {
    // Folders on the way are real ones, never a link planted in the unpacking folder.
    auto parts = paths::relative_parts(rel);
    if (!parts) return fail(fmt::format("{}: недопустимый путь", rel));
    auto at = paths::open_parent_beneath(temp_folder, *parts, {.create = true});
    if (!at) return fail(fmt::format("{}: {}", rel, paths::reason(at.error())));
    // O_EXCL makes the open fail if the name already exists, a link included, so nothing already
    // there is overwritten or followed.
    files::HeldFile fd(paths::open_file_at(at->dir.fd(), at->name, O_WRONLY | O_CREAT | O_EXCL));
    if (!fd.valid()) return fail(fmt::format("{}: {}", rel, os_error_text(errno)));
    crypto::Sha256Stream sha;
    std::vector<char> buf(kDataChunk);
    uint64_t count = 0;
    // Allows one chunk past the declared size. For a size of 10, a 12-byte entry is read to its
    // end and refused with its true count, while an endless one stops once the count passes
    // 1,048,586. Either way the count differs from file.size and is refused below.
    const uint64_t limit = sat_add(file.size, kDataChunk);
    Status st;
    while (true) {
        auto n = data(buf.data(), buf.size());
        if (!n) {
            st = fail(fmt::format("{}: {}", rel, n.error()));
            break;
        }
        if (*n == 0) break;
        count += *n;
        if (count > limit) break;  // runs on past its size: neither hashed nor written
        sha.update({buf.data(), *n});
        if (auto w = files::write_all(fd.fd(), {buf.data(), *n}); !w) {
            st = fail(fmt::format("{}: {}", rel, w.error()));
            break;
        }
    }
    ::fchmod(fd.fd(), mode);  // whatever the umask; a failure here is not fatal
    // A failed close can mean that data was not stored, so it counts as an error, but it doesn't
    // replace an earlier one.
    if (auto closed = fd.close(); !closed && st) st = fail(fmt::format("{}: {}", rel, closed.error()));
    if (!st) return st;
    if (count != file.size) return fail(fmt::format("{}: размер {}, в манифесте {}", rel, count, file.size));
    auto digest = sha.finish();
    if (!digest) return fail(fmt::format("{}: {}", rel, digest.error()));
    std::string hex = crypto::to_hex(*digest);
    if (hex != file.sha256)
        return fail(fmt::format("{}: размер или sha256 не совпадают с манифестом ({}, {})", rel, count, hex));
    return {};
}

namespace {

enum class EntryKind { Folder, File, Symlink };

// Returns true to go on with the next entry and false to stop, with the reason left in
// ctx.problems. File contents are written here, whereas folder and link entries are only noted in
// ctx. Called once per entry, in archive order.
bool check_archive_entry(UnpackContext& ctx, std::string_view p, EntryKind kind, uint32_t mode,
                         std::vector<std::string> recorded, std::string_view link_target,
                         const EntryReader& data) {
    auto stop = [&](std::string text) {
        ctx.problems.push_back(std::move(text));
        return false;
    };
    if (!recorded.empty()) {
        for (auto& r : recorded) ctx.problems.push_back(std::move(r));
        return false;
    }
    if (!text::is_valid_utf8(p)) return stop("имя записи не UTF-8");
    // Strict byte order catches repeats too. last_path is compared with the new path, so an empty
    // name is refused even as the first entry. This order also puts a folder or link ahead of
    // whatever lies below it, which the link check further down depends on.
    if (!(std::string_view(ctx.last_path) < p))
        return stop(fmt::format("{}: нарушен порядок записей (по байтам пути, без повторов)", p));
    ctx.last_path = std::string(p);
    ++ctx.entries_read;
    const std::string& top = ctx.manifest.top_dir;
    if (p == top) {
        if (kind != EntryKind::Folder) return stop(fmt::format("{}: topDir должен быть каталогом", p));
        ctx.top_entry_seen = true;
        return true;
    }
    if (!p.starts_with(top + "/"))
        return stop(fmt::format("{}: путь вне topDir {} (абсолютный, «..» или чужой корень)", p, top));
    std::string rel(p.substr(top.size() + 1));
    for (size_t start = 0;;) {
        size_t end = rel.find('/', start);
        // The path rules would refuse a leading dot anyway; testing here first gives the more
        // telling message.
        if (std::string_view(rel).substr(start).starts_with("._"))
            return stop(fmt::format("{}: запись AppleDouble (._*)", p));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!valid_package_path(rel)) return stop(fmt::format("{}: недопустимый путь", p));
    // Paths arrive sorted and "l" sorts before "l/x", so a link that is a parent of this entry is
    // already in archive_links by now.
    for (const auto& link : ctx.archive_links)
        if (rel.starts_with(link + "/")) return stop(fmt::format("{}: путь проходит через симлинк", p));
    switch (kind) {
        case EntryKind::Folder:
            if (mode != 0755) return stop(fmt::format("{}: режим каталога {:o}, ожидался 0o755", p, mode));
            ctx.archive_folders.insert(rel);
            return true;
        case EntryKind::File: {
            auto it = ctx.files_by_path.find(rel);
            if (it == ctx.files_by_path.end()) return stop(fmt::format("лишний файл в архиве: {}", rel));
            const PackageFile& f = *it->second;
            // An entry without a readable mode arrives as 0 and fails this test, as it does the
            // folder and link ones.
            if (mode != f.mode)
                return stop(fmt::format("{}: режим {:o}, в манифесте {:o}", rel, mode, f.mode));
            if (auto w = write_package_file(ctx.temp_folder, rel, f, mode, data); !w) return stop(w.error());
            ctx.archive_files.insert(rel);
            return true;
        }
        case EntryKind::Symlink: {
            if (mode != 0755) return stop(fmt::format("{}: режим симлинка {:o}, ожидался 0o755", p, mode));
            auto it = ctx.link_targets_by_path.find(rel);
            if (it == ctx.link_targets_by_path.end() || it->second != link_target)
                return stop(fmt::format("{}: симлинка с целью {} нет в манифесте", rel, link_target));
            ctx.archive_links.insert(rel);
            // Only queued: this function creates no link on disk, so links from the archive aren't
            // in the way while files are written.
            ctx.pending_links.emplace_back(rel, std::string(link_target));
            return true;
        }
    }
    return false;
}

// An error text ends the unpack; rule violations are left in ctx.problems.
Status read_strict_archive(const fs::path& archive_path, std::string_view os, UnpackContext& ctx) {
    if (os == "win-x64") return fail("zip-пакеты на этой платформе не распаковываются");
    if (auto problem = archive::gzip_header_problem(archive_path)) return fail(*problem);
    auto reader = CV_TRY(archive::TarGzReader::open(archive_path));
    // Both limits derive from the manifest, so a small archive that expands enormously is cut off.
    // A lone 10-byte "bin/app" gives 3 + 1000 = 1003 entries and a stream limit of 10 + 1,048,576
    // + 512 + 1005 * 3 * 512 = 2,592,778 bytes.
    const uint64_t entry_cap = expected_entries(ctx.manifest) + kEntrySlack;
    uint64_t file_bytes = 0;
    for (const auto& f : ctx.manifest.files)
        file_bytes = sat_add(file_bytes, sat_add(f.size, kDataChunk + 512));
    reader.set_stream_limit(sat_add(file_bytes, (entry_cap + 2) * 3 * 512));
    uint64_t seen = 0;
    while (true) {
        auto next = reader.next();
        if (!next) return fail(fmt::format("архив не читается: {}", next.error()));
        if (!*next) return {};
        const archive::TarEntry& e = **next;
        if (++seen > entry_cap)
            return fail(fmt::format("в архиве больше записей, чем обещает манифест ({})", entry_cap));
        // For messages only. The rules are applied to the raw path, so a name that isn't UTF-8 is
        // still seen as such.
        std::string shown = lossy_utf8(e.path);
        EntryKind kind;
        // A zero byte is the older tar mark for a regular file, so it is treated like '0'. Other
        // types, hard links and devices among them, end the read.
        if (e.type == '0' || e.type == '\0')
            kind = EntryKind::File;
        else if (e.type == '5')
            kind = EntryKind::Folder;
        else if (e.type == '2')
            kind = EntryKind::Symlink;
        else
            return fail(fmt::format("запись типа {} — только файл, каталог и симлинк",
                                    archive::tar_type_name(e.type)));
        std::vector<std::string> recorded;
        if (e.uid != 0 || e.gid != 0 || !e.uname.empty() || !e.gname.empty())
            recorded.push_back(fmt::format("{}: uid/gid/uname/gname {}/{}/{}/{}, ожидались 0/0/''/''", shown,
                                           e.uid, e.gid, byte_list(e.uname), byte_list(e.gname)));
        // An entry without an mtime differs from the expected value too, and is shown as 0 in the
        // message.
        if (e.mtime != std::optional<int64_t>(kEpoch1980))
            recorded.push_back(
                fmt::format("{}: mtime {}, ожидался {}", shown, e.mtime.value_or(0), kEpoch1980));
        std::vector<std::string> keys;
        // path and linkpath are let through because tar needs PAX records for names too long for
        // its fixed fields. Other keys are sorted and made unique so the message is stable.
        for (const auto& k : e.pax_keys)
            if (k != "path" && k != "linkpath") keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        if (!keys.empty())
            recorded.push_back(fmt::format("{}: расширенный заголовок PAX {} (xattr и прочее запрещены)",
                                           shown, quoted_list(keys)));
        // Tar writes folders with a trailing slash. Without removing it, "top/" would not equal
        // top_dir and no folder path would pass the segment rules.
        std::string_view path = e.path;
        while (path.ends_with('/')) path.remove_suffix(1);
        // A fault of the stream itself (bad gzip data, a cut archive) ends the whole read, wherever
        // it shows, as one met between entries does.
        std::optional<std::string> stream_fault;
        EntryReader data = [&](char* buf, size_t cap) {
            auto got = reader.read(buf, cap);
            if (!got) stream_fault = got.error();
            return got;
        };
        bool go_on = check_archive_entry(
            ctx, path, kind, e.mode.value_or(0), std::move(recorded),
            kind == EntryKind::Symlink ? std::string_view(e.link_target) : std::string_view(), data);
        if (stream_fault) return fail(fmt::format("архив не читается: {}", *stream_fault));
        // Still a success status: the broken rule is in ctx.problems, and the caller passes ctx on
        // to verify_unpacked_tree.
        if (!go_on) return {};
    }
}

}  // namespace

Result<fs::path> unpack_uihost_package(const fs::path& runtime_folder, const PackageManifest& manifest,
                                       const fs::path& archive_path) {
    struct stat st;
    if (::stat(archive_path.c_str(), &st) != 0)
        return fail(fmt::format("{}: {}", path_text(archive_path), os_error_text(errno)));
    // A cheap comparison of length before any unpacking. Contents are checked file by file against
    // the manifest's sha256 as they are written.
    if (static_cast<uint64_t>(st.st_size) != manifest.archive.size)
        return fail(fmt::format("архив {} байт, в манифесте {}: размер или sha256 не совпадают",
                                static_cast<uint64_t>(st.st_size), manifest.archive.size));
    fs::path final_folder = runtime_folder / manifest.top_dir;
    // Any answer other than "does not exist" counts as taken, so a path that can't be examined is
    // refused too. The lstat also catches a dangling link at that name.
    if (::lstat(final_folder.c_str(), &st) == 0 || errno != ENOENT)
        return fail(fmt::format("{} уже есть — распаковка не перезаписывает", path_text(final_folder)));
    if (::lstat(runtime_folder.c_str(), &st) != 0)
        return fail(fmt::format("{}: {}", path_text(runtime_folder), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("{} — не каталог (симлинк?): распаковка не следует по ссылкам",
                                path_text(runtime_folder)));
    // Placed inside the runtime folder, next to the final name, so the closing rename needs no
    // copy across file systems. The process id keeps two processes from sharing a folder; a
    // leftover under the same name is cleared first.
    fs::path temp = runtime_folder / fmt::format("{}.tmp-{}", manifest.top_dir, ::getpid());
    remove_stale_path(temp);
    if (auto made = files::make_dir_at(AT_FDCWD, temp.c_str()); !made)
        return fail(fmt::format("{}: {} (место занято или гонка за остатком)", path_text(temp),
                                os_error_text(made.error())));
    UnpackContext ctx = new_unpack_context(manifest, temp);
    std::vector<std::string> problems;
    // A read that ended in an error gives just that error, and the tree is verified only when the
    // read itself succeeded. Either way, a non-empty list removes the temporary folder and refuses
    // the package.
    if (auto r = read_strict_archive(archive_path, manifest.os, ctx); !r)
        problems.push_back(r.error());
    else
        problems = verify_unpacked_tree(ctx);
    if (!problems.empty()) {
        remove_stale_path(temp);
        return fail(fmt::format("пакет отвергнут: {}", fmt::join(problems, "; ")));
    }
    // The final name appears only here, once the tree has been accepted, so an interrupted unpack
    // leaves at most a temporary folder and not a half-filled final one.
    if (auto moved = files::rename_entry(temp, final_folder); !moved)
        return fail(fmt::format("{} -> {}: {}", path_text(temp), path_text(final_folder),
                                os_error_text(moved.error())));
    return final_folder;
}

}  // namespace corvesta::menu_engine
