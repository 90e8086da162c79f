/*
 * Gathers what identifies this machine and builds the launcher's block of a sign-in request from
 * it. sign_in_launcher_block drives the work: it hashes the machine facts into one hwid, makes a
 * nonce, obtains the device key's proof, hashes the facts again one by one, and signs the version,
 * hwid and nonce. A machine without usable facts gets a random identifier instead, kept in the
 * configuration directory by the same code that keeps the client token. The nonce enters both the
 * proof and the signature, so it must be made once, before either. Use of the device key is
 * serialised by a lock in AppState.
 */
#include "commands/account/device_identity.hpp"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "commands/account/device_identity_key.hpp"
#include "commands/account/device_identity_key_store.hpp"
#include "commands/account/state_records.hpp"
#include "core/app_config.hpp"
#include "core/launcher_log.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta::account {

namespace {

// Only a view: the text must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A machine file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_fact(const MachineFacts& machine, std::string_view absolute) {
    auto t = files::read_file(machine.at(absolute));
    if (!t || !text::is_valid_utf8(*t)) return std::nullopt;
    return std::move(*t);
}

bool hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        // The dashes of the 8-4-4-4-12 layout; the other 32 positions must be hexadecimal digits
        // of either case. Version and variant bits are not checked.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : text::hex_digit_value(s[i]) < 0) return false;
    }
    return true;
}

// Reads a file without following a final symbolic link other than the player's own.
Result<std::string> read_no_follow(const fs::path& p) {
    files::HeldFile fd(paths::open_own_file(p, O_RDONLY));
    if (!fd.valid()) return fail(os_error_text(errno));
    auto out = files::read_all(fd.fd(), 4096);  // an identifier file is 36 bytes; more is not one
    if (!out) return fail(os_error_text(out.error()));
    return std::move(*out);
}

// The identifier the file holds, when it holds an accepted one.
std::optional<std::string> identifier_of(const Result<std::string>& text) {
    // A failed read, bad UTF-8 and a malformed identifier all look the same to device_id_file_in,
    // which then writes a new one.
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    std::string_view t = text::trim_white_space(*text);
    if (t.empty() || !is_accepted_uuid(t)) return std::nullopt;
    std::string out;
    // A hyphenated identifier of 36 characters comes back as 32 digits, the dashless form
    // device_id_file_in also returns for one it has just made.
    for (char c : t)
        if (c != '-') out.push_back(c);
    return text::ascii_lower(out);
}

// Writes the new identifier to an exclusive 0600 temporary file beside the target.
Result<fs::path> write_temp(const fs::path& dir, std::string_view name, std::string_view content) {
    return files::write_temp_beside(dir / name, content, {.fsync = true, .mode = 0600});
}

}  // namespace

// The length alone picks the form to check: 32 bare digits, 36 with dashes, 38 as 36 in braces, 45
// as 36 after the 9 characters of "urn:uuid:". The prefix must be lower case, the digits need not
// be.
bool is_accepted_uuid(std::string_view t) {
    if (t.size() == 32) return text::is_hex(t);
    if (t.size() == 36) return hyphenated_uuid(t);
    if (t.size() == 38) return t.front() == '{' && t.back() == '}' && hyphenated_uuid(t.substr(1, 36));
    if (t.size() == 45) return t.starts_with("urn:uuid:") && hyphenated_uuid(t.substr(9));
    return false;
}

Result<std::string> device_id_file(std::string_view name) {
    auto dir = xdg::app_config_dir(kAppIdentifier);
    if (!dir) return fail("Нет доступа к app_config_dir: не удалось определить домашнюю папку пользователя");
    return device_id_file_in(*dir, name);
}

Result<std::string> sign_in_client_token() {
    auto token = device_id_file("client_token");
    // The marker goes in front of any failure of device_id_file, including one where no write was
    // tried, such as an unknown home directory.
    if (!token) return fail(fmt::format("{}{}", kWriteFailedMarker, token.error()));
    return token;
}

