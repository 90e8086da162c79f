// The interface's files compiled into the program and how the embedded-file scheme answers a
// request for one of them; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta::assets {

// One file: its key ("/index.html"), its bytes as one brotli stream and the decoded size.
struct Entry {
    std::string_view key;
    std::string_view brotli;
    size_t size = 0;
};

// The table of the interface's files with the script hash sources of the policy.
class EmbeddedAssetTable {
  public:
    // entries sorted by key; script_hashes one per ".js" entry in key order; page_hashes by the
    // key of an HTML file.
    EmbeddedAssetTable(std::vector<Entry> entries, std::vector<std::string> script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

    // Builds a table from plain files the same way the build does (tests, tools).
    static EmbeddedAssetTable from_files(const std::map<std::string, std::string>& files);

    // The file's bytes, decoded into a new buffer; none for an unknown key.
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    const std::vector<Entry>& entries() const { return entries_; }
    // The general list followed by the page's own list.
    std::vector<std::string> hashes(std::string_view html_key) const;
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }

  private:
    const Entry* find(std::string_view key) const;
    std::vector<Entry> entries_;
    std::vector<std::string> script_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
    std::shared_ptr<std::vector<std::string>> owned_;  // storage of from_files tables
};

// The table generated from the interface's build output.
const EmbeddedAssetTable& embedded_assets();

// The application's default window icon (128 x 128, straight RGBA, rows top to bottom).
struct IconImage {
    int width = 0, height = 0;
    std::span<const uint8_t> rgba;
};
const IconImage& default_window_icon();

// What the scheme answers for one request.
struct Served {
    std::string key;                 // the file that was served
    std::string body;                // decoded bytes
    std::string content_type;        // with "; charset=utf-8" for text types
    std::optional<std::string> csp;  // only for HTML files
};

// Path of the address without query and fragment; "" and "/" mean the start document; unknown
// paths fall back to path + ".html", path + "/index.html", then "/index.html".
std::optional<Served> serve(const EmbeddedAssetTable& table, std::string_view path);

// The window's policy with "script-src" extended by the hash sources.
std::string policy_with_hashes(const std::vector<std::string>& hashes);

}  // namespace corvesta::assets
