/*
 * Checks how a machine becomes an identity: identifier files on disk, hardware components hashed
 * one by one, the combined hardware hash with its fallback, and the signature and nonce of a login
 * request. Hardware is read from a fake directory tree built by FakeMachine, except for the CPU
 * brand, which comes from the real host and so is added to the expectations at run time. Expected
 * hashes and the signature are recomputed here from their input text, which shows exactly which
 * bytes go into them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "commands/account/device_identity.hpp"
#include "commands/account/device_identity_key.hpp"
#include "platform/text.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::account;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

std::string sha_hex(std::string_view s) {
    return crypto::sha256_hex(s);
}

// Lays out a fake machine below the test's root and points the readers at it.
struct FakeMachine {
    // The three members are initialised in this order and each needs the one before it: root is
    // built from home, and facts is given root.
    TempHome home;
    fs::path root = home.root() / "machine";
    MachineFacts facts{root};
    FakeMachine() { fs::create_directories(root / "sys/class/net"); }
    void file(const std::string& rel, const std::string& text) { write_text(root / rel, text); }
    // Writes the address with a trailing newline, which the reader has to strip before it filters
    // or hashes. Passing false for device leaves out the "device" folder, and such an interface
    // yields no component.
    void nic(const std::string& name, const std::string& addr, bool device = true) {
        file("sys/class/net/" + name + "/address", addr + "\n");
        if (device) fs::create_directories(root / "sys/class/net" / name / "device");
    }
    // Runs the whole collection again on each call, so a test can change the tree between two
    // calls and see the effect.
    std::vector<HwidComponent> of_kind(const std::string& kind) {
        std::vector<HwidComponent> out;
        auto all = collect_hwid_components(facts).value();
        for (auto& c : all)
            if (c.kind == kind) out.push_back(c);
        return out;
    }
};

unsigned file_mode(const fs::path& p) {
    // lstat reports on a link itself rather than its target. The zeroed struct means that a failed
    // call gives mode 0, which then fails a comparison with 0600.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type but keeps the setuid, setgid and sticky bits, so an equality check with
    // 0600 also rules those out.
    return st.st_mode & 07777;
}

}  // namespace

TEST(DeviceIdentity, IdentifierFiles) {
    TempHome home;
    fs::path dir = home.root() / "app";
    struct Case {
        std::string name, content, answer;  // empty answer: a new identifier replaces the content
    } cases[] = {
        {"upper case with blanks", "  0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 \n",
         "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"simple form", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"braced", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", "{0f1e2d3c4b5a69788796a5b4c3d2e1f0}"},
        {"urn", "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "urn:uuid:0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"empty", "", ""},
        {"other text", "hello", ""},
        {"bad hyphen place", "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", ""},
    };
    // The rows share one file name, so each row overwrites what the row before it left behind.
    for (const auto& c : cases) {
        write_text(dir / "client_token", c.content);
        auto id = device_id_file_in(dir, "client_token");
        ASSERT_TRUE(id) << c.name;
        std::string now = read_text(dir / "client_token");
        // An accepted file stays byte for byte as it was; blanks, capitals and hyphens are changed
        // in the returned value only. Braces and the "urn:uuid:" prefix survive in that value, so
        // three spellings of one UUID give three different identifiers.
        if (!c.answer.empty()) {
            EXPECT_EQ(*id, c.answer) << c.name;
            EXPECT_EQ(now, c.content) << c.name;
        } else {
            // A new identifier is stored with its hyphens, 32 digits plus 4, but returned without
            // them. The size is asserted first because index 14 is read below; with hyphens at 8
            // and 13, that index is the first digit of the third group.
            ASSERT_EQ(now.size(), 36u) << c.name;
            EXPECT_TRUE(is_accepted_uuid(now)) << c.name;
            std::string digits = now;
            std::erase(digits, '-');
            EXPECT_EQ(*id, digits) << c.name;
            EXPECT_EQ(now[14], '4') << c.name;  // version 4
            // The mode has to be exact even though a file written by other means was there before.
            EXPECT_EQ(file_mode(dir / "client_token"), 0600u) << c.name;
        }
    }
    // A missing file is made once and then read back unchanged.
    auto first = device_id_file_in(dir, "device_id");
    auto second = device_id_file_in(dir, "device_id");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(file_mode(dir / "device_id"), 0600u);
    // A symbolic link in its place is replaced, never written through.
    write_text(home.root() / "target", "keep");
    // create_symlink fails on a path that exists, so the identifier made above has to go first.
    fs::remove(dir / "device_id");
    fs::create_symlink(home.root() / "target", dir / "device_id");
    // "keep" is not a valid identifier, so a new one has to be written even if the link is
    // followed for reading. That makes the write itself the thing under test.
    ASSERT_TRUE(device_id_file_in(dir, "device_id"));
    EXPECT_EQ(read_text(home.root() / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "device_id"));
    // Nothing but the two files is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(DeviceIdentity, HwidItemsAndFallback) {
    FakeMachine m;
    // Has to come before the hashes are computed, because the fallback stores its identifier below
    // the process's configuration folder, and that must be the temporary one.
    m.home.apply_to_process();
    ::unsetenv("COMPUTERNAME");
    ::setenv("HOSTNAME", "", 1);
    // Empty on a host whose brand cannot be read; the expected list then has no "cpu:" item.
    auto cpu = read_cpu_brand();
    // Blank /etc/machine-id: the dbus copy gives the item.
    m.file("etc/machine-id", "  \n");
    m.file("var/lib/dbus/machine-id", "abc123\n");
    // Order is part of the contract, since the items are joined in sequence before hashing:
    // machine id, then CPU, then host.
    std::vector<std::string> expected = {"machineId:abc123"};
    if (cpu) expected.push_back("cpu:" + *cpu);
    // An empty HOSTNAME still yields an item, with nothing after the colon.
    expected.push_back("host:");
    EXPECT_EQ(hwid_items(m.facts), expected);
    std::string joined;
    // The zero byte ends each item, the last one included, rather than separating them. Without a
    // CPU item the hash input is 17 bytes for "machineId:abc123" and 6 for "host:", 23 in all.
    // Appending the literal "\0" would add nothing, hence the one-character string.
    for (auto& e : expected) joined += e + std::string(1, '\0');
    EXPECT_EQ(*compute_hwid(m.facts), sha_hex(joined));
    // Only an empty HOSTNAME: the hash of "host:" and one zero byte.
    EXPECT_EQ(*hwid_of({"host:"}), sha_hex(std::string("host:\0", 6)));
    // No item at all: the device_id identifier, the same every time.
    auto a = hwid_of({}), b = hwid_of({});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The length tells the two results apart: an identifier has 32 digits, a SHA-256 in hex has
    // 64.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_TRUE(fs::exists(m.home.config_home() / "net.corvesta.launcher" / "device_id"));
    ::unsetenv("HOSTNAME");
}

TEST(DeviceIdentity, NormalisedValues) {
    struct Case {
        std::string raw;
        bool kept;
    } cases[] = {
        {"Not Specified", false}, {"TO BE FILLED BY O.E.M.", false},
        {"0000-0000", false},     {"FFFF-ffff", false},
        {"----", true},           {"  ", false},
        {"n/a", false},           {"ABC-123", true},
    };
    // The outer value() unwraps the call's own result; the optional inside says whether the text
    // was kept. Placeholder texts match in any letter case, and a value of nothing but zeros or
    // nothing but F is dropped even with hyphens in it, while one made of hyphens alone is kept.
    for (const auto& c : cases)
        EXPECT_EQ(normalise_hwid_value("baseboard_serial", HwidWeight::Strong, c.raw).value().has_value(),
                  c.kept)
            << c.raw;
    auto upper = normalise_hwid_value("smbios_uuid", HwidWeight::Strong, " ABCD-EF01 ").value();
    auto lower = normalise_hwid_value("smbios_uuid", HwidWeight::Strong, "abcd-ef01").value();
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(upper->hash, lower->hash);
    // The hash covers the kind, a colon and the trimmed lower-case value. Hyphens stay in, and the
    // kind in front keeps equal values of different kinds from sharing a hash.
    EXPECT_EQ(upper->hash, sha_hex("smbios_uuid:abcd-ef01"));
    EXPECT_TRUE(is_virtual_machine_mac("52:54:00:12:34:56"));
    EXPECT_FALSE(is_virtual_machine_mac("00:11:22:33:44:55"));
}

TEST(DeviceIdentity, ComponentsFromTheMachine) {
    FakeMachine m;
    m.file("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B7C04F4E3232\n");
    m.file("sys/class/dmi/id/board_serial", "To Be Filled By O.E.M.\n");
    m.file("etc/machine-id", "");  // empty: no component, and no look at the dbus copy
    m.file("var/lib/dbus/machine-id", "feedbeef\n");
    // Created from eth6 down to eth1, so the ascending result expected below cannot come from the
    // order of creation.
    for (int i = 6; i >= 1; --i) m.nic(fmt::format("eth{}", i), fmt::format("00:11:22:33:44:0{}", i));
    m.nic("eth7", "00:11:22:33:44:01");   // same address twice: one component
    m.nic("wlan0", "02:aa:bb:cc:dd:ee");  // locally administered
    m.nic("ens9", "08:00:27:00:00:01");   // virtual machine
    m.nic("wg0", "00:00:00:00:00:09");    // never counted by name
    m.nic("br-lan", "00:00:00:00:00:08");
    m.nic("usb0", "00:00:00:00:00:07", false);  // no device behind it
    // Passes the address filter and takes one of the four places, then gives no component.
    m.nic("eth0", "00:00:00:00:00:00");
    m.nic("lo", "00:00:00:00:00:00");

    auto all = collect_hwid_components(m.facts).value();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0].kind, "smbios_uuid");
    EXPECT_EQ(all[0].hash, sha_hex("smbios_uuid:4c4c4544-0042-3510-8052-b7c04f4e3232"));
    EXPECT_EQ(weight_text(all[0].weight), "strong");
    // The serial is a placeholder text and /etc/machine-id is empty, so both kinds are absent
    // rather than present with an empty hash.
    EXPECT_TRUE(m.of_kind("baseboard_serial").empty());
    EXPECT_TRUE(m.of_kind("machine_id").empty());
    auto macs = m.of_kind("mac");
    // The four places go to eth0 to eth3. The all-zero address of eth0 is dropped only after it
    // has used its place, and eth4 does not move up to fill it, which leaves three.
    ASSERT_EQ(macs.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(macs[i].hash, sha_hex(fmt::format("mac:00:11:22:33:44:0{}", i + 1)));
    EXPECT_EQ(m.of_kind("cpu_brand").size(), read_cpu_brand() ? 1u : 0u);
    // With eth0 gone its place is free, so the address ending in 04 now comes in as the fourth.
    fs::remove_all(m.root / "sys/class/net/eth0");
    macs = m.of_kind("mac");
    ASSERT_EQ(macs.size(), 4u);
    EXPECT_EQ(macs[3].hash, sha_hex("mac:00:11:22:33:44:04"));
    auto arr = hwid_components_json(all);
    // Pins the key order as well as the values: hash, kind, weight.
    EXPECT_EQ(jsonx::compact(arr[0]),
              fmt::format(R"({{"hash":"{}","kind":"smbios_uuid","weight":"strong"}})", all[0].hash));

    // An unreadable /etc/machine-id leads to the dbus copy.
    fs::remove(m.root / "etc/machine-id");
    // Components turn to the dbus copy when the first file cannot be read, not when it is empty as
    // above. hwid_items differs on both points: it also falls back on a blank file, and it writes
    // "machineId" where the kind here is "machine_id".
    auto mid = m.of_kind("machine_id");
    ASSERT_EQ(mid.size(), 1u);
    EXPECT_EQ(mid[0].hash, sha_hex("machine_id:feedbeef"));
}

// Each row alone on its machine, so each rule of the address filter decides its own row.
TEST(DeviceIdentity, AddressFilterRows) {
    struct Case {
        std::string why, name, address;
        bool device, kept;
    } cases[] = {
        {"an ordinary address", "eth0", "00:11:22:33:44:55", true, true},
        {"upper case, read in lower case", "enp3s0", "00:1A:2B:3C:4D:5E", true, true},
        {"locally administered (a randomised Wi-Fi address)", "wlan0", "02:11:22:33:44:55", true, false},
        {"locally administered, upper case", "wlan1", "0A:11:22:33:44:55", true, false},
        {"virtual machine", "ens9", "08:00:27:00:00:01", true, false},
        {"no device behind it", "usb0", "00:11:22:33:44:55", false, false},
        {"loopback", "lo", "00:11:22:33:44:55", true, false},
        {"skipped name", "docker0", "00:11:22:33:44:55", true, false},
        {"skipped name", "veth1a2b", "00:11:22:33:44:55", true, false},
        {"skipped name", "br-lan", "00:11:22:33:44:55", true, false},
        {"skipped name", "virbr0", "00:11:22:33:44:55", true, false},
        {"skipped name", "tun0", "00:11:22:33:44:55", true, false},
        {"skipped name", "tap0", "00:11:22:33:44:55", true, false},
        {"skipped name", "wg0", "00:11:22:33:44:55", true, false},
        {"not an address", "eth1", "00:11:22:33:44", true, false},
    };
    for (const auto& c : cases) {
        // A fresh tree for each row keeps one row's interfaces from taking places or hiding
        // duplicates in the next.
        FakeMachine m;
        m.nic(c.name, c.address, c.device);
        auto macs = m.of_kind("mac");
        // An address is locally administered when bit 0x02 of its first byte is set: 0x02 and 0x0A
        // have it, 0x00 and 0x08 do not. The row starting with 08:00:27 is therefore refused by
        // the virtual machine rule and not by this one.
        ASSERT_EQ(macs.size(), c.kept ? 1u : 0u) << c.why << ": " << c.name << " " << c.address;
        if (c.kept) {
            EXPECT_EQ(macs[0].hash, sha_hex("mac:" + text::ascii_lower(c.address))) << c.why;
        }
    }
}

TEST(DeviceIdentity, RequestSignature) {
    std::string constant(login_signing_constant());
    ASSERT_EQ(constant.size(), 96u);
    std::string hwid(64, 'a'), nonce = crypto::new_uuid_simple().value();
    std::string sig = sign_login_request("0.5.17", hwid, nonce).value();
    // 32 bytes of HMAC-SHA256 make 11 base64 groups, 44 characters, and the last group holds two
    // bytes, which gives exactly one "=".
    EXPECT_EQ(sig.size(), 44u);
    EXPECT_EQ(sig.back(), '=');
    // Recomputed with OpenSSL's HMAC over the 114-byte length-prefixed message.
    unsigned char key[32];
    unsigned klen = 0;
    // The HMAC key is the SHA-256 digest of the constant's text, not the text itself.
    EVP_Digest(constant.data(), constant.size(), key, &klen, EVP_sha256(), nullptr);
    std::string msg;
    for (const std::string& f : {std::string("0.5.17"), hwid, nonce}) {
        // Each length is written as four bytes, most significant first. The fields have 6, 64 and
        // 32 bytes, so one byte holds each length, and the total is 12 + 102 = 114.
        msg += std::string{'\0', '\0', '\0', static_cast<char>(f.size())};
        msg += f;
    }
    ASSERT_EQ(msg.size(), 114u);
    unsigned char mac[32];
    unsigned mlen = 0;
    HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mlen);
    EXPECT_EQ(sig, base64_encode(std::span<const uint8_t>(mac, 32)));
    // Every field carries its own length: moving a byte across fields changes the signature.
    EXPECT_NE(sign_login_request("0.5.1", "7" + hwid, nonce).value(), sig);
    // Here the three lengths stay the same and only the nonce's digits move.
    EXPECT_NE(sign_login_request("0.5.17", hwid, nonce.substr(1) + "0").value(), sig);
}

TEST(DeviceIdentity, LoginNonce) {
    std::string n = make_login_nonce().value();
    EXPECT_EQ(n.size(), 32u);
    // The nonce has no hyphens, so the version digit sits at index 12 rather than 14.
    EXPECT_EQ(n[12], '4');
    EXPECT_NE(n, make_login_nonce().value());
}
