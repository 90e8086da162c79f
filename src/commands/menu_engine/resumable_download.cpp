/*
 * Brings one archive to its destination by way of a part file beside it, which is renamed into
 * place only after the checks asked for have passed. The entry function decides from the part
 * file's length whether to skip the network, ask for the remaining bytes, or start at byte 0. A
 * request runs through callbacks: the status decides how the part file is opened, and the body
 * pieces are then written and counted. What went wrong is gathered in one record during the
 * request and turned into an error afterwards. Network errors and stalls leave the part file for a
 * later resume, while a wrong size or hash removes it.
 */
#include "commands/menu_engine/resumable_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "commands/menu_engine/trust.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::menu_engine {

namespace {

using Clock = std::chrono::steady_clock;

DownloadError io_error(const fs::path& p, int err) {
    return DownloadError{DownloadErrorKind::Io, fmt::format("{}: {}", path_text(p), os_error_text(err))};
}

// Cancels the request once the body has gone quiet for longer than the limit. The client's own
// read time-out is longer, so a silent peer is left sooner.
class StallGuard {
  public:
    // The ticker calls look() through `this`, so it may start only once the mutex, flags and token
    // exist; being the last member guarantees that. If it cannot start, an empty one takes its
    // place and the request runs without a stall limit of its own.
    explicit StallGuard(std::chrono::milliseconds limit)
        : limit_(limit),
          ticker_(runtime::Ticker::start("stall-guard", std::chrono::milliseconds(100), [this] {
                      return look();
                  }).value_or(runtime::Ticker())) {}
    // A piece arrived (or the headers did): the clock starts afresh.
    void touch() {
        std::lock_guard lk(m_);
        armed_ = true;
        last_ = Clock::now();
    }
    bool stalled() const { return stalled_.load(); }
    const runtime::CancelToken& token() const { return token_; }

