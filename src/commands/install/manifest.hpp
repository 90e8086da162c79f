// The build's file list (`Manifest`, `FileEntry`): reading, writing, fetching; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.hpp"
#include "core/launch_error.hpp"
#include "core/launch_state.hpp"
#include "platform/json_record.hpp"

namespace corvesta::install {

struct FileEntry {
    std::string path;
    std::string sha256_hex;
    int64_t size_bytes = 0;
    std::string url;
    std::optional<std::vector<std::string>> os;  // none: every platform
    std::string scope;
    bool executable = false;
    std::optional<bool> seed;
    std::optional<std::vector<std::string>> player_keys;
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    int64_t build_id = 0;
    std::vector<FileEntry> files;
    std::vector<std::string> blob_mirrors;
    bool operator==(const Manifest&) const = default;
};

// `clone_file_entry`: a field-by-field copy.
inline FileEntry clone_file_entry(const FileEntry& e) {
    return e;
}

// `parse_manifest_json`: the body of the manifest answer.
Result<Manifest> parse_manifest_json(std::string_view text);
// The interface's argument, already parsed.
Result<Manifest> manifest_from_json(const json& v);
// The manifest as compact text, its keys in fixed order, every key written.
std::string manifest_to_json(const Manifest& m);

// The request address: "http…" as is, anything else appended to the backend origin.
std::string manifest_request_url(std::string_view manifest_url);

// `get_manifest`.
LaunchExpected<Manifest> get_manifest(CommandContext& ctx, const CancelScope& cancel,
                                      std::string_view manifest_url, std::string_view bearer);

}  // namespace corvesta::install