Result<std::string> device_id_file_in(const fs::path& dir, std::string_view name) {
    if (auto made = files::make_dirs(dir); !made)
        return fail(fmt::format("mkdir {}: {}", path_text(dir), os_error_text(made.error())));
    fs::path file = dir / name;
    // A missing file is created exclusively (a concurrent creator's file wins and is read
    // back); an unusable one is replaced whole by a rename. Never through a symbolic link.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto text = read_no_follow(file);
        if (auto id = identifier_of(text)) return *id;
        // lstat looks at the entry itself, so a dangling symbolic link counts as present and is
        // replaced by the rename below.
        struct stat st {};
        bool missing = ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
        std::string uuid = CV_TRY(crypto::new_uuid_hyphenated());
        // The content is complete before it gets its final name, so another process cannot read a
        // half-written identifier.
        auto tmp = write_temp(dir, name, uuid);
        if (!tmp) return fail(fmt::format("write {}: {}", path_text(file), tmp.error()));
        if (missing) {
            // link fails with EEXIST when the name is taken, whereas rename would overwrite it.
            // Two processes starting together therefore settle on the identifier that was linked
            // first.
            int rc = ::link(tmp->c_str(), file.c_str());
            // Saved before unlink, which may change errno.
            int e = errno;
            ::unlink(tmp->c_str());
            if (rc == 0) {
                // The file keeps the dashes; callers get the identifier without them, as on later
                // reads.
                std::erase(uuid, '-');
                return uuid;
            }
            if (e == EEXIST) continue;  // someone else made it first: read theirs
            if (e != EPERM && e != EOPNOTSUPP)
                return fail(fmt::format("write {}: {}", path_text(file), os_error_text(e)));
            // A file system without hard links: fall back to the rename below.
            tmp = write_temp(dir, name, uuid);
            if (!tmp) return fail(fmt::format("write {}: {}", path_text(file), tmp.error()));
        }
        if (auto moved = files::rename_entry(*tmp, file); !moved) {
            ::unlink(tmp->c_str());
            return fail(fmt::format("write {}: {}", path_text(file), os_error_text(moved.error())));
        }
        std::erase(uuid, '-');
        return uuid;
    }
    // Reached only when all four attempts ended in EEXIST.
    return fail(fmt::format("write {}: файл меняется другим процессом", path_text(file)));
}

std::optional<std::string> read_cpu_brand() {
    // The brand text lies in extended leaves 0x80000002 to 0x80000004, so a processor whose
    // highest leaf is lower has none to read.
    unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
    if (max_ext < 0x80000004u) return std::nullopt;
    // Three leaves of four 4-byte registers each: 3 * 16 = 48 bytes.
    std::array<char, 48> raw{};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned regs[4] = {0, 0, 0, 0};
        __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
        std::memcpy(raw.data() + leaf * 16, regs, 16);  // EAX, EBX, ECX, EDX, little-endian
    }
    std::string_view s(raw.data(), raw.size());
    // A shorter name is padded with NULs, while one that fills all 48 bytes has no terminator; the
    // view's fixed length covers that case.
    if (auto z = s.find('\0'); z != std::string_view::npos) s = s.substr(0, z);
    std::string text = lossy_utf8(s);
    std::string trimmed(text::trim_white_space(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The labels, their order and the trimming all enter the hash in hwid_of, so changing one of them
// gives existing machines a different hwid. A fact that cannot be had is left out, with no
// placeholder.
std::vector<std::string> hwid_items(const MachineFacts& machine) {
    std::vector<std::string> items;
    std::optional<std::string> mid;
    // The second file is used when the first is unreadable or blank.
    for (std::string_view p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto t = read_fact(machine, p)) {
            std::string v(text::trim_white_space(*t));
            if (!v.empty()) {
                mid = v;
                break;
            }
        }
    }
    if (mid) items.push_back("machineId:" + *mid);
    if (auto cpu = read_cpu_brand()) items.push_back("cpu:" + *cpu);
    // The first variable that is set and valid UTF-8 wins, so there is at most one host item.
    for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
        if (const char* v = std::getenv(var); v && text::is_valid_utf8(v)) {
            items.push_back(std::string("host:") + v);
            break;
        }
    }
    return items;
}

