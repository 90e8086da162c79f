// Password sign-in, refresh and sign-out through command-shell against a loopback account service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "commands/account/device_identity.hpp"
#include "commands/account/device_identity_key.hpp"
#include "core/app_config.hpp"
#include "support/independent_sha256.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;
namespace di = corvesta::account;
using ojson = nlohmann::ordered_json;

namespace {

// An account service whose next answer the test sets. Requests are recorded before the answer
// leaves, so a test sees every request whose answer it has.
struct FakeAccounts {
    LoopbackServer srv;
    // Guards status, body and seen, which the server's thread and the test's thread both touch.
    std::mutex m;
    int status = 200;
    std::string body = "{}";
    std::vector<SeenRequest> seen;
    FakeAccounts() {
        // The pattern matches any POST path, so one scripted answer serves sign-in, refresh,
        // sign-out and failure reports alike. The lock covers both the recording and the answer,
        // so a status is not paired with the body of a different answer() call.
        srv.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(m);
            seen.push_back({req.method, req.path, req.body, req.headers, req.params});
            res.status = status;
            res.set_content(body, "application/json");
        });
        // Started only after the handler is registered, so the first request already finds it.
        srv.start();
    }
    void answer(int s, std::string b) {
        std::lock_guard lk(m);
        status = s;
        body = std::move(b);
    }
    // Returns a copy made under the lock, so a caller can walk the list while the server goes on
    // adding requests.
    std::vector<SeenRequest> all() {
        std::lock_guard lk(m);
        return seen;
    }
    std::vector<SeenRequest> posts(const std::string& path) {
        std::vector<SeenRequest> out;
        // Paths are compared whole. A request sent to "//api/..." is not found under "/api/...",
        // so the trailing-slash test reads all() instead.
        for (auto& r : all())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

const std::string kAuthPath = "/api/v1/yggdrasil/authserver/authenticate";

// A temporary home, a fake account service and a fake machine root, wired together through the
// environment and arguments given to the shell. The machine facts are fixed here so that the tests
// can recompute the hashes built from them.
struct Fixture {
    TempHome home;
    FakeAccounts fake;
    fs::path machine = home.root() / "machine";
    std::map<std::string, std::string> env;
    Fixture() {
        // The files end in a newline as the kernel's do, while the expected hashes are taken over
        // the values without it.
        write_text(machine / "etc/machine-id", "0123abcd\n");
        // Written in upper case on purpose: the expected component hash uses the lower-case form,
        // so the launcher has to normalise it.
        write_text(machine / "sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B7C04F4E3232\n");
        write_text(machine / "sys/class/net/eth0/address", "00:11:22:33:44:55\n");
        // In sysfs an interface backed by hardware has a device entry and a virtual one has none.
        // This entry makes eth0 look like a real card.
        fs::create_directories(machine / "sys/class/net/eth0/device");
        env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = fake.srv.url();
        // A name outside ASCII, so the hardware id is checked over the raw UTF-8 bytes of the host
        // name.
        env["HOSTNAME"] = "игровой-пк";
    }
    std::vector<std::string> args() const { return {"--machine-root", machine.string()}; }
};

// Lists the keys in the order they were received. This works because ordered_json keeps insertion
// order; a plain json object would sort them and a wrong order on the wire would go unseen.
std::vector<std::string> keys_of(const ojson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

std::string b64(const unsigned char* p, size_t n) {
    return di::base64_encode(std::span<const uint8_t>(p, n));
}

// The request signature recomputed from its definition with OpenSSL's HMAC.
std::string expected_signature(const std::string& hwid, const std::string& nonce) {
    // The constant is not the HMAC key itself: the key is its 32-byte SHA-256 digest.
    std::string constant(di::login_signing_constant());
    unsigned char key[32];
    unsigned kn = 0;
    EVP_Digest(constant.data(), constant.size(), key, &kn, EVP_sha256(), nullptr);
    std::string msg;
    for (const std::string& f : {std::string(corvesta::kAppVersion), hwid, nonce}) {
        // Each field is preceded by its byte length as four big-endian bytes, so moving a
        // character from one field to the next changes the message. A hwid of 64 hex characters
        // gets the prefix 0, 0, 0, 64. The braces build a string of exactly four characters, zero
        // bytes included.
        uint32_t n = static_cast<uint32_t>(f.size());
        msg += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + f;
    }
    unsigned char mac[32];
    unsigned mn = 0;
    HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mn);
    return b64(mac, 32);
}

// OpenSSL's verifier over the sent public key and the r || s signature.
bool device_proof_verifies(const std::string& pem, const std::string& message, const std::string& sig_b64) {
    // The signature must be strict base64 of exactly 64 bytes, 32 for r and 32 for s. The size
    // check also keeps the two fixed reads below inside the buffer.
    auto rs = di::base64_decode_strict(sig_b64);
    if (!rs || rs->size() != 64) return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!pk) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too and they must
    // not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs->data(), 32, nullptr), BN_bin2bn(rs->data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies ECDSA signatures in DER form, so the raw pair is encoded again. With der
    // null on entry, i2d_ECDSA_SIG allocates the buffer, which OPENSSL_free releases below.
    int len = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Compared with 1 because EVP_DigestVerify can also return a negative value on an error, which
    // would count as true in a plain boolean test.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(len),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(pk);
    return ok;
}

