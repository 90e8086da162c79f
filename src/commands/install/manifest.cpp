#include "commands/install/manifest.hpp"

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

ojson opt_list(const std::optional<std::vector<std::string>>& l) {
    return l ? ojson(*l) : ojson(nullptr);
}

}  // namespace

Result<Manifest> parse_manifest_json(std::string_view text) {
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
            auto item_node = jsonx::from_json(item);
            if (!item_node) return std::unexpected(item_node.error());
            auto e = read_file_entry(*item_node);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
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