Result<std::string> compute_hwid(const MachineFacts& machine) {
    return hwid_of(hwid_items(machine));
}

Result<std::string> hwid_of(const std::vector<std::string>& items) {
    // Without facts there would be only an empty text to hash, the same on each such machine. The
    // stored identifier is returned as it is, 32 digits for a new one against 64 for a hash.
    if (items.empty()) return device_id_file("device_id");
    std::string joined;
    for (const auto& it : items) {
        joined += it;
        // The NUL ends each item, so "ab", "c" and "a", "bc" do not join into the same bytes.
        joined.push_back('\0');
    }
    return to_hex(CV_TRY(crypto::sha256(as_bytes(joined))));
}

std::string_view weight_text(HwidWeight w) {
    switch (w) {
        case HwidWeight::Strong:
            return "strong";
        case HwidWeight::Medium:
            return "medium";
        case HwidWeight::Weak:
            return "weak";
    }
    // The switch covers the named values; this serves a number cast to the enum from outside them.
    return "weak";
}

// Three outcomes: an error when hashing fails, nothing when the value says nothing about the
// machine, otherwise the hashed component. Raw values do not leave this function.
Result<std::optional<HwidComponent>> normalise_hwid_value(std::string_view kind, HwidWeight weight,
                                                          std::string_view raw) {
    std::string_view t = text::trim_white_space(raw);
    if (t.empty()) return std::nullopt;
    // Lowering the case first lets one list entry match any spelling, such as "To Be Filled By
    // O.E.M.".
    std::string norm = text::ascii_lower(t);
    static constexpr std::string_view kPlaceholders[] = {
        "n/a",
        "none",
        "unknown",
        "0123456789",
        "not specified",
        "not available",
        "default string",
        "to be filled by oem",
        "to be filled by o.e.m.",
        "system serial number",
        "00000000-0000-0000-0000-000000000000",
        "ffffffff-ffff-ffff-ffff-ffffffffffff",
    };
    for (auto p : kPlaceholders)
        if (norm == p) return std::nullopt;
    std::string alnum;
    for (char c : norm)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) alnum.push_back(c);
    // Separators are ignored for this test, so "00-00:00" is dropped as all zeros, while "0f0f"
    // stays. The check for empty is needed because find_first_not_of also gives npos on an empty
    // string, which would drop a value written wholly in non-ASCII letters.
    if (!alnum.empty() && (alnum.find_first_not_of('0') == std::string::npos ||
                           alnum.find_first_not_of('f') == std::string::npos))
        return std::nullopt;
    // The kind is hashed along with the value, so the same text under two kinds gives different
    // hashes. norm still has its separators here.
    std::string material = std::string(kind) + ":" + norm;
    return HwidComponent{to_hex(CV_TRY(crypto::sha256(as_bytes(material)))), std::string(kind), weight};
}

// Compares the first three octets: "08:00:27:12:34:56" is matched by "08:00:27". The prefixes are
// lower case, so the caller must lower the address first.
bool is_virtual_machine_mac(std::string_view a) {
    static constexpr std::string_view kPrefixes[] = {"00:15:5d", "00:05:69", "00:0c:29",
                                                     "00:1c:14", "00:50:56", "08:00:27",
                                                     "00:1c:42", "00:16:3e", "52:54:00"};
    if (a.size() < 8) return false;
    std::string_view head = a.substr(0, 8);
    return std::find(std::begin(kPrefixes), std::end(kPrefixes), head) != std::end(kPrefixes);
}

