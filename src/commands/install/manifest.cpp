#include "commands/install/manifest.hpp"

#include <charconv>

#include "commands/install/build_requests.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"

namespace corvesta::install {

using jsonx::Node;
using jsonx::Record;
using jsonx::RR;

namespace {

RR<FileEntry> read_file_entry(const Node& n) {
    FileEntry e;
    Record r("struct FileEntry", {.array_at_least = 6});
    r.req("path", e.path)
        .req("sha256Hex", e.sha256_hex)
        .req("sizeBytes", e.size_bytes)
        .req("url", e.url)
        .opt("os", e.os)
        .req("scope", e.scope)
        .opt("executable", e.executable)
        .opt("seed", e.seed)
        .opt("playerKeys", e.player_keys);
    CV_TRY_VOID(r.read(n));
    return e;
}

RR<std::vector<FileEntry>> read_files(const Node& n) {
    return jsonx::read_list(n, read_file_entry);
}

// `files` reads the file list; by default from the tree itself.
RR<Manifest> read_manifest_node(
    const Node& n, const std::function<RR<std::vector<FileEntry>>(const Node&)>& files = read_files) {
    Manifest m;
    Record r("struct Manifest", {.array_at_least = 2});
    r.req("buildId", m.build_id).req("files", m.files, files).opt("blobMirrors", m.blob_mirrors);
    CV_TRY_VOID(r.read(n));
    return m;
}

// The manifest in the plain form the backend writes, read straight into its entries in one pass
// with no tree in between: a build lists thousands of files. Only that form is read here: an
// escape or control character in a string, a key this reader does not know or meets twice, the
// array form, a number with a fraction or out of range, any other value or fault answers
// nothing, and the general reader reads the text instead (it reads this form alike and reports
// faults with their places).
class PlainManifest {
  public:
    explicit PlainManifest(std::string_view t) : t_(t) {}

    std::optional<Manifest> read() {
        Manifest m;
        // An entry takes some 60 bytes of text at least: room for all of them, touched only as used.
        m.files.reserve(t_.size() / 60 + 1);
        bool build_id = false, files = false, mirrors = false;
        bool ok = object([&](std::string_view key) {
            if (key == "buildId" && !build_id) return build_id = integer(m.build_id);
            if (key == "files" && !files) return files = list([&] { return entry(m.files.emplace_back()); });
            if (key == "blobMirrors" && !mirrors) return mirrors = strings(m.blob_mirrors);
            return false;
        });
        ws();
        if (!ok || !build_id || !files || i_ != t_.size()) return std::nullopt;
        return m;
    }

