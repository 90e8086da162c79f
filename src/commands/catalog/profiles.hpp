// Server catalog, server profiles and mod search: list_profiles, get_profile, search_by_mods;
// task runtime (each call makes its own request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/net/http.hpp"

namespace corvesta::catalog {

struct CatalogSelectableBuild {
    int64_t build_id = 0;
    std::optional<std::string> version_label;
    std::optional<std::string> status;
    std::optional<int64_t> total_size_bytes;
    std::optional<int32_t> file_count;
};

// A catalog entry as the interface receives it.
struct ServerProfile {
    std::string id;
    std::string title;
    std::string subtitle;
    std::string description;
    std::optional<std::string> cover_url;
    std::string mc_version;
    std::optional<std::string> loader;
    std::optional<int32_t> mods_count;
    std::optional<int64_t> size_bytes;
    std::optional<std::string> modpack_url;
    bool has_build = true;
    bool updating = false;
    int32_t online_now = 0;
    int32_t slots_max = 0;
    int32_t daily_peak = 0;
    std::optional<double> tps;
    std::optional<std::string> open_date;
    std::vector<std::string> tags;
    std::vector<std::string> tag_labels;
    bool paid = false;
    bool featured = false;
    std::string access_type = "PUBLIC";
    std::optional<int32_t> required_level;
    std::optional<std::string> host_label;
    std::optional<std::string> host_datacenter;
    std::optional<std::string> host_cpu;
    std::optional<int32_t> host_ram_gb;
    std::optional<std::string> host_storage;
    bool testing = false;
    std::optional<int32_t> recommended_ram_mb;
    std::optional<int32_t> min_ram_mb;
    std::optional<std::string> server_address;
    std::vector<CatalogSelectableBuild> available_builds;
};

// Reads the catalog body: a JSON array of catalog items (objects, or arrays of their values in
// field order). Any unreadable item fails the whole body.
Result<std::vector<ServerProfile>> parse_catalog(std::string_view body, std::string_view cover_base);

// `coverImage` turned into a full address under the cover base (origin without trailing '/').
std::optional<std::string> resolve_cover_url(const std::optional<std::string>& cover_image,
                                             std::string_view cover_base);

// The profile with its keys in the interface's order.
ojson server_profile_json(const ServerProfile& p);
// Appends the profile as one compact JSON object.
void write_server_profile(const ServerProfile& p, std::string& out);

// GET of a backend address with the interface client and the bearer rule.
Result<http::Response> backend_get(AppState& st, const std::string& url,
                                   const std::optional<std::string>& token);

// The query string of the mod search: form-encoded "q" and "limit".
std::string search_query_string(std::string_view query);

}  // namespace corvesta::catalog
