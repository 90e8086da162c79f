// The menu-engine package: its signed manifest, the package path rules and the strict unpacking
// of its archive; any thread (every function is synchronous and keeps no state).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvesta::menu_engine {

namespace fs = std::filesystem;

// The platform key of this build of the launcher.
inline constexpr std::string_view kPlatformKey = "linux-x64";

struct UihostEntry {
    std::optional<std::string> url;
    std::optional<std::string> sig;
    std::optional<std::string> manifest_b64;
    std::optional<std::string> signed_thumbprint;
};

struct UihostBundleInfo {
    std::map<std::string, UihostEntry> per_os;
};

// What the menu-engine delivery reads of a build record.
struct UihostBuild {
    std::string slug;
    std::optional<std::string> b1_mode;  // mode of the build's `b1` record; none without one
    std::set<std::string> launcher_features;
    std::optional<UihostBundleInfo> uihost_bundle;
};

// The build asks for the new menu: `b1` mode "on" and the feature "uihost_channel".
bool wants_new_menu(const UihostBuild& b);

struct PackageFile {
    std::string path;
    std::string sha256;
    uint64_t size = 0;
    uint32_t mode = 0644;
};

struct PackageLink {
    std::string path;
    std::string target;
};

struct PackageArchive {
    std::string name;
    std::string sha256;
    uint64_t size = 0;
};

struct PackageManifest {
    std::string os;
    std::string cef;
    std::string top_dir;
    std::string exe;
    std::vector<PackageFile> files;
    std::vector<PackageLink> links;
    PackageArchive archive;
};

struct UihostPrecheck {
    std::string archive_sha256;  // also the runtime key and the runtime folder's name
    fs::path runtime_folder;
    PackageManifest manifest;
    std::string archive_url;
    std::optional<std::string> signed_thumbprint;
    bool range_resume = false;
};

// A refused package: the status code and the reason for the fallback outcome.
struct PrecheckFailure {
    std::string code;
    std::string text;
};

// `release_key_hex`: the key the manifest's signature is checked against (64 hex digits).
Expected<UihostPrecheck, PrecheckFailure> precheck_uihost_bundle(const UihostBuild& build,
                                                                 const fs::path& cache_folder,
                                                                 std::string_view release_key_hex);

bool verify_manifest_signature(std::string_view manifest, std::string_view signature,
                               std::string_view release_key_hex);
Result<PackageManifest> parse_package_manifest(std::string_view manifest);
void check_paths_sorted_unique(const std::vector<std::string>& paths, std::string_view label,
                               std::vector<std::string>& errors);

// $CV_UIHOST_MAX_PACKAGE, else 400 MiB.
uint64_t max_package_size();

bool valid_package_path(std::string_view p);
bool valid_name_segment(std::string_view s);
bool not_reserved_name(std::string_view p);

// The release public key this build checks manifests against (64 hex digits).
std::string_view built_in_release_key_hex();

// ---- Strict unpacking ----

// The record of one archive read; the tree check finishes it (file_trust.hpp).
struct UnpackContext {
    fs::path temp_folder;
    std::vector<std::string> problems;
    std::vector<std::pair<std::string, std::string>> pending_links;
    std::string last_path;
    PackageManifest manifest;
    std::unordered_map<std::string, const PackageFile*> files_by_path;
    std::unordered_map<std::string, std::string> link_targets_by_path;
    std::set<std::string> archive_files;
    std::set<std::string> archive_links;
    std::set<std::string> archive_folders;
    bool top_entry_seen = false;
    uint64_t entries_read = 0;
};

UnpackContext new_unpack_context(const PackageManifest& manifest, const fs::path& temp_folder);

// Reads the entry's data: answers the bytes read (0 at its end) or a read failure.
using EntryReader = std::function<Result<size_t>(char* buf, size_t cap)>;

// Writes one package file below the unpacking folder, through real folders only, checking its
// size and hash as it goes.
Status write_package_file(const fs::path& temp_folder, std::string_view rel, const PackageFile& file,
                          uint32_t mode, const EntryReader& data);

// The folder that now holds the package, or the reason it was refused.
Result<fs::path> unpack_uihost_package(const fs::path& runtime_folder, const PackageManifest& manifest,
                                       const fs::path& archive);

}  // namespace corvesta::menu_engine
