/*
 * Checks a runtime against its package manifest and remembers a passed check for a limited time.
 * After unpacking, the archive's entries are compared with the manifest, and the links held back
 * until then are made and resolved. The full check walks the tree on disk, hashes the files and
 * yields a stamp of size and mtime for each. Those stamps are stored beside the runtime with the
 * time and thumbprint, and the quick check later compares them with the disk, hashing only code
 * files again. Both tree checks gather their problems in a list, so one run can report several.
 */
#include "commands/menu_engine/trust.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::menu_engine {

namespace {

constexpr size_t kHashChunk = 1'048'576;
// 24 hours: 24 * 60 * 60 * 1000 ms.
constexpr uint64_t kTrustWindowMs = 86'400'000;
// Longest destination of a link, in path segments. It is compared with the number of slashes, so
// 15 slashes (16 segments) pass and 16 slashes do not.
constexpr size_t kMaxLinkSegments = 16;

// A hashing failure is told by the system's (or the library's) text alone.
Result<std::string> digest_or_text(crypto::FileHashResult r) {
    if (!r) return fail(std::move(r.error().text));
    return std::move(*r);
}

// Seconds and nanoseconds since 1970, or none for a time before it.
std::optional<std::pair<uint64_t, uint32_t>> mtime_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000)
        return std::nullopt;
    return std::pair{static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// State of one walk over the tree on disk. The two maps point into the manifest's vectors, so the
// manifest must outlive the walk and stay unchanged. A stamp is stored only for a file whose size
// and hash matched.
struct TreeWalk {
    const PackageManifest& manifest;
    std::unordered_map<std::string, const PackageFile*> files;
    std::unordered_map<std::string, const PackageLink*> links;
    std::unordered_set<std::string> seen_files, seen_links;
    FileStamps stamps;
    std::vector<std::string> problems;
    std::vector<char> buf = std::vector<char>(kHashChunk);

    void check_entry(int dirfd, const char* name, const std::string& rel, const struct stat& lst) {
        // Links are looked up first. A plain file standing at a link's path makes readlinkat fail
        // and is reported as unreadable; as the path is already marked seen, it is not reported
        // again as missing.
        if (auto l = links.find(rel); l != links.end()) {
            seen_links.insert(rel);
            char target[4096];
            ssize_t n = ::readlinkat(dirfd, name, target, sizeof target);
            // readlinkat cuts a long target without telling and adds no terminating zero. A full
            // buffer may therefore hold a cut target and counts as unreadable, so 4095 bytes is
            // the longest one accepted.
            if (n < 0 || static_cast<size_t>(n) == sizeof target) {
                problems.push_back(fmt::format("{}: ссылка не читается", rel));
                return;
            }
            std::string t(target, static_cast<size_t>(n));
            if (!text::is_valid_utf8(t) || t != l->second->target)
                problems.push_back(
                    fmt::format("{}: цель ссылки {}, в манифесте {}", rel, lossy_utf8(t), l->second->target));
            return;
        }
        auto f = files.find(rel);
        if (f == files.end()) {
            problems.push_back(fmt::format("{}: лишняя запись в рантайме", rel));
            return;
        }
        seen_files.insert(rel);
        const PackageFile& pf = *f->second;
        // `lst` describes the entry itself, so a link at a file's path stops here and is never
        // followed.
        if (!S_ISREG(lst.st_mode)) {
            problems.push_back(fmt::format("{}: не обычный файл", rel));
            return;
        }
        // The cheap comparison spares hashing a file that cannot match.
        if (static_cast<uint64_t>(lst.st_size) != pf.size) {
            problems.push_back(fmt::format("{}: размер {}, в манифесте {}", rel,
                                           static_cast<uint64_t>(lst.st_size), pf.size));
            return;
        }
        // The lambda lets a failed read or hash leave early while the mode check below still runs,
        // so one file can be reported for both.
        [&] {
            // Opened relative to the folder's descriptor and without following links, so a name
            // swapped for a link since the listing fails to open.
            auto opened = files::HeldFile::open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (!opened) {
                problems.push_back(fmt::format("{}: не читается: {}", rel, os_error_text(opened.error())));
                return;
            }
            files::HeldFile fd = std::move(*opened);
            struct stat st;
            std::optional<std::pair<uint64_t, uint32_t>> mt;
            Result<std::string> digest = fail("");
            // Size and mtime come from the open descriptor before its bytes are hashed, so the
            // stamp belongs to the very file that was read, in the state it had before the
            // reading.
            if (::fstat(fd.fd(), &st) != 0)
                digest = fail(os_error_text(errno));
            else if (!(mt = mtime_of(st)))
                digest = fail("у файла нет mtime");
            else
                digest = digest_or_text(crypto::sha256_fd(fd.fd(), buf));
            fd.reset();
            if (!digest) {
                problems.push_back(fmt::format("{}: не читается: {}", rel, digest.error()));
                return;
            }
            // Compared again because the file may have changed between the listing and the open.
            uint64_t size = static_cast<uint64_t>(st.st_size);
            if (size != pf.size || *digest != pf.sha256) {
                problems.push_back(fmt::format("{}: размер или sha256 не сходятся с манифестом ({}, {})", rel,
                                               size, *digest));
                return;
            }
            stamps[rel] = FileStamp{size, mt->first, mt->second};
        }();
        struct stat followed;
        // Only the nine permission bits count. A failed call gives 0 and is reported as a wrong
        // mode: with 0755 in the manifest the text shows 0 against 755.
        uint32_t mode = ::fstatat(dirfd, name, &followed, 0) == 0 ? (followed.st_mode & 0777) : 0;
        if (mode != pf.mode)
            problems.push_back(fmt::format("{}: режим {:o}, в манифесте {:o}", rel, mode, pf.mode));
    }

    // Owns the folder it is given and goes depth first, opening each subfolder relative to its
    // parent. `prefix` is the path below the root, empty for the root itself, so the paths come
    // out in the manifest's form, such as "lib/a.so".
    void walk(files::HeldFile dir, const std::string& prefix) {
        files::FolderList list(std::move(dir));
        while (dirent* de = list.next()) {
            std::string_view name = de->d_name;
            struct stat lst;
            // An entry that vanished since the listing is passed over; if the manifest names it,
            // it turns up as missing after the walk.
            if (::fstatat(list.fd(), de->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!text::is_valid_utf8(name)) {
                // A name that is not UTF-8 gets U+FFFD joined to the prefix in place of the slash,
                // which keeps it from being mistaken for an ordinary path of the manifest. Such an
                // entry is checked directly even when it is a folder, and is not walked into.
                check_entry(list.fd(), de->d_name, prefix + "\xEF\xBF\xBD" + lossy_utf8(name), lst);
                continue;
            }
            std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
            if (S_ISDIR(lst.st_mode)) {
                auto sub = files::HeldFile::open_at(list.fd(), de->d_name,
                                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                // A subfolder that does not open is not reported here; the manifest's files below
                // it show as missing.
                if (sub) walk(std::move(*sub), rel);
            } else if (S_ISREG(lst.st_mode) || S_ISLNK(lst.st_mode)) {
                check_entry(list.fd(), de->d_name, rel, lst);
            }
        }
    }
};

// Adds each folder above the path but not the path itself: "a/b/c.so" gives "a" and "a/b".
void add_ancestors(std::string_view path, std::unordered_set<std::string>& out) {
    for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1))
        out.emplace(path.substr(0, pos));
}

// A link of the package made at its path, the folders on the way real ones below the unpacking
// folder, never reached through a link.
Status make_link_beneath(const fs::path& root, std::string_view path, const std::string& target) {
    auto parts = paths::relative_parts(path);
    if (!parts) return fail(std::string(paths::fault_text(parts.error())));
    auto at = paths::open_parent_beneath(root, *parts, {.create = true});
    if (!at) return fail(paths::reason(at.error()));
    // Made through the parent's descriptor, so the folders are not looked up by name again. The
    // call fails if the name is already taken, and the target is stored as given.
    if (::symlinkat(target.c_str(), at->dir.fd(), at->name.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace

Result<std::string> sha256_file(const fs::path& p) {
    return digest_or_text(crypto::sha256_file(p, kHashChunk));
}

Result<FileStamps> verify_runtime_tree(const fs::path& root, const PackageManifest& manifest) {
    // `buf` is left out of the list on purpose of its default: it then gets kHashChunk bytes,
    // whereas an empty {} for it would give the hashing a buffer of length 0.
    TreeWalk w{manifest, {}, {}, {}, {}, {}, {}};
    for (const auto& f : manifest.files) w.files.emplace(f.path, &f);
    for (const auto& l : manifest.links) w.links.emplace(l.path, &l);
    // A root that does not open is not an error by itself; nothing is marked seen, so each file
    // and link of the manifest is reported as missing.
    if (auto dir = files::HeldFile::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        w.walk(std::move(*dir), "");
    for (const auto& f : manifest.files)
        if (!w.seen_files.contains(f.path)) w.problems.push_back(fmt::format("нет в рантайме: {}", f.path));
    for (const auto& l : manifest.links)
        if (!w.seen_links.contains(l.path))
            w.problems.push_back(fmt::format("нет в рантайме симлинка: {}", l.path));
    if (!w.problems.empty()) return fail(fmt::format("{}", fmt::join(w.problems, "; ")));
    return std::move(w.stamps);
}

// An empty answer means the tree is accepted. The problems noted while reading the archive are
// moved out of the context and head the list, so a second call would not repeat them.
std::vector<std::string> verify_unpacked_tree(UnpackContext& ctx) {
    std::vector<std::string> out = std::move(ctx.problems);
    ctx.problems.clear();
    const PackageManifest& m = ctx.manifest;
    if (!ctx.top_entry_seen) out.push_back(fmt::format("нет записи каталога {}", m.top_dir));
    for (const auto& f : m.files)
        if (!ctx.archive_files.contains(f.path)) out.push_back(fmt::format("нет в архиве: {}", f.path));
    for (const auto& l : m.links)
        if (!ctx.archive_links.contains(l.path))
            out.push_back(fmt::format("нет в архиве симлинка: {}", l.path));
    // Folders need no entry in the manifest: those above its files and links are allowed. With
    // only "lib/a.so" listed, "lib" is expected and an archive folder "docs" is extra.
    std::unordered_set<std::string> implied;
    for (const auto& f : m.files) add_ancestors(f.path, implied);
    for (const auto& l : m.links) add_ancestors(l.path, implied);
    for (const auto& d : ctx.archive_folders)
        if (!implied.contains(d)) out.push_back(fmt::format("лишний каталог в архиве: {}", d));
    // No link is made unless the contents of the archive matched, so the steps below may rely on
    // the manifest's paths being there.
    if (!out.empty()) return out;

    std::error_code ec;
    // The folder's own path may run through links. It is resolved once so that the resolved links
    // can be compared with it at the end.
    fs::path canon_temp = fs::canonical(ctx.temp_folder, ec);
    if (ec) return {fmt::format("каталог распаковки не разрешается: {}", os_error_text(ec))};
    std::unordered_set<std::string> known = implied;
    for (const auto& f : m.files) known.insert(f.path);
    for (const auto& l : m.links) known.insert(l.path);

    std::vector<std::string> created;
    for (const auto& [p, t] : ctx.pending_links) {
        if (t.empty()) {
            out.push_back(fmt::format("{}: пустая цель симлинка", p));
            continue;
        }
        // The explicit length 3 makes the zero byte part of the searched set, next to the
        // backslash and the colon.
        if (t.front() == '/' || t.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
            out.push_back(fmt::format("{}: цель {} абсолютная или с недопустимыми символами", p, t));
            continue;
        }
        // `n` is the place the link leads to, counted from the runtime's root. The tests go from
        // the root itself to places outside it, then depth, loops and unknown paths, and only a
        // destination that passes them all gets its link.
        std::string n = paths::link_destination(p, t);
        if (n.empty()) {
            out.push_back(fmt::format("{}: цель {} — корень рантайма, предок самой ссылки (петля)", p, t));
        } else if (paths::climbs_out(n)) {
            out.push_back(fmt::format("{}: цель {} выходит за каталог рантайма", p, t));
        } else if (static_cast<size_t>(std::count(n.begin(), n.end(), '/')) >= kMaxLinkSegments) {
            out.push_back(fmt::format("{}: цель {} глубже {} сегментов", p, t, kMaxLinkSegments));
        } else if (p.starts_with(n + "/")) {
            // The link lies inside its own target: "a/b/c" leading to "a/b" would let a walk go
            // round for ever. The slash added to `n` keeps "a/bc" from counting as lying below
            // "a/b".
            out.push_back(fmt::format("{}: цель {} — предок самой ссылки (петля)", p, t));
        } else if (!known.contains(n)) {
            // Files, links and their parent folders are known, so a link may lead to another link.
            // Two links leading to each other also pass here and fail when they are resolved
            // below.
            out.push_back(fmt::format("{}: цели {} нет в рантайме", p, n));
        } else {
            if (auto made = make_link_beneath(ctx.temp_folder, p, t); !made)
                out.push_back(fmt::format("{}: симлинк не создать: {}", p, made.error()));
            else
                created.push_back(p);
        }
    }
    // Done only after all links are made, since one may lead through another that comes later in
    // the list. Resolving fails on a loop and shows the real end of a chain, which no single
    // target tells.
    for (const auto& p : created) {
        fs::path c = fs::canonical(ctx.temp_folder / p, ec);
        if (ec)
            out.push_back(fmt::format("{}: ссылка не разрешается: {}", p, os_error_text(ec)));
        else if (!paths::lies_within(c, canon_temp))
            out.push_back(fmt::format("{}: после распаковки ссылка ведёт за каталог рантайма", p));
    }
    return out;
}

namespace {

// Wall-clock milliseconds since 1970 (0 before it).
uint64_t now_unix_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string trust_state_json(const TrustState& t) {
    ojson files = ojson::object();
    for (const auto& [path, s] : t.files) {  // std::map keeps ascending byte order
        ojson e = ojson::object();
        e["size"] = s.size;
        e["mtime_s"] = s.mtime_s;
        e["mtime_ns"] = s.mtime_ns;
        files[path] = std::move(e);
    }
    ojson o = ojson::object();
    o["v"] = t.v;
    o["last_full_ms"] = t.last_full_ms;
    if (t.thumbprint) o["thumbprint"] = *t.thumbprint;
    o["files"] = std::move(files);
    // The replace handler puts U+FFFD for bytes that are not UTF-8, where the default would throw.
    // The keys written here must stay the ones read_trust_state asks for.
    return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// An absent file, broken JSON or a missing required field all give none, which runtime_is_trusted
// takes as not trusted.
std::optional<TrustState> read_trust_state(const fs::path& runtime_folder) {
    auto text = paths::read_state_file(runtime_folder / kTrustFileName);
    if (!text) return std::nullopt;
    auto v = jsonx::parse_strict(*text);
    if (!v) return std::nullopt;
    auto read_stamp = [](const jsonx::Node& n) -> jsonx::RR<FileStamp> {
        FileStamp s;
        jsonx::Record r("struct FileStamp");
        r.req("size", s.size).req("mtime_s", s.mtime_s).req("mtime_ns", s.mtime_ns);
        CV_TRY_VOID(r.read(n));
        return s;
    };
    auto read_stamps = [&](const jsonx::Node& n) { return jsonx::read_map(n, read_stamp); };
    TrustState t;
    jsonx::Record f("struct TrustState");
    f.req("v", t.v)
        .req("last_full_ms", t.last_full_ms)
        .opt("thumbprint", t.thumbprint)
        .req("files", t.files, read_stamps);
    if (!f.read(*v)) return std::nullopt;
    return t;
}

// A blank value counts as none; any other is handed back as given, with its surrounding spaces.
std::optional<std::string> effective_thumbprint(const std::optional<std::string>& given) {
    if (!given || text::trim(*given).empty()) return std::nullopt;
    return given;
}

bool runtime_is_trusted(const fs::path& runtime_folder, const PackageManifest& manifest,
                        const std::optional<std::string>& thumbprint, uint64_t now_ms) {
    auto t = read_trust_state(runtime_folder);
    if (!t) return false;
    // A time ahead of the clock is refused first, which also keeps the unsigned subtraction from
    // wrapping. A check exactly 86 400 000 ms old still counts.
    if (t->last_full_ms > now_ms || now_ms - t->last_full_ms > kTrustWindowMs) return false;
    // An empty stored thumbprint is the same as none. Both sides must agree: a stored one needs an
    // equal one given, and none stored needs none given, so an empty string given fails where
    // nothing is stored.
    if (t->thumbprint && !t->thumbprint->empty()) {
        if (!thumbprint || *thumbprint != *t->thumbprint) return false;
    } else if (thumbprint) {
        return false;
    }
    // Equal counts, together with each manifest path being found below, mean the record holds no
    // other files, provided the manifest's paths do not repeat.
    if (t->files.size() != manifest.files.size()) return false;
    fs::path root = runtime_folder / manifest.top_dir;
    for (const auto& f : manifest.files) {
        fs::path p = root / f.path;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        auto it = t->files.find(f.path);
        if (it == t->files.end()) return false;
        auto mt = mtime_of(st);
        // A stamp must match in size and in mtime down to the nanosecond; a file merely rewritten
        // with the same bytes gets a new mtime and loses the trust.
        if (!mt || it->second != FileStamp{static_cast<uint64_t>(st.st_size), mt->first, mt->second})
            return false;
        std::string lower = f.path;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Besides the manifest's main executable, code is told by name in lower case, so "A.DLL"
        // counts. The ".so." test catches versioned libraries such as "libx.so.1".
        bool code = f.path == manifest.exe || lower.ends_with(".exe") || lower.ends_with(".dll") ||
                    lower.ends_with(".dylib") || lower.ends_with(".so") ||
                    lower.find(".so.") != std::string::npos;
        // Size and mtime can be the same for different contents, so these files are hashed on each
        // call; the others rest on their stamps.
        if (code) {
            auto digest = sha256_file(p);
            if (!digest || *digest != f.sha256) return false;
        }
    }
    return true;
}

bool runtime_is_trusted(const fs::path& runtime_folder, const PackageManifest& manifest,
                        const std::optional<std::string>& thumbprint) {
    return runtime_is_trusted(runtime_folder, manifest, thumbprint, now_unix_ms());
}

// Call it with the stamps of a full check that has just passed, because the current time is
// recorded as the time of that check. Failures are dropped: a missing record or one cut short does
// not parse, so the runtime simply counts as not trusted.
void write_trust_state(const fs::path& runtime_folder, const std::optional<std::string>& thumbprint,
                       const FileStamps& stamps) {
    TrustState t;
    t.last_full_ms = now_unix_ms();
    t.thumbprint = thumbprint;
    t.files = stamps;
    (void)files::make_dirs(runtime_folder);  // a missing folder shows in the open below
    std::string text = trust_state_json(t);
    // Written in place; a link planted at the name is not written through.
    if (auto fd = files::HeldFile::open(runtime_folder / kTrustFileName,
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666))
        (void)files::write_all(fd->fd(), text);
}

// Looks only at the form of the thumbprint; none given passes. Colons, spaces and tabs are dropped
// and letters lowered, so 20 pairs joined by colons, 59 characters, become the 40 hex digits of a
// SHA-1.
Status check_thumbprint(const fs::path&, const PackageManifest&,
                        const std::optional<std::string>& thumbprint) {
    if (!thumbprint) return {};
    std::string norm;
    for (char c : text::trim(*thumbprint)) {
        if (c == ':' || c == ' ' || c == '\t') continue;
        norm.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    bool ok = norm.size() == 40 && text::is_lower_hex(norm);
    if (!ok) return fail(fmt::format("Authenticode: отпечаток {} — не SHA-1 сертификата", *thumbprint));
    return {};
}

}  // namespace corvesta::menu_engine
