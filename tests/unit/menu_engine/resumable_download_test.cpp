/*
 * Runs the resumable download against a loopback HTTP server that can be told to misbehave. The
 * fixture supplies a new folder, a fixed 200,000-byte body and a server holding a copy of it. A
 * test may first lay down a part file or pick a fault; it then calls run and looks at the result,
 * the files left on disk and the server's request counters. Whether a download resumed, restarted
 * or was refused is read from those three together, as the final archive looks the same after a
 * resume and a restart.
 */
#include "commands/menu_engine/resumable_download.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/backend.hpp"
#include "support/loopback_server.hpp"
#include "support/uihost_packages.hpp"

namespace corvesta::menu_engine {
namespace {

// A file that cannot be opened reads as an empty string, so a missing archive shows up as a
// content mismatch and not as an exception.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line of a test runs.
void put_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A CDN origin serving one archive, with Range handled for real and switchable faults.
class FakeCdn {
  public:
    enum class Mode { Normal, IgnoreRange, Always416, NotFound, Stall, WrongBytes, TooLong };

    explicit FakeCdn(std::string body) : body_(std::move(body)) {
        srv_.server().Get("/a.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the mode is looked at, so a refused request and its retry make two.
            ++requests_;
            if (req.has_header("Range")) ranged_++;
            switch (mode_.load()) {
                case Mode::NotFound:
                    res.status = 404;
                    return;
                case Mode::Always416:
                    // Only a request with a Range header is refused. A retry without one leaves
                    // the switch and gets the whole body, which lets a client that starts over
                    // finish.
                    if (req.has_header("Range")) {
                        res.status = 416;
                        return;
                    }
                    break;
                case Mode::IgnoreRange:
                    // Forget the range so the whole body goes out with 200.
                    const_cast<httplib::Request&>(req).ranges.clear();
                    res.status = 200;
                    res.set_content(body_, "application/octet-stream");
                    return;
                case Mode::Stall: {
                    // The content provider is called after this handler has returned, so the
                    // lambda must own its copy of the body.
                    std::string body = body_;
                    res.set_content_provider(body.size(), "application/octet-stream",
                                             [body](size_t off, size_t, httplib::DataSink& sink) {
                                                 // The first call sends bytes 0 to 99,999. The next
                                                 // one comes with off at 100,000, stays silent for
                                                 // 2.5 seconds and then returns false to break off
                                                 // the response.
                                                 if (off == 0) {
                                                     sink.write(body.data(), body.size() / 2);
                                                     return true;
                                                 }
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                                                 return false;
                                             });
                    return;
                }
                case Mode::WrongBytes: {
                    std::string wrong = body_;
                    // Flips bits in one middle byte and leaves the length alone, so a size check
                    // passes and only the digest can tell.
                    wrong[wrong.size() / 2] ^= 0x55;
                    res.set_content(wrong, "application/octet-stream");
                    return;
                }
                case Mode::TooLong:
                    res.set_content(body_ + "extra bytes", "application/octet-stream");
                    return;
                case Mode::Normal:
                    break;
            }
            // httplib cuts the body to the asked range and answers 206 itself.
            res.set_content(body_, "application/octet-stream");
        });
        // The route is registered before the server starts, so no request can arrive and find it
        // missing.
        srv_.start();
    }
    std::string url() const { return srv_.url() + "/a.tar.gz"; }
    void set_mode(Mode m) { mode_ = m; }
    int requests() const { return requests_; }
    int ranged() const { return ranged_; }

