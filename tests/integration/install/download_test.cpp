// download_build_v2 through command-shell against a loopback CDN with per-file fault scripts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <deque>
#include <random>
#include <thread>

#include "fakenet/fakenet.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/crypto.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The script steps FakeCdn understands. serve() takes one step per request and switches on it; a
// path with no steps left answers as Ok, so a script of two faults means two bad replies and then
// good ones.
enum class Fault {
    Ok,
    WrongBytes,
    Status503,
    Xml403,
    Xml404,
    ResetMidBody,
    Trickle,
    Endless,
    Status401,
    Stall
};

// A CDN on loopback: blobs by path, a fault script per path (one step per request), counters of
// requests in flight per size class.
class FakeCdn {
  public:
    FakeCdn() {
        // A worker is busy for the whole of a request, sleeps included, so the pool has to be
        // wider than what the launcher may open at once. The pool test allows 64 small and 4 big
        // requests, 68 together, and 160 leaves the limit to the client and not to the server.
        srv_.server().new_task_queue = [] { return new httplib::ThreadPool(160); };
        // One catch-all route, so a request for an unknown path also reaches serve() and is
        // counted there.
        srv_.server().Get(R"(/(.*))",
                          [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        srv_.start();
    }
    // Addresses under "localhost", so the backend (127.0.0.1) is another host.
    std::string url(const std::string& path) const {
        return "http://localhost:" + std::to_string(srv_.port()) + path;
    }

    // Returns the absolute address, ready to go into a manifest entry. Adding a path again
    // replaces its bytes but leaves its hit count and its script as they were.
    std::string add(const std::string& path, std::string bytes) {
        std::lock_guard lk(m_);
        blobs_[path] = std::move(bytes);
        return url(path);
    }
    // Replaces whatever steps were still waiting for the path. The key is the request path, as
    // blob_route() builds it, not the file's path in the manifest.
    void script(const std::string& path, std::deque<Fault> steps) {
        std::lock_guard lk(m_);
        faults_[path] = std::move(steps);
    }
    void delay(std::chrono::milliseconds d) { delay_ = d; }
    // A path nobody asked for yields 0: the lookup inserts a zero entry, which does not change
    // total_hits().
    int hits(const std::string& path) {
        std::lock_guard lk(m_);
        return hits_[path];
    }
    int total_hits() {
        std::lock_guard lk(m_);
        int n = 0;
        for (auto& [k, v] : hits_) n += v;
        return n;
    }
    int max_big() const { return max_big_; }
    int max_small() const { return max_small_; }
    int max_small_early() const { return max_small_early_; }

  private:
    // Handles a request in three parts: bookkeeping under the lock, the in-flight counters with
    // the optional delay, then the reply chosen by the fault step. It runs on many server threads
    // at once.
    void serve(const httplib::Request& req, httplib::Response& res) {
        std::string bytes;
        Fault f = Fault::Ok;
        {
            // The lock covers the maps only. The bytes are copied out, so the delay and slow
            // bodies below run unlocked and requests can really overlap.
            std::lock_guard lk(m_);
            // Counted before the lookup, so a request that ends in the plain 404 below still shows
            // in hits() and total_hits().
            ++hits_[req.path];
            auto it = blobs_.find(req.path);
            if (it == blobs_.end()) {
                res.status = 404;
                return;
            }
            bytes = it->second;
            // Indexing creates an empty script for a path that has none; f then keeps its initial
            // Ok.
            auto& steps = faults_[req.path];
            if (!steps.empty()) {
                f = steps.front();
                steps.pop_front();
            }
            // Set once, by the first request for a known blob. Each thread passes through this
            // lock before it reads first_ below, so the unlocked read there sees a finished value
            // that no longer changes.
            if (!first_) first_ = std::chrono::steady_clock::now();
        }
        // The class follows the real length of the blob, not the size in the manifest: 1048575
        // bytes is small, 1048576 is big.
        bool big = bytes.size() > 1048575;
        auto& active = big ? big_ : small_;
        int now_active = ++active;
        auto& peak = big ? max_big_ : max_small_;
        // Raises the peak without a lock. A failed exchange reloads p, so with now_active 5 and a
        // stored 3 that another thread turns into 4, the loop runs again with p = 4 and stores 5.
        // It stops when the stored peak is already as high.
        for (int p = peak.load(); now_active > p && !peak.compare_exchange_weak(p, now_active);) {
        }
        // A separate peak for small requests seen within 1.5 seconds of the first one, so a test
        // can tell the starting width of the client's pool from the width it grows to.
        if (!big && std::chrono::steady_clock::now() - *first_ < 1500ms)
            for (int p = max_small_early_.load();
                 now_active > p && !max_small_early_.compare_exchange_weak(p, now_active);) {
            }
        std::this_thread::sleep_for(delay_.load());
        // Lowered before the reply goes out. The client cannot start a follow-up request on the
        // strength of this reply while it is still counted, so the peaks do not overstate what was
        // open. The time spent sending a body is not measured.
        --active;
        switch (f) {
            case Fault::Ok:
                res.set_content(bytes, "application/octet-stream");
                break;
            case Fault::WrongBytes:
                // Same length as the real blob, so a size check passes and the hash is what gives
                // it away.
                res.set_content(std::string(bytes.size(), 'w'), "application/octet-stream");
                break;
            case Fault::Status503:
                res.status = 503;
                break;
            case Fault::Status401:
                res.status = 401;
                res.set_content(R"({"detail":"нужен вход"})", "application/json");
                break;
            case Fault::Xml403:
                res.status = 403;
                res.set_content("<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>",
                                "application/xml");
                break;
            case Fault::Xml404:
                res.status = 404;
                res.set_content("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>",
                                "application/xml");
                break;
            case Fault::ResetMidBody:
                // The full length is announced, half of it is written, and returning false makes
                // httplib drop the connection. The client is left with a body shorter than
                // promised.
                res.set_content_provider(bytes.size(), "application/octet-stream",
                                         [bytes](size_t, size_t, httplib::DataSink& sink) {
                                             sink.write(bytes.data(), bytes.size() / 2);
                                             return false;
                                         });
                break;
            case Fault::Trickle:
                // Slow but complete. For 20000 bytes a piece is 2001 bytes: nine full pieces make
                // 18009, the tenth carries the last 1991, and the next call ends the body. With 50
                // ms before each piece that is about half a second.
                res.set_chunked_content_provider(
                    "application/octet-stream", [bytes](size_t off, httplib::DataSink& sink) {
                        if (off >= bytes.size()) {
                            sink.done();
                            return true;
                        }
                        std::this_thread::sleep_for(50ms);
                        size_t n = std::min<size_t>(bytes.size() / 10 + 1, bytes.size() - off);
                        return sink.write(bytes.data() + off, n);
                    });
                break;
            case Fault::Stall:
                // Ten bytes a second for as long as the client stays: far below any usable speed,
                // yet never idle long enough for a read time-out.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [bytes](size_t off, httplib::DataSink& sink) {
                                                     std::this_thread::sleep_for(100ms);
                                                     // The offset wraps round the blob, so the stream can
                                                     // run past its end without reading outside it. The
                                                     // blob must not be empty, since its size is the
                                                     // divisor.
                                                     return sink.write(bytes.data() + off % bytes.size(), 1);
                                                 });
                break;
            case Fault::Endless:
                res.set_chunked_content_provider("application/octet-stream",
                                                 [](size_t, httplib::DataSink& sink) {
                                                     // One constant block shared by all requests.
                                                     // sink.done() is never called, so the body has no
                                                     // end of its own and the stream stops when a write
                                                     // fails because the client has gone.
                                                     static const std::string block(65536, 'e');
                                                     return sink.write(block.data(), block.size());
                                                 });
                break;
        }
    }

