// Device identity fields of sign-in requests: client token, hwid, hwidComponents, nonce and
// request signature; and the device-key fields both sign-in requests carry. Any thread (the
// sign-in task does its small file work synchronously).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/shared_state.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvesta::account {

namespace fs = std::filesystem;

// Reads or makes the identifier file ("client_token" or "device_id") in the application's
// config folder; answers its 32 lower-case hexadecimal digits.
Result<std::string> device_id_file(std::string_view name);
// Same, in a given folder (the config folder lookup left out).
Result<std::string> device_id_file_in(const fs::path& dir, std::string_view name);

// Marks a sign-in that failed on the player's own disk, not on the way to the server, so the
// interface names the folder and does not blame the network.
inline constexpr std::string_view kWriteFailedMarker = "WRITE_FAILED: ";

// The installation's client token for a sign-in request; a failure carries kWriteFailedMarker.
Result<std::string> sign_in_client_token();

// Whether a trimmed text is a UUID in one of the accepted forms (32 digits, hyphenated,
// braced, "urn:uuid:").
bool is_accepted_uuid(std::string_view text);

// The machine's identifier: SHA-256 over the machine id, processor and host items, else the
// "device_id" identifier.
Result<std::string> compute_hwid(const MachineFacts& machine);
// The items in order ("machineId:…", "cpu:…", "host:…"), and the hwid made of given items.
std::vector<std::string> hwid_items(const MachineFacts& machine);
Result<std::string> hwid_of(const std::vector<std::string>& items);

enum class HwidWeight { Strong, Medium, Weak };
std::string_view weight_text(HwidWeight w);

struct HwidComponent {
    std::string hash;
    std::string kind;
    HwidWeight weight;
};

// None for a placeholder or empty value; an error only when hashing failed.
Result<std::optional<HwidComponent>> normalise_hwid_value(std::string_view kind, HwidWeight weight,
                                                          std::string_view raw);
Result<std::vector<HwidComponent>> collect_hwid_components(const MachineFacts& machine);
json hwid_components_json(const std::vector<HwidComponent>& list);
std::optional<std::string> read_cpu_brand();
bool is_virtual_machine_mac(std::string_view lower_address);

inline Result<std::string> make_login_nonce() {
    return crypto::new_uuid_simple();
}

// HMAC-SHA256 keyed with SHA-256 of the build's signing constant over the length-prefixed
// version, hwid and nonce; standard base64 (44 characters).
Result<std::string> sign_login_request(std::string_view version, std::string_view hwid,
                                       std::string_view nonce);
std::string_view login_signing_constant();

// The "launcher" block both sign-in requests carry: a fresh nonce, the hwid with its components,
// the request signature and the device proof over "<client token>:<nonce>".
Result<json> sign_in_launcher_block(AppState& state, std::string_view client_token);

// An optional text as a JSON string or null.
inline json opt_text_json(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace corvesta::account