  private:
    std::string body_;
    // The mode and the counters are atomic because the test thread sets and reads them while the
    // server's threads run the handler.
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<int> requests_{0}, ranged_{0};
    // Declared last, so it is destroyed first, while the members its handler reaches through this
    // still exist.
    test::LoopbackServer srv_;
};

class DownloadTest : public ::testing::Test {
  protected:
    // body must stay declared before cdn: members are initialised in declaration order, and cdn
    // copies body.
    DownloadTest() : body(make_body()), cdn(body) {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/uihost-dl-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~DownloadTest() override { fs::remove_all(dir); }
    // The bytes run 0, 7, 14 and so on up to 245, then 1, 8, and repeat after 251 positions. A
    // chunk written at a wrong offset therefore differs from the expected body unless the shift is
    // a multiple of 251.
    static std::string make_body() {
        std::string s;
        for (int i = 0; i < 200'000; ++i) s.push_back(static_cast<char>(i * 7 % 251));
        return s;
    }
    ArchiveDownload request(bool resume) {
        // Filled by position, so the order here has to follow the fields of ArchiveDownload.
        return ArchiveDownload{body.size(),
                               std::chrono::milliseconds(60'000),
                               cdn.url(),
                               dir / "rt" / "a.tar.gz",
                               test::sha256_hex(body),
                               resume};
    }
    // Makes a new state and client on each call. Progress is added to seen, which is not cleared
    // between calls.
    std::expected<uint64_t, DownloadError> run(const ArchiveDownload& r) {
        AppState st;
        return download_resumable(make_client(st, ClientKind::Download), r,
                                  [this](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
    }
    fs::path part() const { return dir / "rt" / "a.tar.gz.part"; }
    // Writes a true prefix of the body, so appending the rest gives the right digest. With n equal
    // to the body size the part is already complete.
    void seed_part(size_t n) {
        fs::create_directories(dir / "rt");
        put_bytes(part(), body.substr(0, n));
    }

    std::string body;
    FakeCdn cdn;
    fs::path dir;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
};

TEST_F(DownloadTest, FreshDownloadIsCheckedAndRenamed) {
    auto r = run(request(false));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, body.size());
    EXPECT_EQ(read_all(dir / "rt" / "a.tar.gz"), body);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{body.size(), body.size()}));
    EXPECT_EQ(part_file_path("/x/a.tar.gz"), fs::path("/x/a.tar.gz.part"));
}

TEST_F(DownloadTest, ResumeAppendsAfterPartialContent) {
    seed_part(80'000);
    auto r = run(request(true));
    ASSERT_TRUE(r) << r.error().text;
    // The result counts bytes fetched by this call, not the archive size: 200,000 - 80,000 =
    // 120,000.
    EXPECT_EQ(*r, body.size() - 80'000);
    EXPECT_EQ(read_all(dir / "rt" / "a.tar.gz"), body);
    EXPECT_EQ(cdn.ranged(), 1);
    // Progress starts from the bytes already on disk, so even the first report is above 80,000.
    EXPECT_GT(seen.front().first, 80'000u);
}

TEST_F(DownloadTest, ServerIgnoringTheRangeRestartsThePartFile) {
    seed_part(80'000);
    cdn.set_mode(FakeCdn::Mode::IgnoreRange);
    auto r = run(request(true));
    ASSERT_TRUE(r) << r.error().text;
    // The server sent the whole body, so all 200,000 bytes count as fetched. Appending them to the
    // old part would have made a 280,000-byte file.
    EXPECT_EQ(*r, body.size());
    EXPECT_EQ(read_all(dir / "rt" / "a.tar.gz"), body);
}

TEST_F(DownloadTest, RangeNotSatisfiableStartsAfresh) {
    seed_part(80'000);
    cdn.set_mode(FakeCdn::Mode::Always416);
    auto r = run(request(true));
    ASSERT_TRUE(r) << r.error().text;
    // One ranged request that got 416, then one without a range.
    EXPECT_EQ(cdn.requests(), 2);
    EXPECT_EQ(read_all(dir / "rt" / "a.tar.gz"), body);
}

TEST_F(DownloadTest, CompleteOrOverlongPartSendsNoRequest) {
    seed_part(body.size());
    auto r = run(request(true));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(cdn.requests(), 0);

    // The run above has succeeded, so a new part file is laid down, one byte longer than the
    // manifest allows: 200,001 against 200,000.
    put_bytes(part(), body + "x");
    r = run(request(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadErrorKind::SizeMismatch);
    EXPECT_EQ(r.error().text,
              fmt::format("архив {} байт по манифесту, скачалось {}", body.size(), body.size() + 1));
    // An overlong part is deleted, so the next attempt does not meet it again.
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(cdn.requests(), 0);
}

TEST_F(DownloadTest, ErrorKinds) {
    struct Case {
        FakeCdn::Mode mode;
        DownloadErrorKind kind;
        // Empty means the text is not compared, only the kind.
        std::string text;
    } cases[] = {
        {FakeCdn::Mode::NotFound, DownloadErrorKind::Network, "архив рантайма не скачался: 404 Not Found"},
        {FakeCdn::Mode::WrongBytes, DownloadErrorKind::HashMismatch,
         "sha256 архива не сходится с манифестом"},
        {FakeCdn::Mode::TooLong, DownloadErrorKind::SizeMismatch, ""},
        {FakeCdn::Mode::Stall, DownloadErrorKind::Stalled, "архив не качается: нет прогресса"},
    };
    // The cases share one folder, so an archive left by one case would fail the existence check of
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(download_error_kind_name(c.kind)));
        cdn.set_mode(c.mode);
        auto req = request(false);
        // Shorter than the server's 2.5-second silence, so the client gives up before the server
        // breaks off.
        req.stall_timeout = std::chrono::milliseconds(1000);
        auto r = run(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text, c.text);
        }
        EXPECT_FALSE(fs::exists(dir / "rt" / "a.tar.gz"));
        // Bytes known to be wrong must not stay behind, since a later resume would build on them.
        // For the other kinds nothing is demanded of the part file.
        if (c.kind == DownloadErrorKind::HashMismatch || c.kind == DownloadErrorKind::SizeMismatch) {
            EXPECT_FALSE(fs::exists(part()));
        }
    }
    auto req = request(false);
    // Nothing normally listens on port 1, so the connection is refused. The rest of the message
    // comes from the network layer, hence the check of the prefix alone.
    req.url = "http://127.0.0.1:1/a.tar.gz";
    auto r = run(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadErrorKind::Network);
    EXPECT_TRUE(r.error().text.starts_with("архив рантайма не скачался: ")) << r.error().text;
}

TEST_F(DownloadTest, LinkAtThePartPathIsRemovedNotFollowed) {
    fs::create_directories(dir / "rt");
    put_bytes(dir / "victim", "keep me");
    // If the link were followed, its 7-byte target would pass for a part file and archive bytes
    // would be appended to it. An unchanged target and a whole archive show that the link itself
    // was replaced.
    fs::create_symlink(dir / "victim", part());
    auto r = run(request(true));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_all(dir / "victim"), "keep me");
    EXPECT_EQ(read_all(dir / "rt" / "a.tar.gz"), body);
}

TEST_F(DownloadTest, UpperCaseDigestMatches) {
    auto req = request(false);
    // The digest is optional in the request and is set by request(). The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for (char& c : *req.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(run(req));
}

TEST_F(DownloadTest, FolderFailureIsIo) {
    // A regular file stands where a parent folder is needed, so the folder cannot be created and
    // the error is Io, not Network.
    put_bytes(dir / "file", "x");
    auto req = request(false);
    req.dest = dir / "file" / "sub" / "a.tar.gz";
    auto r = run(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadErrorKind::Io);
    EXPECT_TRUE(r.error().text.starts_with("каталог ")) << r.error().text;
}

}  // namespace
}  // namespace corvesta::menu_engine