// Permission bits of the path itself: lstat does not follow a symbolic link. If the call fails,
// the zeroed struct yields 0, which cannot equal an expected 0600 or 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
}

// Wall-clock milliseconds since the epoch, the same scale as the session's expire value.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(AuthLogin, RequestCarriesIdentitySignatureAndDeviceProof) {
    Fixture f;
    // The extra member has to be ignored. The answer holds no lifetime, so the expiry checked
    // below must come from the launcher's own clock.
    f.fake.answer(
        200,
        R"({"accessToken":"AT1","clientToken":"CT1","selectedProfile":{"id":"u-1","name":"Steve"},"extra":1})");
    ShellProcess shell(f.env, f.args());
    // Read before the call, to form the lower edge of the window in which expire must fall.
    int64_t before = now_ms();
    // The blanks around the login and the one-space password must reach the service unchanged. An
    // empty captchaToken stays an empty string, while the totpCode left out here is sent as null.
    json r = shell.call("auth_login", {{"login", " Steve "}, {"password", " "}, {"captchaToken", ""}});
    ASSERT_TRUE(r.contains("ok")) << r.dump() << shell.stderr_text();
    const json& ok = r["ok"];
    EXPECT_EQ(ok["kind"], "Success");
    EXPECT_EQ(ok["data"]["uuid"], "u-1");
    EXPECT_EQ(ok["data"]["username"], "Steve");
    EXPECT_EQ(ok["data"]["accessToken"], "AT1");
    EXPECT_EQ(ok["data"]["clientToken"], "CT1");
    // The session is given 900,000 ms, or 15 minutes, from some moment during the call. That
    // moment is unknown, so expire is held between the clock before the call and the clock after
    // it, each plus 15 minutes.
    EXPECT_GE(ok["data"]["expire"].get<int64_t>(), before + 900'000);
    EXPECT_LE(ok["data"]["expire"].get<int64_t>(), now_ms() + 900'000);

    auto posts = f.fake.posts(kAuthPath);
    ASSERT_EQ(posts.size(), 1u);
    const std::string& raw = posts[0].body;
    // Parsed with member order kept, so dump() reproduces the received bytes only if the body had
    // no optional white space.
    ojson body = ojson::parse(raw);
    EXPECT_EQ(body.dump(), raw);  // compact
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"agent", "clientToken", "launcher", "password",
                                                       "requestUser", "username"}));
    const ojson& l = body["launcher"];
    EXPECT_EQ(keys_of(l), (std::vector<std::string>{"captchaToken", "devicePublicKey", "deviceSignature",
                                                    "hwid", "hwidComponents", "nonce", "platform",
                                                    "signature", "totpCode", "version"}));
    EXPECT_EQ(body["agent"].dump(), R"({"name":"Minecraft","version":1})");
    EXPECT_EQ(body["username"], " Steve ");
    EXPECT_EQ(body["password"], " ");
    EXPECT_EQ(body["requestUser"], true);
    EXPECT_EQ(l["captchaToken"], "");
    EXPECT_TRUE(l["totpCode"].is_null());
    EXPECT_EQ(l["platform"], "linux");
    EXPECT_EQ(l["version"], corvesta::kAppVersion);

    // Client token: the installation's file, 36 characters, owner-only.
    fs::path token_file = f.home.config_home() / "net.corvesta.launcher" / "client_token";
    std::string file_text = read_text(token_file);
    ASSERT_EQ(file_text.size(), 36u);
    // The dashes are removed in place. From here on file_text is the form sent as clientToken,
    // which is also the first part of the message signed by the device key.
    std::erase(file_text, '-');
    EXPECT_EQ(body["clientToken"], file_text);
    EXPECT_EQ(mode_of(token_file), 0600u);

    // hwid from the fake machine's facts (and this processor's brand).
    std::string items = "machineId:0123abcd" + std::string(1, '\0');
    // The processor brand is not taken from the fake machine root, so the test reads it the same
    // way and leaves the item out when there is none.
    if (auto cpu = di::read_cpu_brand()) items += "cpu:" + *cpu + std::string(1, '\0');
    items += "host:игровой-пк" + std::string(1, '\0');
    std::string hwid = l["hwid"];
    EXPECT_EQ(hwid, sha256_hex(items));
    // Must stop the test if it fails: indexing a const JSON array past its end is undefined
    // behaviour. More components may follow the three checked here.
    ASSERT_GE(l["hwidComponents"].size(), 3u);
    // A component is hashed on its own as name:value without a closing NUL, and under names of its
    // own: machine_id here, machineId in the combined hwid above.
    EXPECT_EQ(l["hwidComponents"][0].dump(),
              R"({"hash":")" + sha256_hex("smbios_uuid:4c4c4544-0042-3510-8052-b7c04f4e3232") +
                  R"(","kind":"smbios_uuid","weight":"strong"})");
    EXPECT_EQ(l["hwidComponents"][1]["hash"], sha256_hex("machine_id:0123abcd"));
    EXPECT_EQ(l["hwidComponents"][2]["hash"], sha256_hex("mac:00:11:22:33:44:55"));

    std::string nonce = l["nonce"];
    EXPECT_EQ(nonce.size(), 32u);
    // Recomputed from the hwid and nonce actually sent, so the signature is checked against the
    // request that carried it.
    EXPECT_EQ(l["signature"], expected_signature(hwid, nonce));

    std::string pem = l["devicePublicKey"];
    EXPECT_EQ(pem.size(), 178u);
    std::string sig = l["deviceSignature"];
    // 64 signature bytes in base64 make 22 groups of four characters, the last one padded: 88.
    EXPECT_EQ(sig.size(), 88u);
    // The device key signs the dashless client token, a colon and the nonce, which ties the proof
    // to this installation and this one request.
    EXPECT_TRUE(device_proof_verifies(pem, file_text + ":" + nonce, sig));

    fs::path key_dir = f.home.data_dir() / "config";
    fs::path key_file = key_dir / "corvesta_device_key.pem";
    EXPECT_EQ(read_text(key_file).size(), 241u);
    // The private key is readable by its owner alone, and the folder holding it is closed to
    // others as well.
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_dir), 0700u);

    // A second sign-in carries the same client token and public key with a new nonce.
    json r2 = shell.call("auth_login", {{"login", "Steve"}, {"password", "pw"}, {"totpCode", "123456"}});
    ASSERT_TRUE(r2.contains("ok"));
    posts = f.fake.posts(kAuthPath);
    ASSERT_EQ(posts.size(), 2u);
    json second = json::parse(posts[1].body);
    EXPECT_EQ(second["clientToken"], body["clientToken"].get<std::string>());
    EXPECT_EQ(second["launcher"]["devicePublicKey"], pem);
    EXPECT_NE(second["launcher"]["nonce"], nonce);
    // The optional fields are swapped compared with the first call: now the code is given and the
    // missing captchaToken becomes null rather than an empty string.
    EXPECT_EQ(second["launcher"]["totpCode"], "123456");
    EXPECT_TRUE(second["launcher"]["captchaToken"].is_null());
    EXPECT_EQ(shell.finish(), 0);
}