    LoopbackServer srv_;
    // Guards blobs_, faults_, hits_ and the setting of first_. The delay and the counters are
    // atomics, because they are touched outside the lock.
    std::mutex m_;
    std::map<std::string, std::string> blobs_;
    std::map<std::string, std::deque<Fault>> faults_;
    std::map<std::string, int> hits_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    std::atomic<std::chrono::milliseconds> delay_{0ms};
    std::atomic<int> big_{0}, small_{0}, max_big_{0}, max_small_{0}, max_small_early_{0};
};

// The same seed and length give the same bytes on each run. Tests use different seeds for
// different files, because equal content would mean an equal hash and one shared blob address,
// with its script and hit count.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Kept in upper case: the first test looks for the cache file under exactly this spelling, so
// normalising the letters would change what it checks.
constexpr std::string_view kEmptyUpper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The first two characters become a folder: a hash starting "ab12" gives "/blobs/ab/12….blob". The
// cache uses the same split but without the ".blob" ending, see cached().
std::string blob_route(const std::string& sha) {
    return "/blobs/" + sha.substr(0, 2) + "/" + sha.substr(2) + ".blob";
}

// A complete runtime argument for the command. Without an entry perOs stays an empty object, so
// the build brings no Java archive and the request counts of a test concern its own files alone.
json runtime_record(const json& jre_entry = nullptr) {
    json per_os = json::object();
    if (!jre_entry.is_null()) per_os["linux-x64"] = jre_entry;
    return {{"buildId", 1},
            {"slug", "alpha"},
            {"versionLabel", "1"},
            {"mcVersion", "1.20.1"},
            {"loader", "forge"},
            {"loaderVersion", "1"},
            {"javaMajor", 17},
            {"versionJson", json::object()},
            {"jreBundle", {{"perOs", per_os}}},
            {"manifestUrl", "/m"}};
}

// Collects the manifest entries of a build together with the bytes expected in the cache. Entries
// pushed into files by hand do not appear in content, so loops over content skip them.
struct Build {
    json files = json::array();
    std::map<std::string, std::string> content;  // sha → bytes

