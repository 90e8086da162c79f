// The backend's record of one build (`BuildRuntime`): reading, writing, fetching; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.hpp"
#include "core/launch_error.hpp"
#include "core/launch_state.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace corvesta::install {

struct JreEntry {
    std::string sha256_hex;
    std::string url;
    std::string top_dir;
    int64_t size_bytes = 0;
    bool operator==(const JreEntry&) const = default;
};

struct JreBundleInfo {
    std::map<std::string, JreEntry> per_os;
    bool operator==(const JreBundleInfo&) const = default;
};

struct UihostEntry {
    std::optional<std::string> url, manifest_b64, sig, signed_thumbprint;
    bool operator==(const UihostEntry&) const = default;
};

struct UihostBundleInfo {
    std::map<std::string, UihostEntry> per_os;
    bool operator==(const UihostBundleInfo&) const = default;
};

struct B1Flags {
    std::string mode = "off";  // "on" or "off"
    std::vector<std::string> routes_off;
    bool operator==(const B1Flags&) const = default;
};

// Feature keys, ascending by bytes.
using LauncherFeatureSet = std::set<std::string>;

struct BuildRuntime {
    int64_t build_id = 0;
    std::string slug;
    std::string version_label;
    std::string mc_version;
    std::string loader;
    std::string loader_version;
    int32_t java_major = 0;
    json version_json;  // object keys sorted; null is a value
    JreBundleInfo jre_bundle;
    std::string manifest_url;
    std::optional<B1Flags> b1;
    LauncherFeatureSet launcher_features;
    std::optional<UihostBundleInfo> uihost_bundle;
    bool operator==(const BuildRuntime&) const = default;
};

// JSON text from the backend (positions in the fault texts).
Result<BuildRuntime> read_build_runtime(std::string_view text);
// A value already parsed (the interface's argument).
Result<BuildRuntime> build_runtime_from_json(const json& v);
// The record as compact text, its keys in the declared order.
std::string write_build_runtime(const BuildRuntime& r);

std::optional<B1Flags> b1_flags_from_json(const json& v);
LauncherFeatureSet launcher_features_from_json(const json& v);
Result<UihostBundleInfo> uihost_bundle_from_json(const json& v);

struct FeatureVersion {
    uint32_t parts[4] = {0, 0, 0, 0};
    bool pre_release = false;
};
std::optional<FeatureVersion> parse_feature_version(std::string_view text);
// The launcher's version `have` meets the minimum `min`.
bool feature_version_met(const FeatureVersion& have, const FeatureVersion& min);

// "/api/v2/launcher/build/<slug>[?version=<label>]" under the backend origin (as is).
std::string build_runtime_url(std::string_view slug, const std::optional<std::string>& version_label);

// `get_build_runtime`: the record through the authenticated request with retries. The slug was
// checked by the command that took it (catalog::BuildSlug::check).
LaunchExpected<BuildRuntime> get_build_runtime(CommandContext& ctx, const CancelScope& cancel,
                                               std::string_view slug,
                                               const std::optional<std::string>& version_label,
                                               std::string_view bearer);

}  // namespace corvesta::install