// Runs every answer through one shell process, so it also shows that a rejected or broken answer
// does not spoil the next sign-in.
TEST(AuthLogin, AnswersByStatusAndCause) {
    Fixture f;
    ShellProcess shell(f.env, f.args());
    // One scripted answer with its expected result. When ok and err are both empty, the row
    // expects Success with a null uuid and username, since the answer carried no profile.
    struct Case {
        // The cause is honoured in the rows with 400, 401 and 403. A 401 without a usable message
        // gets the wrong-login text, and other statuses are reported by number. Even 201 with both
        // tokens is an error: only 200 signs in.
        int status;
        // A cause must match exactly: "needtotp" and "EmailNotVerifiedX" give a plain Error. After
        // LauncherOutdated the leading colons are dropped but blanks are kept, so ":: 0.7.1"
        // yields " 0.7.1". A plain Error prefers errorMessage to error even when it is empty,
        // whereas an unverified email replaces a blank message with a default. A repeated member
        // makes the whole body unusable.
        std::string body;
        std::string ok;   // the expected answer in its documented order, or
        std::string err;  // the start of the expected rejection
    } cases[] = {
        {403, R"({"cause":"NeedTotp","error":"e","errorMessage":"m"})", R"({"kind":"NeedsTwoFactor"})", ""},
        {403, R"({"cause":"LauncherOutdated:0.6.0","errorMessage":"Обновите лаунчер"})",
         R"({"kind":"Outdated","data":{"minimum":"0.6.0","message":"Обновите лаунчер"}})", ""},
        {403, R"({"cause":"LauncherOutdated"})", R"({"kind":"Outdated","data":{"minimum":"","message":""}})",
         ""},
        {403, R"({"cause":"LauncherOutdated:: 0.7.1","errorMessage":"x"})",
         R"({"kind":"Outdated","data":{"minimum":" 0.7.1","message":"x"}})", ""},
        {401,
         R"({"cause":"EmailNotVerified","errorMessage":"   ","recoveryToken":"","maskedEmail":"s***@m.ru"})",
         R"({"kind":"EmailNotVerified","data":{"message":"Почта не подтверждена","recoveryToken":null,"maskedEmail":"s***@m.ru"}})",
         ""},
        {400, R"({"cause":"EmailNotVerified","errorMessage":" Подтвердите ","recoveryToken":"rt"})",
         R"({"kind":"EmailNotVerified","data":{"message":" Подтвердите ","recoveryToken":"rt","maskedEmail":null}})",
         ""},
        {401, R"({"cause":"needtotp","error":"Bad"})", R"({"kind":"Error","data":{"message":"Bad"}})", ""},
        {401, R"({"cause":"EmailNotVerifiedX","errorMessage":"z"})",
         R"({"kind":"Error","data":{"message":"z"}})", ""},
        {401, R"({"error":"ForbiddenOperationException"})",
         R"({"kind":"Error","data":{"message":"ForbiddenOperationException"}})", ""},
        {401, R"({"errorMessage":"","error":"e"})", R"({"kind":"Error","data":{"message":""}})", ""},
        {401, "", R"({"kind":"Error","data":{"message":"Неверный логин или пароль"}})", ""},
        {401, R"({"error":"a","error":"b"})",
         R"({"kind":"Error","data":{"message":"Неверный логин или пароль"}})", ""},
        {402, "{}", R"({"kind":"Error","data":{"message":"Сервер ответил HTTP 402"}})", ""},
        {404, "{}", R"({"kind":"Error","data":{"message":"Сервер ответил HTTP 404"}})", ""},
        {429, "{}", R"({"kind":"Error","data":{"message":"Сервер ответил HTTP 429"}})", ""},
        {500, "{}", R"({"kind":"Error","data":{"message":"Сервер ответил HTTP 500"}})", ""},
        {201, R"({"accessToken":"A","clientToken":"C"})",
         R"({"kind":"Error","data":{"message":"Сервер ответил HTTP 201"}})", ""},
        {200, R"({"accessToken":"A","clientToken":"C"})", "", ""},
        {200, "<html>не JSON</html>", "", "Битая сессия: "},
        {200, "{}", "", "Битая сессия: в ответе нет accessToken"},
        {200, R"({"accessToken":"A","clientToken":""})", "", "Битая сессия: в ответе нет clientToken"},
        {200, R"({"accessToken":"A","accessToken":"B","clientToken":"C"})", "",
         "Битая сессия: duplicate field `accessToken`"},
    };
    for (const auto& c : cases) {
        f.fake.answer(c.status, c.body);
        json r = shell.call("auth_login", {{"login", "Steve"}, {"password", "pw"}});
        // Names the row in a failure message, since all rows share the same assertions.
        std::string what = std::to_string(c.status) + " " + c.body;
        if (!c.err.empty()) {
            ASSERT_TRUE(r.contains("err")) << what << " → " << r.dump();
            // Only the start is compared, because for a body that is not JSON the rest is the
            // parser's own wording.
            EXPECT_TRUE(r["err"].get<std::string>().starts_with(c.err)) << what << " → " << r.dump();
        } else if (c.ok.empty()) {
            ASSERT_TRUE(r.contains("ok")) << what;
            EXPECT_EQ(r["ok"]["kind"], "Success") << what;
            EXPECT_TRUE(r["ok"]["data"]["uuid"].is_null()) << what;
            EXPECT_TRUE(r["ok"]["data"]["username"].is_null()) << what;
        } else {
            EXPECT_EQ(r["ok"], json::parse(c.ok)) << what << " → " << r.dump();
        }
    }
    EXPECT_EQ(shell.finish(), 0);
}