  private:
    // Answers whether to keep watching.
    bool look() {
        std::lock_guard lk(m_);
        // Until the first touch() nothing counts as a stall, so connecting and waiting for the
        // headers are not measured against the limit. With a limit of 60 000 ms and a tick of 100
        // ms, the cancel comes at the first tick that finds more than 60 s of silence.
        if (!armed_ || Clock::now() - last_ <= limit_) return true;
        // Set before the cancel, so that whoever sees the request end because of it finds the flag
        // already up.
        stalled_ = true;
        token_.cancel();
        return false;
    }
    std::chrono::milliseconds limit_;
    std::mutex m_;
    bool armed_ = false;
    Clock::time_point last_;
    // Atomic because stalled() reads it without taking the mutex.
    std::atomic<bool> stalled_{false};
    runtime::CancelToken token_;
    runtime::Ticker ticker_;  // last: stopped before the fields it looks at go
};

// Append keeps the bytes already in the part file, Fresh replaces the file with an empty one,
// Refuse ends the request before the body.
enum class Take { Append, Fresh, Refuse };

// What one request came to. `received` counts this request's bytes alone, while the caller's
// `present` counts the whole part file: resuming at 600 of 1000 ends with received 400 and present
// 1000.
struct Attempt {
    long status = 0;
    bool headers = false;
    bool refused = false;   // the status was not taken
    bool overflow = false;  // more bytes than expected: reading stopped
    std::optional<DownloadError> local;
    std::optional<http::Error> transport;
    bool stalled = false;
    uint64_t received = 0;
};

std::expected<files::HeldFile, DownloadError> open_fresh_part_file(const fs::path& part);

// One request; `take` decides from the status whether and how the body goes to the part file.
Attempt run_request(const http::Client& client, const ArchiveDownload& req, const fs::path& part,
                    std::optional<uint64_t> range_from, files::HeldFile fd,
                    const std::function<Take(long)>& take, uint64_t& present,
                    const DownloadProgress& progress) {
    Attempt a;
    // `fd`, the part file when it was opened beforehand, is closed once the request is over.
    StallGuard guard(req.stall_timeout);
    http::Request r;
    r.url = req.url;
    if (range_from) r.headers.emplace_back("Range", fmt::format("bytes={}-", *range_from));
    // The request holds a pointer to the guard's token, so the guard has to outlive the send
    // below.
    r.cancel = &guard.token();
    r.on_headers = [&](long status, const http::Headers&) {
        a.status = status;
        a.headers = true;
        // A file opened beforehand is already empty, so Append and Fresh mean the same here and
        // only Refuse matters.
        if (fd.valid()) {
            if (take(status) == Take::Refuse) {
                a.refused = true;
                return false;
            }
            guard.touch();
            return true;
        }
        switch (take(status)) {
            case Take::Refuse:
                a.refused = true;
                return false;
            case Take::Fresh: {
                auto f = open_fresh_part_file(part);
                if (!f) {
                    a.local = f.error();
                    return false;
                }
                fd = std::move(*f);
                // The old bytes are gone, so counting restarts. Without this, a server answering
                // 200 to a range from 600 would bring `present` to 1600 for a 1000-byte archive
                // and trip the overflow check.
                present = 0;
                break;
            }
            case Take::Append: {
                // O_CREAT lets the same branch serve a first download, where no part file exists
                // yet. O_NOFOLLOW makes the open fail if a link stands at the name.
                auto opened =
                    files::HeldFile::open(part, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (!opened) {
                    a.local = io_error(part, opened.error());
                    return false;
                }
                fd = std::move(*opened);
                break;
            }
        }
        guard.touch();
        return true;
    };
    r.on_body = [&](std::string_view chunk) {
        guard.touch();
        if (auto w = files::write_all(fd.fd(), chunk); !w) {
            a.local = DownloadError{DownloadErrorKind::Io, fmt::format("{}: {}", path_text(part), w.error())};
            return false;
        }
        // Counted only after the write has succeeded, so `present` never runs ahead of the file.
        present += chunk.size();
        a.received += chunk.size();
        if (progress) progress(present, req.expected_size.value_or(0));
        // The piece that overshoots is already on disk: with 1000 expected and 990 present, a
        // piece of 20 stops the reading at 1010. The size check in download_resumable then finds
        // the file too long and removes it.
        if (req.expected_size && present > *req.expected_size) {
            a.overflow = true;
            return false;
        }
        return true;
    };
    auto resp = client.send(r);
    a.stalled = guard.stalled();
    fd.reset();
    if (!resp) a.transport = resp.error();
    return a;
}

// The outcome of a streamed body: errors after the headers were taken.
std::optional<DownloadError> body_error(const Attempt& a) {
    // The order matters: a stop caused by a callback or by the guard may also come back as a
    // transport error, so the precise causes are asked first. Overflow is not an error here,
    // because the later size check reports it as SizeMismatch.
    if (a.local) return a.local;
    if (a.overflow) return std::nullopt;
    if (a.stalled) return DownloadError{DownloadErrorKind::Stalled, "архив не качается: нет прогресса"};
    if (a.transport)
        return DownloadError{DownloadErrorKind::Network, fmt::format("обрыв закачки: {}", a.transport->text)};
    return std::nullopt;
}

// Only 400 to 599 are refused; any other status lets the body through, and the size and hash
// checks, where given, judge the result.
Take fresh_status(long status) {
    return status >= 400 && status <= 599 ? Take::Refuse : Take::Append;
}

// A plain GET streamed from 0: `fetch_archive` followed by the body.
std::expected<uint64_t, DownloadError> fetch_and_stream(const http::Client& client,
                                                        const ArchiveDownload& req, const fs::path& part,
                                                        files::HeldFile preopened, bool fresh_on_success,
                                                        uint64_t& present, const DownloadProgress& progress) {
    present = 0;
    Attempt a = run_request(
        client, req, part, std::nullopt, std::move(preopened),
        [&](long s) {
            // With `fresh_on_success` the old part file is replaced only once a status has been
            // accepted, so a refused request leaves it as it was.
            Take t = fresh_status(s);
            return t == Take::Append && fresh_on_success ? Take::Fresh : t;
        },
        present, progress);
    // No body was taken in these cases. A part file that could not be opened has its headers set
    // and is not refused, so body_error reports it instead.
    if (!a.headers || a.refused) {
        if (a.local) return std::unexpected(*a.local);
        std::string why = a.refused     ? http::status_text(a.status)
                          : a.transport ? a.transport->text
                                        : "нет ответа";
        return std::unexpected(
            DownloadError{DownloadErrorKind::Network, fmt::format("архив рантайма не скачался: {}", why)});
    }
    if (auto e = body_error(a)) return std::unexpected(*e);
    return a.received;
}

}  // namespace

std::string_view download_error_kind_name(DownloadErrorKind k) {
    switch (k) {
        case DownloadErrorKind::Io:
            return "io";
        case DownloadErrorKind::Network:
            return "network";
        case DownloadErrorKind::Stalled:
            return "stalled";
        case DownloadErrorKind::SizeMismatch:
            return "size_mismatch";
        case DownloadErrorKind::HashMismatch:
            return "hash_mismatch";
    }
    return "io";
}

fs::path part_file_path(const fs::path& dest) {
    fs::path p = dest;
    // Appends to the whole name and does not replace the extension: "a.zip" becomes "a.zip.part".
    p += ".part";
    return p;
}

namespace {

// Size of the part file to resume from; a symbolic link there is removed and counts as 0.
uint64_t part_file_len(const fs::path& part) {
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        ::unlink(part.c_str());
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

// Removes the part file and creates it anew, exclusively and without following links.
std::expected<files::HeldFile, DownloadError> open_fresh_part_file(const fs::path& part) {
    ::unlink(part.c_str());
    // The result of the unlink is not looked at, since O_EXCL makes this open fail if anything
    // still stands at the name.
    auto fd = files::HeldFile::open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd) return std::unexpected(io_error(part, fd.error()));
    return std::move(*fd);
}

}  // namespace

// The answer counts only what this call received, so it is 0 when the part file was already long
// enough.
Expected<uint64_t, DownloadError> download_resumable(const http::Client& client, const ArchiveDownload& req,
                                                     const DownloadProgress& progress) {
    const fs::path part = part_file_path(req.dest);
    if (req.dest.has_parent_path()) {
        if (auto made = files::make_dirs(req.dest.parent_path()); !made)
            return std::unexpected(DownloadError{
                DownloadErrorKind::Io, fmt::format("каталог {}: {}", path_text(req.dest.parent_path()),
                                                   os_error_text(made.error()))});
    }
    const uint64_t offset = part_file_len(part);
    uint64_t present = 0;
    uint64_t received = 0;
    bool complete_already = false;

    if (offset > 0 && req.resume) {
        // Enough bytes are there, so no request is sent and the checks below decide. With 1000
        // expected, a part file of 1000 goes on to the hash, and one of 1200 ends as SizeMismatch.
        if (req.expected_size && offset >= *req.expected_size) {
            complete_already = true;
        } else {
            present = offset;
            bool restart = false;
            Attempt a = run_request(
                client, req, part, offset, {},
                [&](long s) {
                    if (s == 206) return Take::Append;
                    if (s == 200) return Take::Fresh;  // the server ignored the range
                    return Take::Refuse;
                },
                present, progress);
            // Without headers the part file has not been touched, so a later call can resume from
            // the same offset.
            if (!a.headers) {
                if (a.local) return std::unexpected(*a.local);
                return std::unexpected(DownloadError{DownloadErrorKind::Network,
                                                     a.transport ? a.transport->text : "нет ответа"});
            }
            if (a.refused) {
                if (a.status == 416 && req.expected_size && *req.expected_size == offset)
                    complete_already = true;
                else
                    restart = true;
            } else if (auto e = body_error(a)) {
                return std::unexpected(*e);
            } else {
                received = a.received;
            }
            // A server that refuses the range gets one plain request from byte 0. Passing true
            // keeps the old part file until that request is accepted.
            if (restart) received = CV_TRY(fetch_and_stream(client, req, part, {}, true, present, progress));
        }
    } else if (offset > 0) {
        // Resuming is not wanted, so the old bytes are dropped before the request and are lost
        // even if it fails.
        files::HeldFile fd = CV_TRY(open_fresh_part_file(part));
        received = CV_TRY(fetch_and_stream(client, req, part, std::move(fd), false, present, progress));
    } else {
        // The part file is absent or empty, so appending begins at byte 0 either way.
        received = CV_TRY(fetch_and_stream(client, req, part, {}, false, present, progress));
    }
    if (complete_already) received = 0;

    struct stat st;
    // The file on disk is judged, not the counters. lstat does not follow links, so a link at the
    // name fails the regular-file test below.
    if (::lstat(part.c_str(), &st) != 0) return std::unexpected(io_error(part, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            DownloadError{DownloadErrorKind::Io, fmt::format("{}: не обычный файл", path_text(part))});
    uint64_t actual = static_cast<uint64_t>(st.st_size);
    // Removing the file makes the next call start from 0 instead of resuming on bytes known not to
    // fit.
    if (req.expected_size && actual != *req.expected_size) {
        ::unlink(part.c_str());
        return std::unexpected(DownloadError{
            DownloadErrorKind::SizeMismatch,
            fmt::format("архив {} байт по манифесту, скачалось {}", *req.expected_size, actual)});
    }
    if (req.sha256) {
        // A file that cannot be read is kept; only a digest that differs removes it.
        auto digest = sha256_file(part);
        if (!digest)
            return std::unexpected(
                DownloadError{DownloadErrorKind::Io, fmt::format("{}: {}", path_text(part), digest.error())});
        if (!text::ascii_iequal(*digest, *req.sha256)) {
            ::unlink(part.c_str());
            return std::unexpected(
                DownloadError{DownloadErrorKind::HashMismatch, "sha256 архива не сходится с манифестом"});
        }
    }
    // Last step, so the destination name never gets unchecked bytes from here. If the rename fails
    // the part file stays, and a later resuming call that knows the size goes straight to the
    // checks.
    if (auto moved = files::rename_entry(part, req.dest); !moved)
        return std::unexpected(io_error(req.dest, moved.error()));
    return received;
}

}  // namespace corvesta::menu_engine