// Hashes each fact by itself, so one replaced part changes one component and leaves the others as
// they were, whereas in compute_hwid it changes the whole value.
Result<std::vector<HwidComponent>> collect_hwid_components(const MachineFacts& machine) {
    std::vector<HwidComponent> out;
    Status hashed;  // the first hashing failure; later values are skipped
    auto add = [&](std::string_view kind, HwidWeight w, std::string_view raw) {
        if (!hashed) return;
        auto c = normalise_hwid_value(kind, w, text::trim_white_space(raw));
        if (!c)
            hashed = std::unexpected(std::move(c).error());
        else if (*c)
            out.push_back(std::move(**c));
    };
    if (auto t = read_fact(machine, "/sys/class/dmi/id/product_uuid"))
        add("smbios_uuid", HwidWeight::Strong, *t);
    if (auto t = read_fact(machine, "/sys/class/dmi/id/board_serial"))
        add("baseboard_serial", HwidWeight::Strong, *t);
    auto mid = read_fact(machine, "/etc/machine-id");
    // Tried only when the first file is unreadable; a blank first file is kept and then dropped by
    // add.
    if (!mid) mid = read_fact(machine, "/var/lib/dbus/machine-id");
    if (mid) add("machine_id", HwidWeight::Medium, *mid);

    std::vector<std::string> macs;
    fs::path net = machine.at("/sys/class/net");
    std::error_code ec;
    // With the error_code forms, a missing or unreadable directory ends the loop without an
    // exception, and the list simply has no addresses.
    fs::directory_iterator it(net, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = lossy_utf8(it->path().filename().native());
        if (name == "lo") continue;
        static constexpr std::string_view kSkipped[] = {"docker", "veth", "br-", "virbr", "tun", "tap", "wg"};
        if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                        [&](auto p) { return name.starts_with(p); }))
            continue;
        std::error_code dec;
        // sysfs gives an interface a "device" link when it sits on a real or emulated bus device;
        // purely software interfaces have none.
        if (!fs::exists(it->path() / "device", dec)) continue;
        auto addr = files::read_file(it->path() / "address");
        if (!addr || !text::is_valid_utf8(*addr)) continue;
        std::string a = text::ascii_lower(text::trim_white_space(*addr));
        // Six pairs and five colons make 17 characters. Checking the first pair as hexadecimal
        // also keeps std::stoi below from throwing.
        if (a.size() != 17 || !text::is_hex(a.substr(0, 2))) continue;
        int first = std::stoi(a.substr(0, 2), nullptr, 16);
        // Bit 1 of the first octet marks an address assigned by software, which may change: 0x52 &
        // 0x02 is 2 and is skipped, 0x3c & 0x02 is 0 and is kept.
        if (first & 0x02) continue;  // locally administered
        if (is_virtual_machine_mac(a)) continue;
        macs.push_back(std::move(a));
    }
    // Directory order is not fixed, so sorting comes before the cut: of six addresses the same
    // four lowest are kept on each run. unique also needs equal addresses side by side.
    std::sort(macs.begin(), macs.end());
    macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
    if (macs.size() > 4) macs.resize(4);
    for (const auto& m : macs) add("mac", HwidWeight::Medium, m);

    if (auto cpu = read_cpu_brand()) add("cpu_brand", HwidWeight::Weak, *cpu);
    if (!hashed) return std::unexpected(hashed.error());
    return out;
}

json hwid_components_json(const std::vector<HwidComponent>& list) {
    // Starts as an array so that an empty list becomes [] and not null.
    json arr = json::array();
    for (const auto& c : list)
        arr.push_back({{"hash", c.hash}, {"kind", c.kind}, {"weight", weight_text(c.weight)}});
    return arr;
}

// The build setting CORVESTA_REQUEST_SIGNING_CONSTANT; it must equal the account service's value.
std::string_view login_signing_constant() {
    return CORVESTA_REQUEST_SIGNING_CONSTANT;
}