  private:
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    bool next(char c) {
        ws();
        if (i_ >= t_.size() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool word(std::string_view w) {
        ws();
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool null() { return word("null"); }
    bool raw_text(std::string_view& out) {
        if (!next('"')) return false;
        size_t end = i_;
        for (; end < t_.size() && t_[end] != '"'; ++end)
            if (t_[end] == '\\' || static_cast<unsigned char>(t_[end]) < 0x20) return false;
        if (end == t_.size()) return false;
        out = t_.substr(i_, end - i_);
        i_ = end + 1;
        return true;
    }
    bool text(std::string& out) {
        std::string_view v;
        if (!raw_text(v)) return false;
        out.assign(v);
        return true;
    }
    bool boolean(bool& out) {
        if (word("true")) return out = true, true;
        return word("false") && (out = false, true);
    }
    // An integer as written: no fraction, no exponent, no leading zero.
    bool integer(int64_t& out) {
        ws();
        size_t start = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        size_t digits = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        if (i_ == digits || (t_[digits] == '0' && i_ - digits > 1)) return false;
        if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E')) return false;
        auto [p, ec] = std::from_chars(t_.data() + start, t_.data() + i_, out);
        return ec == std::errc() && p == t_.data() + i_;
    }
    // "[" items "]", each read by `item`.
    template <class F>
    bool list(F item) {
        if (!next('[')) return false;
        if (next(']')) return true;
        do {
            if (!item()) return false;
        } while (next(','));
        return next(']');
    }
    bool strings(std::vector<std::string>& out) {
        return list([&] { return text(out.emplace_back()); });
    }
    bool opt_strings(std::optional<std::vector<std::string>>& out) {
        if (null()) return out.reset(), true;
        return strings(out.emplace());
    }
    // "{" key ":" value ... "}", each value read by `member` given its key.
    template <class F>
    bool object(F member) {
        if (!next('{')) return false;
        if (next('}')) return true;
        do {
            std::string_view key;
            if (!raw_text(key) || !next(':') || !member(key)) return false;
        } while (next(','));
        return next('}');
    }
    bool entry(FileEntry& e) {
        unsigned seen = 0;
        auto once = [&](unsigned bit) {
            bool fresh = !(seen & bit);
            seen |= bit;
            return fresh;
        };
        bool ok = object([&](std::string_view key) {
            if (key == "path") return once(1) && text(e.path);
            if (key == "sha256Hex") return once(2) && text(e.sha256_hex);
            if (key == "sizeBytes") return once(4) && integer(e.size_bytes);
            if (key == "url") return once(8) && text(e.url);
            if (key == "scope") return once(16) && text(e.scope);
            if (key == "os") return once(32) && opt_strings(e.os);
            if (key == "executable") return once(64) && boolean(e.executable);
            if (key == "seed") {
                if (!once(128)) return false;
                if (null()) return e.seed.reset(), true;
                return boolean(e.seed.emplace());
            }
            if (key == "playerKeys") return once(256) && opt_strings(e.player_keys);
            return false;
        });
        return ok && (seen & 31) == 31;
    }

    std::string_view t_;
    size_t i_ = 0;
};

ojson opt_list(const std::optional<std::vector<std::string>>& l) {
    return l ? ojson(*l) : ojson(nullptr);
}

}  // namespace

Result<Manifest> parse_manifest_json(std::string_view text) {
    if (auto m = PlainManifest(text).read()) return std::move(*m);
    return jsonx::read_record_text(text, [](const Node& n) { return read_manifest_node(n); });
}

Result<Manifest> manifest_from_json(const json& v) {
    auto list = v.is_object() ? v.find("files") : v.end();
    if (list == v.end() || !list->is_array())
        return jsonx::read_record(v, [](const Node& n) { return read_manifest_node(n); });
    // A build lists thousands of files: give the reader one entry's tree at a time, not a copy of
    // the whole list (the same reading, in the same order, a fraction of the memory).
    json outline = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
        outline[it.key()] = it.key() == "files" ? json::array() : *it;
    auto outline_node = jsonx::from_json(outline);
    if (!outline_node) return fail(outline_node.error().text());
    auto m = read_manifest_node(*outline_node, [&](const Node&) -> RR<std::vector<FileEntry>> {
        std::vector<FileEntry> out;
        out.reserve(list->size());
        for (const auto& item : *list) {
            auto item_node = CV_TRY(jsonx::from_json(item));
            out.push_back(CV_TRY(read_file_entry(item_node)));
        }
        return out;
    });
    if (!m) return fail(m.error().text());
    return std::move(*m);
}

namespace {

// The manifest with its keys in fixed order, every key written (the command's answer).
ojson manifest_ojson(const Manifest& m) {
    ojson files = ojson::array();
    for (const auto& e : m.files) {
        ojson f;
        f["path"] = e.path;
        f["sha256Hex"] = e.sha256_hex;
        f["sizeBytes"] = e.size_bytes;
        f["url"] = e.url;
        f["os"] = opt_list(e.os);
        f["scope"] = e.scope;
        f["executable"] = e.executable;
        f["seed"] = e.seed ? ojson(*e.seed) : ojson(nullptr);
        f["playerKeys"] = opt_list(e.player_keys);
        files.push_back(std::move(f));
    }
    ojson o;
    o["buildId"] = m.build_id;
    o["files"] = std::move(files);
    o["blobMirrors"] = m.blob_mirrors;
    return o;
}

}  // namespace

std::string manifest_to_json(const Manifest& m) {
    return jsonx::compact(manifest_ojson(m));
}

std::string manifest_request_url(std::string_view manifest_url) {
    if (manifest_url.size() >= 4 && manifest_url.substr(0, 4) == "http") return std::string(manifest_url);
    return backend_base_url() + std::string(manifest_url);
}

LaunchExpected<Manifest> get_manifest(CommandContext& ctx, const CancelScope& cancel,
                                      std::string_view manifest_url, std::string_view bearer) {
    http::Client client = make_client(ctx.state, ClientKind::Launch);
    return authed_get_with_retry<Manifest>(ctx, client, manifest_request_url(manifest_url), bearer,
                                           "получение манифеста", 4, cancel, parse_manifest_json);
}

namespace {

Result<ojson> fetch_manifest_v2(const Args& a, CommandContext& ctx) {
    std::string manifest_url = CV_TRY(a.text("manifestUrl"));
    std::string bearer = CV_TRY(a.text("bearer"));
    auto scope = CancelScope::launch_when_active(ctx.state.get<LaunchCancelState>());
    auto m = get_manifest(ctx, scope, manifest_url, bearer);
    if (!m) return fail(launch_error_message(m.error()));
    return manifest_ojson(*m);
}

}  // namespace

}  // namespace corvesta::install

CV_COMMAND_FAMILY(manifest) {
    t.add("fetch_manifest_v2", corvesta::CommandMode::Task, corvesta::install::fetch_manifest_v2);
}