    // A file served by the CDN under its blob address.
    std::string add(FakeCdn& cdn, const std::string& path, const std::string& bytes,
                    json extra = json::object()) {
        // The hash is taken from the real bytes, and content and the return value keep it even
        // when extra replaces fields of the entry.
        std::string sha = crypto::sha256_hex(bytes);
        json e = {{"path", path},
                  {"sha256Hex", sha},
                  {"sizeBytes", bytes.size()},
                  {"url", cdn.add(blob_route(sha), bytes)},
                  {"scope", "client"}};
        // Merged last, so extra overrides as well as adds: a test can give a false size or hash,
        // another scope or an "os" list while the CDN still serves the real bytes.
        e.update(extra);
        files.push_back(e);
        content[sha] = bytes;
        return sha;
    }
    json manifest() const { return {{"buildId", 1}, {"files", files}}; }
};

fs::path cache_dir(const TempHome& home) {
    return home.data_dir() / "cache" / "blobs";
}

// Searches the subfolders too, since blobs lie one level down. A cache folder that does not exist
// sets ec and gives an empty list instead of an exception, which suits tests where nothing was
// stored.
std::vector<fs::path> part_files(const fs::path& cache) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(".part") != std::string::npos) out.push_back(it->path());
    return out;
}

// The content of a blob in the cache: the first two characters of the hash name the folder, the
// rest the file.
std::string cached(const TempHome& home, const std::string& sha) {
    return read_text(cache_dir(home) / sha.substr(0, 2) / sha.substr(2));
}

// Each test gets its own home, CDN and backend, so the cache starts empty and hit counts start at
// zero. Within one test they are shared, also between several shells or builds.
class Download : public ::testing::Test {
  protected:
    // Called from the test bodies, after SetUp() has started the backend whose address goes in
    // here.
    std::map<std::string, std::string> env() {
        auto e = home.env();
        e["CORVESTA_LAUNCHER_BACKEND_URL"] = backend.url();
        return e;
    }
    // Sends the command and blocks until its answer, an object with "ok" or "err". A test that
    // must act while the download runs has to use send() and wait_answer() itself.
    json download(ShellProcess& shell, const json& runtime, const json& manifest,
                  std::chrono::milliseconds timeout = 120s) {
        return shell.call("download_build_v2", {{"runtime", runtime}, {"manifest", manifest}}, timeout);
    }

    TempHome home;
    FakeCdn cdn;
    LoopbackServer backend;
    void SetUp() override {
        // The backend refuses every blob asked of it.
        backend.server().Get(R"(/blobs/(.*))", [](const httplib::Request&, httplib::Response& res) {
            // This refusal is what the relative-address case of GivesUpWithStorageAndBackendTexts
            // runs into.
            res.status = 401;
            res.set_content(R"({"detail":"нужен вход"})", "application/json");
        });
        backend.start();
    }
};

}  // namespace