namespace {

// `sign_login_request` with an explicit constant.
Result<std::string> sign_login_request_with(std::string_view constant, std::string_view version,
                                            std::string_view hwid, std::string_view nonce) {
    // Turns a constant of any length into a 32-byte HMAC key.
    auto key = CV_TRY(crypto::sha256(as_bytes(constant)));
    std::string msg;
    for (std::string_view f : {version, hwid, nonce}) {
        // Each field is preceded by its length in four bytes, high byte first: "1.2" becomes 00 00
        // 00 03 31 2e 32, and a length of 300 is 00 00 01 2c. Text therefore cannot shift from one
        // field to the next without changing the signature. The order version, hwid, nonce is part
        // of the format.
        uint32_t n = static_cast<uint32_t>(f.size());
        msg.push_back(static_cast<char>(n >> 24));
        msg.push_back(static_cast<char>(n >> 16));
        msg.push_back(static_cast<char>(n >> 8));
        msg.push_back(static_cast<char>(n));
        msg.append(f);
    }
    auto mac = crypto::hmac_sha256(key, as_bytes(msg));
    // Wiped before the result is checked, so the failing path clears the key too.
    crypto::wipe(key.data(), key.size());
    if (!mac) return fail(mac.error());
    return base64_encode(*mac);
}

}  // namespace

Result<std::string> sign_login_request(std::string_view version, std::string_view hwid,
                                       std::string_view nonce) {
    return sign_login_request_with(login_signing_constant(), version, hwid, nonce);
}

namespace {

// "devicePublicKey" and "deviceSignature" of one sign-in request: the key is loaded or made
// once under a process-wide lock and both fields come from it; both are null when either
// cannot be produced. The proof message is "<client token>:<nonce>".
struct DeviceProofFields {
    std::optional<std::string> public_key_pem;
    std::optional<std::string> signature_base64;
};

DeviceProofFields device_proof_fields(AppState& state, std::string_view client_token,
                                      std::string_view nonce) {
    // Held through loading and signing, so two sign-ins at once cannot both find the key missing
    // and each create one.
    std::lock_guard lk(state.get<DeviceKeyLock>().m);
    // A sign-in goes on without the proof, but never without saying why.
    auto unusable = [](const std::string& why) {
        log_both(
            fmt::format("[auth] ключ устройства не используется: {} — вход без подписи устройства", why));
        return DeviceProofFields{};
    };
    auto key = load_or_create_device_key(device_key_dirs());
    if (!key) return unusable(key.error());
    std::string message = fmt::format("{}:{}", client_token, nonce);
    auto sig = sign_device_proof(*key, as_bytes(message));
    if (!sig) return unusable(sig.error());
    return {device_public_key_pem(*key), base64_encode(*sig)};
}

}  // namespace

// The client token itself is not in the block; it only enters the message the device key signs. A
// missing proof becomes two nulls, but a failure in any other step fails the whole block.
Result<json> sign_in_launcher_block(AppState& state, std::string_view client_token) {
    const MachineFacts& machine = state.get<MachineFacts>();
    std::string hwid = CV_TRY(compute_hwid(machine));
    std::string nonce = CV_TRY(make_login_nonce());
    auto proof = device_proof_fields(state, client_token, nonce);
    auto components = CV_TRY(collect_hwid_components(machine));
    // Signs the very version, hwid and nonce that go into the block below; altering one of them
    // after this point would leave the signature not matching.
    std::string signature = CV_TRY(sign_login_request(kAppVersion, hwid, nonce));
    return json{
        {"devicePublicKey", opt_text_json(proof.public_key_pem)},
        {"deviceSignature", opt_text_json(proof.signature_base64)},
        {"hwid", hwid},
        {"hwidComponents", hwid_components_json(components)},
        {"nonce", nonce},
        {"platform", "linux"},
        {"signature", signature},
        {"version", kAppVersion},
    };
}

}  // namespace corvesta::account