// Covers the outcomes in which the service gives no verdict: arguments turned down before sending,
// and a connection that cannot be made. The trailing-slash origin is checked in between.
TEST(AuthLogin, BlankLoginSendsNothingAndTransportFailuresReject) {
    Fixture f;
    {
        ShellProcess shell(f.env, f.args());
        // U+3000 is the ideographic space, so a blank login is judged by Unicode white space, not
        // just ASCII. The password is refused only when empty; the one-space password of the first
        // test is sent.
        for (json args :
             {json{{"login", " \t\u3000"}, {"password", "pw"}}, json{{"login", "Steve"}, {"password", ""}}})
            EXPECT_EQ(shell.call("auth_login", args)["ok"],
                      json::parse(R"({"kind":"Error","data":{"message":"Пустой логин или пароль"}})"));
        // A missing argument is a rejected command, unlike an empty one, which gets a normal Error
        // answer.
        EXPECT_EQ(shell.call("auth_login", {{"login", "Steve"}})["err"],
                  "command auth_login missing required key password");
        EXPECT_EQ(shell.finish(), 0);
    }
    // Checked once the shell has exited, when no request can still be on its way.
    EXPECT_TRUE(f.fake.all().empty());

    // An origin with a trailing '/' is used as it stands.
    auto env = f.env;
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = f.fake.srv.url() + "/";
    {
        ShellProcess shell(env, f.args());
        f.fake.answer(401, "");
        shell.call("auth_login", {{"login", "Steve"}, {"password", "pw"}});
        EXPECT_EQ(shell.finish(), 0);
    }
    ASSERT_EQ(f.fake.all().size(), 1u);
    // The origin's slash and the path's slash both remain, giving "//api/v1/...".
    EXPECT_EQ(f.fake.all()[0].path, "/" + kAuthPath);

    // Nobody listening: the call is rejected.
    LoopbackServer closed;
    // Starting and stopping a server yields a valid loopback port with no listener left on it, so
    // the connection is refused.
    int port = closed.start();
    closed.stop();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(port);
    ShellProcess shell(env, f.args());
    json r = shell.call("auth_login", {{"login", "Steve"}, {"password", "pw"}});
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("Нет связи с сервером: ")) << r.dump();
    EXPECT_EQ(shell.finish(), 0);
}