TEST_F(Download, FillsTheCacheOnceAndThenNothing) {
    Build b;
    std::vector<std::string> shas;
    // Sizes run from 4096 to 4096 + 39 × 1500 = 62596 bytes, so all forty count as small.
    for (int i = 0; i < 40; ++i)
        shas.push_back(b.add(cdn, "mods/m" + std::to_string(i) + ".jar", random_bytes(4096 + i * 1500, i)));
    std::string big1 = b.add(cdn, "mods/big1.jar", random_bytes(3 << 20, 100));
    std::string big2 = b.add(cdn, "mods/big2.jar", random_bytes(1048576, 101));  // exactly 1 MiB: big pool
    std::string cfg = b.add(cdn, "config/a.toml", "a = 1\n");
    // Entries that are not fetched: the empty file, another case of a known hash, server files,
    // files for no platform.
    b.files.push_back({{"path", "empty.txt"},
                       {"sha256Hex", std::string(kEmptyUpper)},
                       {"sizeBytes", 0},
                       {"url", cdn.url("/never")},
                       {"scope", "client"}});
    // Same address and content as the first file, under another path and with the hash in
    // capitals. The check for exactly one hit per blob below fails if the two spellings are taken
    // for two files.
    json dup = b.files[0];
    dup["path"] = "mods/dup.jar";
    dup["sha256Hex"] = ascii_upper(dup["sha256Hex"]);
    b.files.push_back(dup);
    // These three are real blobs on the CDN, so a request for one would succeed and be counted.
    // Zero hits therefore shows that they were left out beforehand.
    b.add(cdn, "server.jar", "server only", {{"scope", "SERVER"}});
    b.add(cdn, "nowhere.jar", "no platform", {{"os", json::array()}});
    b.add(cdn, "win.dll", "windows only", {{"os", {"win-x64"}}});
    // A Java runtime archive in the build record: a real tar.gz.
    fs::path jre_src = home.root() / "jre-src";
    // The archive holds a single top folder "jre", which the entry below names as topDir.
    write_text(jre_src / "jre" / "bin" / "java", "#!/bin/sh\necho fake java\n");
    ASSERT_EQ(
        std::system(("tar -czf " + (home.root() / "jre.tar.gz").string() + " -C " + jre_src.string() + " jre")
                        .c_str()),
        0);
    std::string jre_bytes = read_text(home.root() / "jre.tar.gz");
    std::string jre_sha = crypto::sha256_hex(jre_bytes);
    json jre = {{"sha256Hex", jre_sha},
                {"url", cdn.add(blob_route(jre_sha), jre_bytes)},
                {"topDir", "jre"},
                {"sizeBytes", jre_bytes.size()}};

    ShellProcess shell(env());
    json a = download(shell, runtime_record(jre), b.manifest());
    EXPECT_TRUE(a.contains("ok") && a["ok"].is_null()) << a.dump();
    for (const auto& [sha, bytes] : b.content) {
        // content also holds the three entries that must be skipped; they are told apart by the
        // hash of their text.
        if (sha == crypto::sha256_hex("server only") || sha == crypto::sha256_hex("no platform") ||
            sha == crypto::sha256_hex("windows only")) {
            EXPECT_FALSE(fs::exists(cache_dir(home) / sha.substr(0, 2) / sha.substr(2)));
            EXPECT_EQ(cdn.hits(blob_route(sha)), 0);
            continue;
        }
        EXPECT_EQ(cached(home, sha), bytes) << sha;
        EXPECT_EQ(cdn.hits(blob_route(sha)), 1) << sha;
    }
    EXPECT_EQ(cached(home, jre_sha), jre_bytes);
    // "/never" was not added to the CDN, but serve() counts unknown paths too, so a stray request
    // would show here.
    EXPECT_EQ(cdn.hits("/never"), 0);
    // The empty file is made without a request, under the hash as given.
    EXPECT_TRUE(fs::exists(cache_dir(home) / std::string(kEmptyUpper).substr(0, 2) /
                           std::string(kEmptyUpper).substr(2)));
    EXPECT_TRUE(part_files(cache_dir(home)).empty());
    // A progress run of its own: events of the "mods" stage ending with every byte counted.
    std::optional<json> ev;
    json last;
    while ((ev = shell.wait_event("launcher://progress", 100ms))) last = *ev;
    EXPECT_EQ(last["payload"]["stage"], "mods");

    // The total is compared instead of single files, so that any request of the second run would
    // be noticed, the Java archive included.
    int before = cdn.total_hits();
    json again = download(shell, runtime_record(jre), b.manifest());
    EXPECT_TRUE(again["ok"].is_null()) << again.dump();
    EXPECT_EQ(cdn.total_hits(), before);
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    // The two big files are big1 and big2, the latter exactly on the limit. The 42 small ones are
    // the 40 mods, config/a.toml and the Java archive; the empty file, the duplicate and the three
    // filtered entries are not counted.
    EXPECT_NE(err.find("[launch_v2] download: к загрузке 2 крупных и 42 мелких файлов"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[launch_v2] download: JRE для linux-x64: "), std::string::npos);
    (void)big1, (void)big2, (void)cfg, (void)shas;
}

TEST_F(Download, RecoversFromFaultsOnTheSameEdge) {
    Build b;
    // hits is the number of scripted failures plus the one good request. Trickle is slow yet
    // complete, so it costs a single request. The order matters: the log checks below use shas[0],
    // shas[1] and shas[2] for the first three cases.
    struct Case {
        std::string path;
        std::deque<Fault> script;
        int hits;
    } cases[] = {
        {"mods/503.jar", {Fault::Status503, Fault::Status503}, 3},
        {"mods/wrong.jar", {Fault::WrongBytes}, 2},
        {"mods/reset.jar", {Fault::ResetMidBody}, 2},
        {"mods/endless.jar", {Fault::Endless}, 2},
        {"mods/trickle.jar", {Fault::Trickle}, 1},
        {"mods/big-reset.jar", {Fault::ResetMidBody}, 2},
    };
    std::vector<std::string> shas;
    for (const auto& c : cases) {
        // One file of 2 MiB takes the same fault through the path for big files; the others are
        // small.
        size_t size = c.path == "mods/big-reset.jar" ? (2u << 20) : 20000;
        std::string sha = b.add(cdn, c.path, random_bytes(size, static_cast<uint32_t>(shas.size())));
        // Faults are tied to the address of the blob, which is known once add() has hashed the
        // bytes, and must be in place before the download starts.
        cdn.script(blob_route(sha), c.script);
        shas.push_back(sha);
    }
    ShellProcess shell(env());
    json a = download(shell, runtime_record(), b.manifest());
    EXPECT_TRUE(a["ok"].is_null()) << a.dump();
    for (size_t i = 0; i < shas.size(); ++i) {
        EXPECT_EQ(cached(home, shas[i]), b.content[shas[i]]) << cases[i].path;
        EXPECT_EQ(cdn.hits(blob_route(shas[i])), cases[i].hits) << cases[i].path;
    }
    EXPECT_TRUE(part_files(cache_dir(home)).empty());
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    std::string addr503 = cdn.url(blob_route(shas[0]));
    // Several files fail on edge 0, so the installation may move on to edge 1 meanwhile.
    EXPECT_NE(err.find("[launch] попытка 1/5 край #0 (выбран #"), std::string::npos) << err;
    // The message names the file by the last part of its address, which is the hash without its
    // first two characters plus ".blob".
    EXPECT_NE(err.find(") Edge: " + addr503 + ": хранилище временно недоступно. Файл: " + shas[0].substr(2) +
                       ".blob (HTTP 503) — повтор через 500 мс"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("попытка 2/5 край #"), std::string::npos);
    // The pause doubles from 500 to 1000 ms after a second failure. Of these files just the one
    // with two 503 replies fails twice, so the line comes from it.
    EXPECT_NE(err.find("— повтор через 1000 мс"), std::string::npos);
    EXPECT_NE(
        err.find("[launch_v2] sha256 mismatch: " + cdn.url(blob_route(shas[1])) + " (ожидали " + shas[1]),
        std::string::npos);
    EXPECT_NE(err.find("обрыв тела " + cdn.url(blob_route(shas[2]))), std::string::npos);
}

// A transfer slower than the lowest acceptable speed over the window (shortened here through the
// command shell's seam) is a failed attempt: the next attempt brings the file.
TEST_F(Download, AStalledTransferIsAFailedAttempt) {
    Build b;
    std::string sha = b.add(cdn, "mods/stalled.jar", random_bytes(20000, 7));
    cdn.script(blob_route(sha), {Fault::Stall});
    // With the window cut to one second the stall is noticed quickly: about 10 bytes a second
    // against the 1024 demanded.
    ShellProcess shell(env(), {"--low-speed-window", "1000"});
    json a = download(shell, runtime_record(), b.manifest());
    EXPECT_TRUE(a["ok"].is_null()) << a.dump();
    EXPECT_EQ(cached(home, sha), b.content[sha]);
    // One stalled request, then one that finds the script used up and gets the whole file.
    EXPECT_EQ(cdn.hits(blob_route(sha)), 2);
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    EXPECT_NE(err.find("Operation too slow: less than 1024 bytes/sec for 1000 ms"), std::string::npos) << err;
}

TEST_F(Download, GivesUpWithStorageAndBackendTexts) {
    // want_prefix is compared with the start of the error, since the text goes on with the file
    // name. hits is checked for CDN addresses; the relative case goes to the backend, which the
    // CDN does not count.
    struct Case {
        std::deque<Fault> script;
        bool relative;
        std::string want_prefix;
        int hits;
    } cases[] = {
        // The second origin and the provider are always edges 1 and 2: an Object failure walks the
        // file over them, and the failure on the last edge gives up.
        {{Fault::Xml404, Fault::Xml404, Fault::Xml404},
         false,
         "файла нет в хранилище (NoSuchKey). Файл: ",
         3},
        {{Fault::Xml403, Fault::Xml403, Fault::Xml403},
         false,
         "STORAGE_DENIED: хранилище не отдаёт файл (AccessDenied). Файл: ",
         3},
        // Edge failures go on until the fifth attempt.
        {{Fault::Status503, Fault::Status503, Fault::Status503, Fault::Status503, Fault::Status503},
         false,
         "хранилище временно недоступно. Файл: ",
         5},
        // A relative address is the backend's: its refusal is a stage text and is not retried.
        {{Fault::Status401}, true, "AUTH_EXPIRED: Стадия скачивание файлов сборки (", 1},
    };
    uint32_t seed = 0;
    for (const auto& c : cases) {
        Build b;
        // A new seed for each case gives a new hash. Home and CDN are shared by the cases, so
        // equal bytes would mix their hit counts and scripts.
        std::string sha = b.add(cdn, "mods/x.jar", random_bytes(5000, ++seed));
        std::string route = blob_route(sha);
        if (c.relative) {
            // The same file asked of the backend under a relative address.
            b.files[0]["url"] = route;
        } else {
            cdn.script(route, c.script);
        }
        ShellProcess shell(env(), {"--retry-pause", "20"});
        json a = download(shell, runtime_record(), b.manifest());
        // A missing "err" turns into an empty string, which fails the prefix check below instead
        // of throwing.
        std::string err = a.value("err", "");
        EXPECT_TRUE(err.starts_with(c.want_prefix)) << err;
        if (!c.relative) {
            EXPECT_EQ(cdn.hits(route), c.hits) << err;
        }
        EXPECT_TRUE(part_files(cache_dir(home)).empty());
        EXPECT_EQ(shell.finish(), 0);
        std::string log = shell.stderr_text();
        EXPECT_NE(log.find("[launch] файл сдался на крае #"), std::string::npos) << log;
        // The five-attempt case also expects the log to show how the host name resolved.
        if (c.hits == 5) {
            EXPECT_NE(log.find("[launch] localhost разрешается в: "), std::string::npos) << log;
        }
    }
}

TEST_F(Download, PoolsBoundTheRequestsInFlight) {
    Build b;
    for (int i = 0; i < 150; ++i)
        b.add(cdn, "mods/s" + std::to_string(i) + ".jar", random_bytes(2000 + i, 1000 + i));
    // From 1048576 to 1048585 bytes, the smallest sizes that serve() counts as big.
    for (int i = 0; i < 10; ++i)
        b.add(cdn, "mods/b" + std::to_string(i) + ".jar", random_bytes((1 << 20) + i, 2000 + i));
    // Long enough for requests to overlap, and for the work to outlast the early window: eight at
    // a time with 120 ms each is about 100 files in 1.5 seconds, so some 50 of the 150 are left
    // for the widened pool.
    cdn.delay(120ms);
    ShellProcess shell(env());
    json a = download(shell, runtime_record(), b.manifest());
    EXPECT_TRUE(a["ok"].is_null()) << a.dump();
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_LE(cdn.max_big(), 4);
    // Without a lower bound a client that fetched one big file at a time would pass too.
    EXPECT_GE(cdn.max_big(), 2);
    EXPECT_LE(cdn.max_small_early(), 8);  // before the tuner's first round
    EXPECT_LE(cdn.max_small(), 64);
    EXPECT_GT(cdn.max_small(), 8);  // it grew while nothing failed
    EXPECT_NE(shell.stderr_text().find("[launch_v2] пул мелочи разогнан до 16"), std::string::npos);
}

TEST_F(Download, CancelEndsADownloadStartedBeforeIt) {
    Build b;
    for (int i = 0; i < 6; ++i) {
        std::string sha = b.add(cdn, "mods/t" + std::to_string(i) + ".jar", random_bytes(200000, 3000 + i));
        // A file takes ten pieces of up to 20001 bytes with 50 ms before each, about half a
        // second, which leaves time to cancel. The second step slows the repeated download in the
        // same way.
        cdn.script(blob_route(sha), {Fault::Trickle, Fault::Trickle});
    }
    ShellProcess shell(env());
    // A cancel issued before the download began does not reach it.
    EXPECT_TRUE(shell.call("cancel_launch")["ok"].is_null());
    // Sent by hand because call() would wait for the answer, while the cancel has to go out before
    // it comes.
    int id = shell.next_id();
    shell.send({{"id", id},
                {"cmd", "download_build_v2"},
                {"args", {{"runtime", runtime_record()}, {"manifest", b.manifest()}}}});
    // The first progress event shows that the download is under way; the short sleep then puts the
    // cancel in the middle of the slow bodies.
    ASSERT_TRUE(shell.wait_event("launcher://progress", 10s));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(shell.call("cancel_launch")["ok"].is_null());
    json a = shell.wait_answer(id, 30s);
    EXPECT_EQ(a["err"], "CANCELLED") << a.dump();
    EXPECT_TRUE(part_files(cache_dir(home)).empty());
    // The next download is not cancelled.
    json again = download(shell, runtime_record(), b.manifest());
    EXPECT_TRUE(again["ok"].is_null()) << again.dump();
    EXPECT_EQ(shell.finish(), 0);
}

TEST_F(Download, TwoDownloadsOfOneBuildAtOnce) {
    Build b;
    for (int i = 0; i < 30; ++i)
        b.add(cdn, "mods/c" + std::to_string(i) + ".jar", random_bytes(30000, 4000 + i));
    // Slows each reply a little so that the two downloads overlap on the same blobs.
    cdn.delay(20ms);
    ShellProcess shell(env());
    int first = shell.next_id(), second = shell.next_id();
    for (int id : {first, second})
        shell.send({{"id", id},
                    {"cmd", "download_build_v2"},
                    {"args", {{"runtime", runtime_record()}, {"manifest", b.manifest()}}}});
    EXPECT_TRUE(shell.wait_answer(first, 60s)["ok"].is_null());
    EXPECT_TRUE(shell.wait_answer(second, 60s)["ok"].is_null());
    for (const auto& [sha, bytes] : b.content) EXPECT_EQ(cached(home, sha), bytes);
    size_t files = 0;
    // Adds 1 for a regular file and 0 for a folder. The sum must equal the 30 blobs, so a leftover
    // temporary file or a second copy from either download would show.
    for (auto& e : fs::recursive_directory_iterator(cache_dir(home))) files += e.is_regular_file();
    EXPECT_EQ(files, b.content.size());
    EXPECT_EQ(shell.finish(), 0);
}

TEST_F(Download, ArgumentsAreReadBeforeAnythingIsFetched) {
    ShellProcess shell(env());
    json runtime = runtime_record();
    runtime.erase("manifestUrl");
    // The manifest is null here as well, yet the expected error is about the runtime: the runtime
    // argument is reported first.
    EXPECT_EQ(shell.call("download_build_v2", {{"runtime", runtime}, {"manifest", nullptr}})["err"],
              "invalid args `runtime` for command `download_build_v2`: missing field `manifestUrl`");
    EXPECT_EQ(shell.call("download_build_v2", {{"runtime", runtime_record()}, {"manifest", nullptr}})["err"],
              "invalid args `manifest` for command `download_build_v2`: invalid type: null, expected struct "
              "Manifest");
    // Nothing to download: answered at once.
    EXPECT_TRUE(
        shell
            .call("download_build_v2", {{"runtime", runtime_record()},
                                        {"manifest", {{"buildId", 1}, {"files", json::array()}}}})["ok"]
            .is_null());
    EXPECT_EQ(shell.finish(), 0);
    // Covers the three calls above together, the accepted empty build included.
    EXPECT_EQ(cdn.total_hits(), 0);
}

TEST_F(Download, FullDiskLeavesNoPartFile) {
    fs::path mnt = home.root() / "small-disk";
    fs::create_directories(mnt);
    // Mounting needs privileges that a test run may lack, in which case the test is skipped. The 1
    // MiB file system cannot hold the 3 MiB blob.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk case is not run";
    // Unmounts on any way out of the test. It is declared before the shell and so runs after the
    // shell is gone, but before the fixture removes the home folder that contains the mount point.
    // MNT_DETACH lets the unmount go through even if something still holds the mount.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    Build b;
    std::string sha = b.add(cdn, "mods/huge.jar", random_bytes(3 << 20, 5000));
    auto e = env();
    // Moves the data folder alone onto the small disk, which is why the paths below start from mnt
    // and not from cache_dir().
    e["XDG_DATA_HOME"] = mnt.string();
    ShellProcess shell(e);
    json a = download(shell, runtime_record(), b.manifest());
    std::string err = a.value("err", "");
    EXPECT_TRUE(err.starts_with("io: write " +
                                (mnt / "Corvesta" / "cache" / "blobs" / sha.substr(0, 2)).string() + "/" +
                                sha.substr(2) + ".part."))
        << err;
    // 28 is ENOSPC on Linux, no space left on the device.
    EXPECT_NE(err.find("(os error 28)"), std::string::npos) << err;
    EXPECT_TRUE(part_files(mnt / "Corvesta" / "cache" / "blobs").empty());
    EXPECT_EQ(shell.finish(), 0);
}

namespace {

// The three CDN hosts on loopback TLS fakes, each serving the same blobs.
struct CdnHosts {
    fakenet::Cdn first{fakenet::Tls}, second{fakenet::Tls}, provider{fakenet::Tls};
    fakenet::Server backend;
    TempHome home;

    std::string add(const std::string& bytes) {
        std::string sha;
        // The same bytes go to all three hosts and hash alike, so it does not matter that the last
        // result is the one returned.
        for (auto* c : {&first, &second, &provider}) sha = c->add_blob(bytes);
        return sha;
    }
    // Runs one shell per download and ends it before returning, so the request counts a test reads
    // afterwards no longer change. Each CDN host name is paired with its fake, and the shell is
    // given the CA file for them.
    json download(const json& files) {
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend.origin();
        auto ca = fakenet::pki().write_ca(home.root() / "ca.pem");
        ShellProcess shell(env, fakenet::shell_args(ca, {{fakenet::primary_cdn_host(), &first},
                                                         {fakenet::secondary_cdn_host(), &second},
                                                         {fakenet::provider_cdn_host(), &provider}}));
        json a = shell.call("download_build_v2",
                            {{"runtime", runtime_record()}, {"manifest", {{"buildId", 1}, {"files", files}}}},
                            120s);
        EXPECT_EQ(shell.finish(), 0);
        return a;
    }
};

// Takes hash, size and address as given, unlike Build::add(), so the caller must pass the real
// length: "first file" is 10 bytes, "second file" 11.
json blob_entry(const std::string& path, const std::string& sha, size_t size, const std::string& url) {
    return {{"path", path}, {"sha256Hex", sha}, {"sizeBytes", size}, {"url", url}, {"scope", "client"}};
}

}  // namespace

TEST(DownloadMirrors, ImmutableAddressTriesTheSecondOriginThenTheFirst) {
    CdnHosts h;
    std::string a = h.add("first file"), b = h.add("second file");
    // Both entries name the first origin; the second origin answers 503 once for b.
    h.second.inject(fakenet::Cdn::blob_path(b), fakenet::Reply::status_only(503), 1);
    json files = {blob_entry("mods/a.jar", a, 10, cdn::primary_origin() + fakenet::Cdn::blob_path(a)),
                  blob_entry("mods/b.jar", b, 11, cdn::primary_origin() + fakenet::Cdn::blob_path(b))};
    json r = h.download(files);
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(cached(h.home, a), "first file");
    EXPECT_EQ(cached(h.home, b), "second file");
    // File a is served by the second origin at once, so the first never sees it. File b costs one
    // request on each: the 503 from the second, then the good reply from the first.
    EXPECT_EQ(h.second.count(fakenet::Cdn::blob_path(a)), 1u);
    EXPECT_EQ(h.first.count(fakenet::Cdn::blob_path(a)), 0u);
    EXPECT_EQ(h.second.count(fakenet::Cdn::blob_path(b)), 1u);
    EXPECT_EQ(h.first.count(fakenet::Cdn::blob_path(b)), 1u);
    EXPECT_TRUE(h.provider.requests().empty());
}

TEST(DownloadMirrors, StorageProviderAddressIsFetchedFromACdnOrigin) {
    CdnHosts h;
    std::string sha = h.add("stored bytes");
    // The storage prefix goes in front of the usual blob path; the target recorded by the second
    // origin must match the whole of it.
    const std::string path = cdn::storage_prefix() + fakenet::Cdn::blob_path(sha);
    json r = h.download(
        json::array({blob_entry("mods/s.jar", sha, 12, "https://" + cdn::provider_host() + path)}));
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(cached(h.home, sha), "stored bytes");
    // The prefix stays in the path on the origin; the provider's host is never asked.
    ASSERT_EQ(h.second.requests().size(), 1u);
    EXPECT_EQ(h.second.requests()[0].target, path);
    EXPECT_TRUE(h.provider.requests().empty());
    EXPECT_TRUE(h.first.requests().empty());
}

// The command checks the build it is given before anything is fetched: each kind of bad entry
// meant for this machine is refused with its own text, and one meant for another is not looked at.
TEST_F(Download, EachBadEntryKindIsRefusedBeforeAnyRequest) {
    struct Case {
        std::string what;
        // Usually one entry; the file-and-folder case needs two, because neither path is wrong by
        // itself. The size case uses 64 × 2^30 + 1 = 68719476737, one byte over the limit,
        // computed in int64_t because the shift would overflow an int.
        std::vector<std::pair<std::string, json>> entries;  // path, fields over the served ones
        std::string err;                                    // empty: the download succeeds
    } cases[] = {
        {"parent step",
         {{"../x.jar", json::object()}},
         "io: файл сборки вне папки игры: путь ../x.jar недопустим: переход по каталогам"},
        {"absolute",
         {{"/x.jar", json::object()}},
         "io: файл сборки вне папки игры: путь /x.jar недопустим: абсолютный путь"},
        {"short hash",
         {{"mods/h.jar", {{"sha256Hex", "abc"}}}},
         "io: некорректный sha_hex: abc (файл mods/h.jar)"},
        {"huge size",
         {{"mods/s.jar", {{"sizeBytes", (int64_t{64} << 30) + 1}}}},
         "Манифест сборки повреждён: размер файла mods/s.jar (68719476737 Б) больше допустимых 68719476736 "
         "Б"},
        {"file and folder",
         {{"mods/a.jar", json::object()}, {"mods/a.jar/in.jar", json::object()}},
         "io: Манифест сборки повреждён: mods/a.jar — одновременно файл и папка (mods/a.jar/in.jar)"},
        {"another platform's", {{"../x.jar", {{"os", {"win-x64"}}}}}, ""},
    };
    // One shell serves all the cases, so a refusal must leave the process able to take the next
    // command.
    ShellProcess shell(env());
    for (const auto& c : cases) {
        Build b;
        int n = 0;
        // The running number keeps the contents, and with them the hashes, of two entries in one
        // case different.
        for (const auto& [path, extra] : c.entries) b.add(cdn, path, c.what + std::to_string(n++), extra);
        json a = download(shell, runtime_record(), b.manifest());
        if (c.err.empty())
            EXPECT_TRUE(a.contains("ok")) << c.what << ": " << a.dump();
        else
            EXPECT_EQ(a.value("err", ""), c.err) << c.what;
        // The CDN is shared by the cases, so this total covers the earlier ones too. It also holds
        // for the accepted build, whose single entry is for another platform and has nothing to
        // fetch.
        EXPECT_EQ(cdn.total_hits(), 0) << c.what;
    }
    EXPECT_EQ(shell.finish(), 0);
}

// Sizes whose sum cannot be held are refused with a clear text before any blob is asked for,
// and downloaded blobs carry no write bits (placed files share them).
TEST_F(Download, ImpossibleSizesAreRefusedBeforeAnyRequest) {
    Build b;
    // Each size alone is far above the 64 GiB limit, and two of them added would overflow a signed
    // 64-bit sum. The error expected below names the first file.
    b.add(cdn, "mods/a.jar", "aaaa", {{"sizeBytes", INT64_MAX}});
    b.add(cdn, "mods/b.jar", "bbbb", {{"sizeBytes", INT64_MAX}});
    ShellProcess shell(env());
    json a = download(shell, runtime_record(), b.manifest());
    std::string err = a.value("err", "");
    EXPECT_NE(err.find("Манифест сборки повреждён: размер файла mods/a.jar"), std::string::npos) << a.dump();
    EXPECT_EQ(cdn.total_hits(), 0);

    // A good build through the same shell, to have a freshly stored blob whose mode can be read.
    Build ok;
    std::string sha = ok.add(cdn, "mods/c.jar", "cccc");
    EXPECT_TRUE(download(shell, runtime_record(), ok.manifest())["ok"].is_null());
    struct stat sb {};
    ASSERT_EQ(::stat((cache_dir(home) / sha.substr(0, 2) / sha.substr(2)).c_str(), &sb), 0);
    // The mask drops the file type bits. What remains must be exactly read permission for owner,
    // group and others.
    EXPECT_EQ(sb.st_mode & 0777, 0444u);
    EXPECT_EQ(shell.finish(), 0);
}
