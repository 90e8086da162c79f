#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "commands/account/device_identity_key.hpp"
#include "commands/account/device_identity_key_store.hpp"
#include "support/open_folder.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::account;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

Bytes unhex(std::string_view h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

DeviceKey rfc_key() {
    Bytes d = unhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    return *DeviceKey::from_scalar(std::span<const uint8_t, 32>(d.data(), 32));
}

// OpenSSL's own verifier over the public key text and r || s.
bool openssl_verifies(const std::string& spki_pem, std::span<const uint8_t> msg,
                      std::span<const uint8_t, 64> rs) {
    BIO* bio = BIO_new_mem_buf(spki_pem.data(), static_cast<int>(spki_pem.size()));
    EVP_PKEY* pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!pk) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(pk);
    return ok;
}

// A key of OpenSSL's making, written in one of its PEM forms.
std::string openssl_key_pem(const char* type, const char* param, bool traditional) {
    EVP_PKEY* pk = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048});
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional)
        PEM_write_bio_PrivateKey_traditional(bio, pk, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(bio, pk, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(pk);
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(DeviceKey, Rfc6979VectorsForP256Sha256) {
    DeviceKey key = rfc_key();
    EXPECT_EQ(to_hex(key.public_point()),
              "04"
              "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    struct Case {
        std::string msg, k, r, s;
    } cases[] = {
        {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
         "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
         "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const auto& c : cases) {
        auto digest = crypto::sha256(bytes_of(c.msg)).value();
        EXPECT_EQ(to_hex(rfc6979_nonce(key.scalar(), digest).value()), c.k) << c.msg;
        auto sig = sign_p256_sha256(key, bytes_of(c.msg));
        ASSERT_TRUE(sig);
        EXPECT_EQ(to_hex(std::span(*sig).first(32)), c.r) << c.msg;
        EXPECT_EQ(to_hex(std::span(*sig).last(32)), c.s) << c.msg;
        EXPECT_TRUE(openssl_verifies(device_public_key_pem(key), bytes_of(c.msg), *sig)) << c.msg;
    }
}

TEST(DeviceKey, PemFormsAreExactAndOpenSslReadsThem) {
    DeviceKey key = DeviceKey::generate().value();
    std::string priv = private_key_pem(key), pub = device_public_key_pem(key);
    EXPECT_EQ(encode_pkcs8(key).size(), 138u);
    EXPECT_EQ(encode_spki(key).size(), 91u);
    EXPECT_EQ(priv.size(), 241u);
    EXPECT_EQ(pub.size(), 178u);
    EXPECT_TRUE(priv.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(priv.ends_with("\n-----END PRIVATE KEY-----\n"));
    EXPECT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----\n"));

    auto back = read_private_key_pem(priv);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->scalar(), key.scalar());

    // OpenSSL reads our PKCS#8 and derives the same public key.
    BIO* bio = BIO_new_mem_buf(priv.data(), static_cast<int>(priv.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(pk, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, pk);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    EXPECT_EQ(std::string(data, static_cast<size_t>(n)), pub);
    BIO_free(out);
    EVP_PKEY_free(pk);

    auto sig1 = sign_p256_sha256(key, bytes_of("ct:nonce"));
    auto sig2 = sign_p256_sha256(key, bytes_of("ct:nonce"));
    EXPECT_EQ(*sig1, *sig2);
    std::string b64 = base64_encode(*sig1);
    EXPECT_EQ(b64.size(), 88u);
    EXPECT_TRUE(b64.ends_with("=="));
    EXPECT_TRUE(openssl_verifies(pub, bytes_of("ct:nonce"), *sig1));
}

TEST(DeviceKey, OpenSslPkcs8KeyIsAccepted) {
    auto key = read_private_key_pem(openssl_key_pem("EC", "P-256", false));
    EXPECT_TRUE(key) << key.error();
}

TEST(DeviceKey, StrictPemAndKeyReading) {
    DeviceKey key = DeviceKey::generate().value();
    std::string good = private_key_pem(key);
    auto crlf = [](std::string s, const std::string& eol) {
        std::string out;
        for (char c : s) {
            if (c == '\n')
                out += eol;
            else
                out.push_back(c);
        }
        return out;
    };
    std::string body = good.substr(28, good.size() - 28 - 26);  // the base64 lines
    Bytes der = encode_pkcs8(key);
    Bytes bad_pub = der;
    bad_pub.back() ^= 0x01;  // embedded public key no longer d·G
    struct Case {
        std::string name, text;
        bool ok;
    } cases[] = {
        {"as written", good, true},
        {"explanatory text ahead", "Ключ устройства\nсоздан лаунчером\n" + good, true},
        {"CRLF line ends", crlf(good, "\r\n"), true},
        {"CR line ends", crlf(good, "\r"), true},
        {"no final line end", good.substr(0, good.size() - 1), true},
        {"NUL in the text ahead", std::string("junk\0here\n", 10) + good, false},
        {"bare SEC1 key", openssl_key_pem("EC", "P-256", true), false},
        {"other curve", openssl_key_pem("EC", "P-384", false), false},
        {"RSA key", openssl_key_pem("RSA", nullptr, false), false},
        {"encrypted label",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + body + "-----END ENCRYPTED PRIVATE KEY-----\n", false},
        {"labels differ", "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PUBLIC KEY-----\n", false},
        {"header line",
         "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n" + body + "-----END PRIVATE KEY-----\n",
         false},
        {"short line first",
         "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 10) + "\n" + body.substr(10) +
             "-----END PRIVATE KEY-----\n",
         false},
        {"text after the end", good + "more\n", false},
        {"mismatched public key", pem_encode("PRIVATE KEY", bad_pub), false},
        {"truncated", good.substr(0, 120), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto r = read_private_key_pem(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error());
        if (r) {
            EXPECT_EQ(r->scalar(), key.scalar()) << c.name;
        }
    }
}

TEST(DeviceKey, Base64IsStrict) {
    EXPECT_EQ(base64_encode(bytes_of("ab")), "YWI=");
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {{"YWI=", true},   {"YWJj", true}, {"YQ==", true},  {"YWJ=", false}, {"YR==", false},
                 {"YW I=", false}, {"YWI", false}, {"Y=I=", false}, {"====", false}};
    for (const auto& c : cases) EXPECT_EQ(bool(base64_decode_strict(c.text)), c.ok) << c.text;
}

TEST(DeviceKeyStore, CreatesThenReusesTheKey) {
    TempHome home;
    fs::path dir = home.root() / "a" / "b" / "keys";
    auto k1 = load_or_create_device_key({dir});
    ASSERT_TRUE(k1) << k1.error();
    fs::path file = dir / "corvesta_device_key.pem";
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_text(file).size(), 241u);
    struct stat before {};
    ::stat(file.c_str(), &before);
    auto k2 = load_or_create_device_key({dir});
    ASSERT_TRUE(k2);
    EXPECT_EQ(k2->scalar(), k1->scalar());
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(DeviceKeyStore, UndecodableFileGoesAsideAndUnreadableOneStays) {
    TempHome home;
    fs::path dir = home.root() / "keys";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::path file = dir / "corvesta_device_key.pem";
    write_text(file, "not a key");
    auto k = load_or_create_device_key({dir});
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(read_text(dir / "corvesta_device_key.pem.bad"), "not a key");
    EXPECT_EQ(read_text(file), private_key_pem(*k));

    // A key path that cannot be read now (here a folder) is an error and is left alone.
    fs::path dir2 = home.root() / "keys2";
    fs::create_directories(dir2 / "corvesta_device_key.pem");
    fs::permissions(dir2, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_FALSE(load_or_create_device_key({dir2}));
    EXPECT_TRUE(fs::is_directory(dir2 / "corvesta_device_key.pem"));
    EXPECT_FALSE(fs::exists(dir2 / "corvesta_device_key.pem.bad"));
}

TEST(DeviceKeyStore, ExistingWideFileIsNarrowed) {
    TempHome home;
    fs::path dir = home.root() / "keys";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    DeviceKey key = DeviceKey::generate().value();
    write_text(dir / "corvesta_device_key.pem", "Пояснение\n" + private_key_pem(key));
    ::chmod((dir / "corvesta_device_key.pem").c_str(), 0644);
    auto k = load_or_create_device_key({dir});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->scalar(), key.scalar());
    EXPECT_EQ(mode_of(dir / "corvesta_device_key.pem"), 0600u);
    EXPECT_TRUE(read_text(dir / "corvesta_device_key.pem").starts_with("Пояснение\n"));
}

TEST(DeviceKeyStore, UnsafePlacesAreRefused) {
    TempHome home;
    fs::path open_dir = home.root() / "open";
    fs::create_directories(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    fs::path real = home.root() / "real";
    fs::create_directories(real);
    ::chmod(real.c_str(), 0700);
    // A link to the key folder in a folder others may write may have been planted.
    fs::path shared = home.root() / "shared";
    fs::create_directories(shared);
    ASSERT_TRUE(test::open_to_others(shared));
    fs::create_directory_symlink(real, shared / "linked");
    fs::path linked_file_dir = home.root() / "lf";
    fs::create_directories(linked_file_dir);
    ::chmod(linked_file_dir.c_str(), 0700);
    auto elsewhere = DeviceKey::generate().value();
    write_text(home.root() / "elsewhere.pem", private_key_pem(elsewhere));
    ::chmod((home.root() / "elsewhere.pem").c_str(), 0600);
    fs::create_symlink(home.root() / "elsewhere.pem", linked_file_dir / "corvesta_device_key.pem");
    write_text(home.root() / "plain-file", "x");
    struct Case {
        std::string name;
        fs::path dir;
        std::string error;  // a part of it
    };
    std::vector<Case> cases = {
        {"folder writable by others", open_dir, "открыта для записи другим (права 0777)"},
        {"folder through a link in a folder others may write", shared / "linked",
         "символическая ссылка лежит в папке, куда могут писать другие (права " + test::others_mode_text() +
             ")"},
        {"folder below an ordinary file", home.root() / "plain-file" / "keys", "mkdir "},
    };
    // Only root can give a link away to another user.
    if (::geteuid() == 0) {
        fs::path given = home.root() / "given";
        fs::create_directories(given);
        ::chmod(given.c_str(), 0700);
        fs::create_symlink(home.root() / "elsewhere.pem", given / "corvesta_device_key.pem");
        ::lchown((given / "corvesta_device_key.pem").c_str(), 65534, 65534);
        cases.push_back(
            {"key file is another user's link", given,
             "символическая ссылка принадлежит другому пользователю (uid 65534) — не идём по ней"});
    }
    for (const auto& c : cases) {
        auto r = load_or_create_device_key({c.dir});
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_FALSE(fs::exists(c.dir / "corvesta_device_key.pem.bad")) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(open_dir));
    EXPECT_TRUE(fs::is_empty(real));

    // The player's own links, to the folder and to the key file, are followed.
    fs::create_directory_symlink(real, home.root() / "own-linked");
    auto through_folder = load_or_create_device_key({home.root() / "own-linked"});
    ASSERT_TRUE(through_folder) << through_folder.error();
    EXPECT_TRUE(fs::is_regular_file(real / "corvesta_device_key.pem"));
    auto through_file = load_or_create_device_key({linked_file_dir});
    ASSERT_TRUE(through_file) << through_file.error();
    EXPECT_EQ(through_file->scalar(), elsewhere.scalar());
    EXPECT_TRUE(fs::is_symlink(linked_file_dir / "corvesta_device_key.pem"));
}

TEST(DeviceKeyStore, LookupOrderAndHandOver) {
    TempHome home;
    home.apply_to_process();
    ::unsetenv("CORVESTA_DEVICE_KEY_DIR");
    fs::path legacy = home.config_home() / "corvesta";
    fs::path moved = home.data_dir() / "config";
    auto dirs = device_key_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], moved);
    EXPECT_EQ(dirs[1], legacy);

    // A key still in the legacy place is found there, not made anew.
    fs::create_directories(legacy);
    DeviceKey key = DeviceKey::generate().value();
    write_text(legacy / "corvesta_device_key.pem", private_key_pem(key));
    auto found = load_or_create_device_key(device_key_dirs());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->scalar(), key.scalar());
    EXPECT_FALSE(fs::exists(moved / "corvesta_device_key.pem"));

    // No data directory yet: the hand-over waits.
    hand_over_device_key();
    EXPECT_TRUE(fs::exists(legacy / "corvesta_device_key.pem"));

    fs::create_directories(home.data_dir());
    hand_over_device_key();
    EXPECT_FALSE(fs::exists(legacy / "corvesta_device_key.pem"));
    EXPECT_EQ(read_text(moved / "corvesta_device_key.pem"), private_key_pem(key));
    EXPECT_EQ(mode_of(moved / "corvesta_device_key.pem"), 0600u);
    auto after = load_or_create_device_key(device_key_dirs());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->scalar(), key.scalar());

    // An occupied destination keeps both files where they are.
    write_text(legacy / "corvesta_device_key.pem", "other");
    hand_over_device_key();
    EXPECT_EQ(read_text(legacy / "corvesta_device_key.pem"), "other");
    EXPECT_EQ(read_text(moved / "corvesta_device_key.pem"), private_key_pem(key));

    // A file longer than any key stays whole where it is.
    fs::remove(moved / "corvesta_device_key.pem");
    const std::string oversized(64 * 1024 + 10, 'k');
    write_text(legacy / "corvesta_device_key.pem", oversized);
    hand_over_device_key();
    EXPECT_EQ(read_text(legacy / "corvesta_device_key.pem"), oversized);
    EXPECT_FALSE(fs::exists(moved / "corvesta_device_key.pem"));
    write_text(legacy / "corvesta_device_key.pem", "other");
    write_text(moved / "corvesta_device_key.pem", private_key_pem(key));

    // An explicit key folder is the only place looked at, and nothing is moved.
    ::setenv("CORVESTA_DEVICE_KEY_DIR", (home.root() / "explicit").c_str(), 1);
    EXPECT_EQ(device_key_dirs(), std::vector<fs::path>{home.root() / "explicit"});
    fs::remove(moved / "corvesta_device_key.pem");
    hand_over_device_key();
    EXPECT_EQ(read_text(legacy / "corvesta_device_key.pem"), "other");
    ::setenv("CORVESTA_DEVICE_KEY_DIR", "", 1);
    EXPECT_EQ(device_key_dir(), fs::path(""));
    ::unsetenv("CORVESTA_DEVICE_KEY_DIR");
}