TEST(AuthLogin, UnusableKeyFolderSendsBothDeviceFieldsNull) {
    Fixture f;
    // A regular file stands where a parent folder is needed, so the key folder cannot be created.
    // This blocks root as well, which a permission bit would not.
    write_text(f.home.root() / "plain", "x");
    auto env = f.env;
    env["CORVESTA_DEVICE_KEY_DIR"] = (f.home.root() / "plain" / "keys").string();
    f.fake.answer(200, R"({"accessToken":"A","clientToken":"C"})");
    ShellProcess shell(env, f.args());
    EXPECT_EQ(shell.call("auth_login", {{"login", "Steve"}, {"password", "pw"}})["ok"]["kind"], "Success");
    auto posts = f.fake.posts(kAuthPath);
    ASSERT_EQ(posts.size(), 1u);
    json l = json::parse(posts[0].body)["launcher"];
    // contains() comes first because operator[] on a non-const object inserts a null for a missing
    // key, and the two would look alike.
    EXPECT_TRUE(l.contains("devicePublicKey") && l["devicePublicKey"].is_null());
    EXPECT_TRUE(l.contains("deviceSignature") && l["deviceSignature"].is_null());
    EXPECT_EQ(shell.finish(), 0);
}

// The device proof under umask 002 and with the key file or folder in unusual states: a usable
// key is sent, an unusable one is named in the log with its reason and both fields go null.
TEST(AuthLogin, DeviceProofUnderUmask002AndUnusableKeysAreSaid) {
    struct Case {
        // Shown in failures, and also read by the loop: a name starting with "a config" selects
        // the expectations for the shared folder.
        std::string name;
        std::function<void(Fixture&)> before;  // run before the shell starts
        std::string key_pem;                   // the public key expected; "any": a new one; "": null
        std::string said;                      // a part of the log line; "": no line
    };
    auto other_key = di::DeviceKey::generate();
    ASSERT_TRUE(other_key);
    const std::string other_pem = di::device_public_key_pem(*other_key);
    // Puts a usable key outside the data folder and links to it from the place where the launcher
    // looks. The config folder is made first because the link needs an existing parent.
    auto put_key_elsewhere = [&](Fixture& f) {
        write_text(f.home.root() / "disk2/key.pem", di::private_key_pem(*other_key));
        ::chmod((f.home.root() / "disk2/key.pem").c_str(), 0600);
        fs::create_directories(f.home.data_dir() / "config");
        fs::create_symlink(f.home.root() / "disk2/key.pem",
                           f.home.data_dir() / "config/corvesta_device_key.pem");
    };
    std::vector<Case> cases = {
        {"favourites saved first under umask 002", [](Fixture&) {}, "any", ""},
        {"the key file is the player's own link", put_key_elsewhere, other_pem, ""},
        {"the key file is another user's link",
         [&](Fixture& f) {
             put_key_elsewhere(f);
             // lchown changes the link and not its target, so the key itself stays acceptable and
             // the link's owner is the sole reason for refusal.
             ASSERT_EQ(::lchown((f.home.data_dir() / "config/corvesta_device_key.pem").c_str(), 65534, 65534),
                       0);
         },
         "", "символическая ссылка принадлежит другому пользователю (uid 65534)"},
    };
    // Writable by a group with other users in it (only root can give the folder to one): refused
    // for every file of the folder, favourites too.
    if (::geteuid() == 0)
        cases.push_back({"a config folder an older version left writable by a shared group",
                         [](Fixture& f) {
                             const fs::path config = f.home.data_dir() / "config";
                             fs::create_directories(config);
                             // An owner of -1 leaves the owner as it is and changes only the
                             // group.
                             ASSERT_EQ(::chown(config.c_str(), uid_t(-1), 65534), 0);
                             ::chmod(config.c_str(), 0775);
                         },
                         "", "открыта для записи другим (права 0775)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so a key or folder left by one case cannot affect the next.
        Fixture f;
        f.fake.answer(200, R"({"accessToken":"A","clientToken":"C"})");
        c.before(f);
        // The child inherits the umask when it is started, so it is set just before and put back
        // just after, leaving the test process unchanged.
        mode_t old = ::umask(002);
        ShellProcess shell(f.env, f.args());
        ::umask(old);
        // Favourites before the first sign-in make the config folder the key lives in.
        const bool shared = c.name.starts_with("a config");
        // Saving favourites first makes this command, not the sign-in, the one that creates or
        // refuses the config folder.
        json saved = shell.call("favorites_save", {{"slugs", {"alpha"}}});
        if (shared) {
            EXPECT_NE(err_of(saved).find(c.said), std::string::npos) << saved;
        } else {
            EXPECT_EQ(saved["ok"], nullptr) << saved;
        }
        // Under umask 002 a folder made with default permissions would be 0775, and 0775 & 022 is
        // 020. A folder the launcher makes must therefore have its group write bit removed
        // explicitly, while an existing shared one is refused and left as it was.
        EXPECT_EQ(mode_of(f.home.data_dir() / "config") & 022u, shared ? 020u : 0u);
        // Sign-in succeeds in each case: an unusable key costs the device proof and nothing else.
        EXPECT_EQ(shell.call("auth_login", {{"login", "Steve"}, {"password", "pw"}})["ok"]["kind"],
                  "Success");
        auto posts = f.fake.posts(kAuthPath);
        ASSERT_EQ(posts.size(), 1u);
        json l = json::parse(posts[0].body)["launcher"];
        const std::string said = "[auth] ключ устройства не используется: ";
        // The shell is ended before its error output is read, so the text searched below is
        // complete.
        EXPECT_EQ(shell.finish(), 0);
        std::string err = shell.stderr_text();
        if (c.key_pem.empty()) {
            EXPECT_TRUE(l["devicePublicKey"].is_null()) << l;
            EXPECT_TRUE(l["deviceSignature"].is_null()) << l;
            size_t at = err.find(said);
            ASSERT_NE(at, std::string::npos) << err;
            // Searched from the prefix onward, so the reason has to follow it and cannot be
            // matched in an earlier line, such as one about favourites.
            EXPECT_NE(err.substr(at).find(c.said), std::string::npos) << err;
            EXPECT_NE(read_text(f.home.data_dir() / "logs/launcher.log").find(said), std::string::npos);
            continue;
        }
        EXPECT_EQ(err.find(said), std::string::npos) << err;
        ASSERT_TRUE(l["devicePublicKey"].is_string()) << l;
        if (c.key_pem != "any") {
            EXPECT_EQ(l["devicePublicKey"], c.key_pem);
        }
        // Only the length is checked here; the first test verifies the signature itself.
        EXPECT_EQ(l["deviceSignature"].get<std::string>().size(), 88u);
    }
}

TEST(RefreshAndSignOut, RejectionIsLoggedAndReported) {
    Fixture f;
    ShellProcess shell(f.env);
    f.fake.answer(
        401, R"({"error":"ForbiddenOperationException","errorMessage":"Почта?","cause":"EmailNotVerified"})");
    json r =
        shell.call("refresh_session", {{"accessToken", "A"}, {"clientToken", "C"}, {"username", "Steve"}});
    // The same cause that gives auth_login its own EmailNotVerified kind is a plain Error on
    // refresh, with a fixed text in place of the server's.
    EXPECT_EQ(
        r["ok"],
        json::parse(
            R"({"kind":"Error","data":{"message":"Почта аккаунта больше не подтверждена — войди заново"}})"));
    auto refresh = f.fake.posts("/api/v1/yggdrasil/authserver/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    // The user name is not part of the refresh body; it appears only in the failure report below.
    EXPECT_EQ(refresh[0].body, R"({"accessToken":"A","clientToken":"C","requestUser":true})");
    // The report goes out in the background, after the answer.
    std::vector<SeenRequest> reports;
    // Waits up to 100 times 50 ms, about 5 seconds, and stops as soon as the report arrives.
    for (int i = 0; i < 100 && reports.empty(); ++i) {
        reports = f.fake.posts("/api/v1/launcher/failures");
        if (reports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(reports.size(), 1u);
    json rep = json::parse(reports[0].body);
    EXPECT_EQ(rep["stage"], "AUTH");
    EXPECT_EQ(rep["code"], "EMAIL_NOT_VERIFIED");
    // The report keeps the server's own message, while the log line checked below holds the text
    // shown to the player.
    EXPECT_EQ(rep["message"], "HTTP 401: Почта?");
    EXPECT_EQ(rep["claimedUsername"], "Steve");
    // The report must not carry the session's credentials in a header.
    EXPECT_FALSE(reports[0].headers.count("Authorization"));
    EXPECT_EQ(shell.finish(), 0);
    std::string log = read_text(f.home.data_dir() / "logs" / "launcher.log");
    EXPECT_NE(
        log.find(
            "[auth] обмен токена отвергнут: HTTP 401: Почта аккаунта больше не подтверждена — войди заново"),
        std::string::npos);
}

// Sign-out answers null for blank tokens, a refusal by the server and a server that cannot be
// reached. The last two can be told apart only in the log.
TEST(RefreshAndSignOut, SignOutNeverFails) {
    Fixture f;
    {
        ShellProcess shell(f.env);
        EXPECT_EQ(shell.call("invalidate_session", {{"accessToken", "  "}, {"clientToken", ""}})["ok"],
                  nullptr);
        // Checked before the next call, so the blank tokens alone are shown to cause no request.
        EXPECT_TRUE(f.fake.all().empty());
        f.fake.answer(404, "nope");
        EXPECT_EQ(shell.call("invalidate_session", {{"accessToken", "A"}, {"clientToken", "C"}})["ok"],
                  nullptr);
        EXPECT_EQ(shell.finish(), 0);
        // This wording means that the server answered but did not confirm. When no answer can be
        // had, the text is a different one, checked at the end.
        EXPECT_NE(shell.stderr_text().find("[auth] выход на сервере не подтверждён: HTTP 404 Not Found"),
                  std::string::npos);
    }
    auto posts = f.fake.posts("/api/v1/yggdrasil/authserver/invalidate");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"accessToken":"A","clientToken":"C"})");

    LoopbackServer closed;
    int port = closed.start();
    closed.stop();
    auto env = f.env;
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(port);
    ShellProcess shell(env);
    EXPECT_EQ(shell.call("invalidate_session", {{"accessToken", "A"}, {"clientToken", "C"}})["ok"], nullptr);
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(shell.stderr_text().find("[auth] выход на сервере не отправлен: "), std::string::npos);
    EXPECT_NE(
        read_text(f.home.data_dir() / "logs" / "launcher.log").find("[auth] выход на сервере не отправлен: "),
        std::string::npos);
}
