/*
 * Fetches one blob at a time from an ordered row of edges, checks its SHA-256 and renames it into
 * the cache. Each download is a Worker that runs from attempt to attempt: choose an edge, stream
 * the answer into a part file while hashing it, then finish or classify the failure and go round
 * again after a pause. Workers of one run share the DownloadRun: its byte progress, the folders
 * already made, the abort flag and the edge state, through which failures of different files move
 * the whole run to the next edge. File hashing and name lookups go to blocking threads, and their
 * results are posted back to the download's lane before the Worker acts on them.
 */
#include "commands/install/download_worker.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/build_requests.hpp"
#include "commands/install/state_records.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace corvesta::install {

// The atomic increment gives two downloads that ask at the same moment different numbers, which
// keeps their part files apart within one process.
uint64_t next_temp_name(AppState& st) {
    return st.get<TempNameCounter>().value.fetch_add(1);
}

namespace {

std::string_view failure_class_name(FailureClass c) {
    switch (c) {
        case FailureClass::Edge:
            return "Edge";
        case FailureClass::Object:
            return "Object";
        case FailureClass::Unrelated:
            return "Unrelated";
    }
    return "Unrelated";
}

}  // namespace

// Tells whether the same request may succeed later. Network failures and wrong hashes do; a
// refusal does only when its HTTP status counts as passing.
bool is_retryable_failure(const LaunchError& e) {
    using K = LaunchError::Kind;
    if (e.kind == K::Network || e.kind == K::HashMismatch) return true;
    // An expired authorization is ruled out before the status is looked at, so even a passing
    // status does not make it retryable.
    if (e.kind != K::Refused || e.refusal == LaunchError::Refusal::AuthExpired) return false;
    return http::passing_status(e.http_status);
}

// Decides who is to blame for a failure: the edge, this one object, or neither. attempt_failed
// uses the answer to choose between moving the run, moving the file and giving up.
FailureClass failure_class(const LaunchError& e) {
    using K = LaunchError::Kind;
    if (e.kind == K::Network || e.kind == K::HashMismatch) return FailureClass::Edge;
    if (e.kind == K::Refused) {
        // Tested before the retryable check, so a 404 or a storage denial is held against the file
        // and does not count towards abandoning the edge for everyone.
        if (e.refusal == LaunchError::Refusal::StorageDenied || e.http_status == 404)
            return FailureClass::Object;
        if (is_retryable_failure(e)) return FailureClass::Edge;
    }
    return FailureClass::Unrelated;
}

// Turns a storage refusal into a message for the user, while the status, address and start of the
// body go to the log. Only the last path segment of the address reaches the user.
LaunchError storage_failure_text(long status, std::string_view body, std::string_view address) {
    std::optional<std::string> code;
    if (auto open = body.find("<Code>"); open != std::string_view::npos) {
        // 6 is the length of "<Code>". A body with "<Code> NoSuchKey </Code>" yields "NoSuchKey";
        // a blank code or one over 64 bytes is ignored, and the status alone then picks the
        // phrase.
        size_t from = open + 6;
        if (auto close = body.find("</Code>", from); close != std::string_view::npos) {
            std::string_view inner = text::trim_white_space(body.substr(from, close - from));
            if (!inner.empty() && inner.size() <= 64) code = std::string(inner);
        }
    }
    std::string phrase;
    // The storage code outranks the HTTP status: a 403 that carries NoSuchKey is reported as a
    // file absent from storage. With no code, or one not listed here, the chain falls through to
    // the status.
    if (code == "AccessDenied")
        phrase = "хранилище не отдаёт файл";
    else if (code == "NoSuchKey" || code == "NoSuchBucket")
        phrase = "файла нет в хранилище";
    else if (code == "InvalidRange")
        phrase = "хранилище не смогло отдать файл (недопустимый диапазон)";
    else if (code == "SlowDown" || code == "RequestTimeout")
        phrase = "хранилище просит сбавить темп";
    else if (status == 403)
        phrase = "хранилище не отдаёт файл";
    else if (status == 404)
        phrase = "файла нет в хранилище";
    else if (status == 416)
        phrase = "хранилище не смогло отдать файл (недопустимый диапазон)";
    else if (status == 429)
        phrase = "хранилище просит сбавить темп";
    else if (status >= 500 && status <= 599)
        phrase = "хранилище временно недоступно";
    else
        phrase = "хранилище ответило отказом";
    if (code) phrase = fmt::format("{} ({})", phrase, *code);
    log_both(fmt::format("[launch] хранилище отказало: HTTP {} {}: {}", status, address,
                         text::first_chars(body, 300)));
    auto slash = address.rfind('/');
    std::string_view name = slash == std::string_view::npos ? address : address.substr(slash + 1);
    using R = LaunchError::Refusal;
    // The refusal kind depends on the status alone, not on the code. A 401 or 403 becomes
    // StorageDenied, which failure_class treats as a fault of the object.
    return LaunchError::refused(fmt::format("{}. Файл: {}", phrase, name), status,
                                status == 401 || status == 403 ? R::StorageDenied : R::None);
}

// Reads the whole file, so it belongs on a blocking thread; the Worker calls it only through
// spawn_blocking_raw. The error text says whether opening or reading failed.
LaunchExpected<std::string> hash_file(const fs::path& p) {
    auto digest = crypto::sha256_file(p);
    if (digest) return std::move(*digest);
    const char* step = digest.error().step == crypto::FileHashError::Step::Open ? "open" : "read";
    return launch_fail(LaunchError::io(fmt::format("{} {}: {}", step, path_text(p), digest.error().text)));
}

// An unreadable file is an error and not a "false", so callers can tell wrong contents from
// contents that could not be checked. Hex digits match in either case.
LaunchExpected<bool> file_has_sha256(const fs::path& p, std::string_view expected) {
    auto h = CV_TRY(hash_file(p));
    return text::ascii_iequal(h, expected);
}

namespace {

// The process id that part-file names carry, asked of the system once rather than per file.
pid_t own_pid() {
    static const pid_t pid = ::getpid();
    return pid;
}

// A cheap test before the costly hash. It says nothing about the contents, and any stat failure
// counts as absent.
bool metadata_readable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The host a connect-to seam sends "host:443" to, when one does.
std::optional<std::string> seam_address(const NetworkSeams& seams, const std::string& host) {
    for (const auto& rule : seams.connect_to) {
        // HOST:PORT:ADDR:PORT
        auto a = rule.find(':');
        auto b = a == std::string::npos ? a : rule.find(':', a + 1);
        // The last colon ends ADDR, so an address may hold colons itself:
        // "a.example:443:[::1]:8443" gives "[::1]". A rule with fewer than three colons has c at
        // or before b, or not found, and is skipped.
        auto c = b == std::string::npos ? b : rule.rfind(':');
        if (c == std::string::npos || c <= b) continue;
        std::string rh = rule.substr(0, a), rp = rule.substr(a + 1, b - a - 1);
        // An empty host or port in the rule matches anything; otherwise the rule must name this
        // host and port 443. The first matching rule wins.
        if ((rh.empty() || text::ascii_iequal(rh, host)) && (rp.empty() || rp == "443"))
            return rule.substr(b + 1, c - b - 1);
    }
    return std::nullopt;
}

// Resolves "{host}:443" once per host in the life of the process and logs what it found.
void dns_diagnosis(AppState& st, const std::string& attempt_address) {
    auto parsed = url::parse(attempt_address);
    if (!parsed || parsed->host.empty()) return;
    std::string host = parsed->host;
    auto& counters = st.get<DownloadCounters>();
    {
        std::lock_guard lk(counters.dns_m);
        // The host is recorded before the lookup starts, so files failing together cause one
        // lookup, and a host whose lookup timed out is not tried again.
        if (!counters.dns_diagnosed_hosts.insert(host).second) return;
    }
    std::string name = seam_address(st.get<NetworkSeams>(), host).value_or(host);
    // getaddrinfo takes an IPv6 address without the brackets, so "[::1]" becomes "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // The promise is shared with the detached thread because that thread may outlive this
    // function: after the wait below gives up, a late answer still has somewhere to go.
    auto resolved = std::make_shared<std::promise<std::pair<int, std::vector<std::string>>>>();
    auto fut = resolved->get_future();
    auto lookup = runtime::start_detached("dns-diagnosis", [resolved, name] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(name.c_str(), "443", &hints, &res);
        std::vector<std::string> ips;
        for (addrinfo* p = res; p; p = p->ai_next) {
            char buf[NI_MAXHOST];
            // NI_NUMERICHOST prints the address as digits, with no reverse lookup that could block
            // in turn.
            if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
                ips.emplace_back(buf);
        }
        if (res) freeaddrinfo(res);
        resolved->set_value({rc, std::move(ips)});
    });
    if (!lookup) {
        log_both(fmt::format("[launch] {}: резолвер не запущен: {}", host, lookup.error()));
        return;
    }
    // getaddrinfo cannot be interrupted, so only the waiting is bounded. The calling thread is
    // still held for up to 5 seconds, which is why give_up runs this on a blocking thread.
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        log_both(fmt::format("[launch] {}: резолвер не ответил за {} с", host, 5));
        return;
    }
    auto [rc, ips] = fut.get();
    if (rc != 0) {
        log_both(fmt::format("[launch] {}: имя не разрешается: {}", host, gai_strerror(rc)));
    } else if (ips.empty()) {
        log_both(fmt::format("[launch] {}: резолвер не вернул НИ ОДНОГО адреса", host));
    } else {
        std::string joined;
        for (const auto& ip : ips) joined += (joined.empty() ? "" : ", ") + ip;
        log_both(fmt::format("[launch] {} разрешается в: {}", host, joined));
    }
}

// The state machine of one download. It has no lock of its own: work done on other threads only
// reads the destination, hash and addresses, and posts back to the lane before changing fields.
// The callbacks it hands out hold a shared_ptr to it, which keeps it alive between steps.
class Worker : public std::enable_shared_from_this<Worker> {
  public:
    Worker(std::shared_ptr<DownloadRun> run, BlobDownload d) : run_(std::move(run)), d_(std::move(d)) {
        if (auto pause = run_->st->get<NetworkSeams>().retry_pause)
            delay_ms_ = static_cast<uint64_t>(pause->count());
    }

    // A blob whose expected hash is that of empty content needs no request, so it is settled here
    // on the spot and does not enter the attempt loop.
    void start() {
        if (d_.expected_hash.size() == 64 && text::ascii_iequal(d_.expected_hash, kEmptySha256)) {
            finish(empty_file());
            return;
        }
        begin_attempt();
    }

  private:
    static constexpr int kAttempts = 5;
    // The most a download gathers before writing: up to 64 small files run at once.
    static constexpr uint64_t kWriteBytes = 256 * 1024;

    LaunchStatus empty_file() {
        // A hash for empty content and a nonzero size cannot both be right, and no download could
        // satisfy them, so this fails at once.
        if (d_.size >= 1)
            return launch_fail(
                LaunchError::message(fmt::format("Манифест противоречив: файл заявлен пустым по хешу, но с "
                                                 "размером {} Б. Сборку нужно пересобрать",
                                                 d_.size)));
        struct stat st {};
        if (::stat(d_.destination.c_str(), &st) == 0 && st.st_size == 0) return {};
        if (auto mk = make_parent(); !mk) return mk;
        // O_TRUNC empties a file left there with other contents, and O_NOFOLLOW makes the open
        // fail if the last path component is a symbolic link.
        auto fd = files::HeldFile::open(d_.destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                        kBlobMode);
        if (!fd)
            return launch_fail(LaunchError::io(
                fmt::format("create {}: {}", path_text(d_.destination), os_error_text(fd.error()))));
        note_new_blob(*run_->st, d_.destination);
        return {};
    }

    LaunchStatus make_parent() {
        // The destination is <cache>/<two>/<rest>: the cache folder was made real by the stage,
        // the fan-out folder is made here without following a link planted in its place.
        fs::path parent = d_.destination.parent_path();
        if (parent.empty()) return {};
        {
            // The set spares each further file in the same folder the walk. The lock is released
            // while the folder is made, so two workers may both do it; the second insert then
            // changes nothing.
            std::lock_guard lk(run_->folders_m);
            if (run_->folders_made.contains(parent.native())) return {};
        }
        if (auto made = paths::real_dir_beneath(parent.parent_path(), parent.filename()); !made)
            return launch_fail(LaunchError::io(made.error()));
        std::lock_guard lk(run_->folders_m);
        run_->folders_made.insert(parent.native());
        return {};
    }

    // Covers only the abort flag of the run. The user's cancel is a separate signal, run_->cancel,
    // and is tested beside this one where it matters.
    bool stopped() const { return run_->aborted.load(); }

    // Reports the result once: the callback is moved out and cleared before it runs, so a second
    // call returns at the first line.
    void finish(LaunchStatus r) {
        if (!d_.done) return;
        auto done = std::move(d_.done);
        d_.done = nullptr;
        if (r) {
            // Every finished file adds exactly its size, however many bytes came.
            run_->bytes_done->fetch_add(d_.size - count_);
        }
        done(std::move(r));
    }

    // A: the edge and address of this attempt.
    void choose_edge() {
        const auto& bases = run_->edges->mirror_bases;
        uint64_t m = bases.size();
        // With two mirrors, a run on edge 1 and a file pushed to edge 2, the result is 2 and the
        // base is mirror_bases[1]. Without mirrors m is 0 and edge 0 is the only choice.
        chosen_ = std::min(std::max(run_->edges->current_edge.load(), file_edge_), m);
        if (chosen_ == 0) {
            attempt_address_ = cdn::cdn_mirror_candidates(d_.address).front();
        } else if (!cdn::is_immutable_cdn_url(d_.address)) {
            // Only immutable CDN addresses are rewritten for a mirror. Any other address is asked
            // for unchanged, whatever edge number was chosen.
            attempt_address_ = d_.address;
        } else {
            attempt_address_ = cdn::mirror_attempt_url(d_.address, bases[chosen_ - 1]).value_or(d_.address);
        }
        // An address that does not start with "http" is relative and is completed with the
        // backend's origin. attempt_address_ keeps the short form for the log.
        request_address_ =
            attempt_address_.starts_with("http") ? attempt_address_ : run_->backend_origin + attempt_address_;
    }

    // Entry point of each attempt. attempt_ grows before anything can fail, so the limit in
    // attempt_failed also counts attempts that end before a request is sent.
    void begin_attempt() {
        if (stopped()) return finish(launch_fail(LaunchError::cancelled()));
        ++attempt_;
        count_ = 0;
        choose_edge();
        // Another task or process may have finished the same blob already.
        if ((attempt_ > 1 || !d_.planned) && metadata_readable(d_.destination)) {
            auto self = shared_from_this();
            // Hashing a large blob would hold up the other transfers on the lane's loop, so it
            // runs on a blocking thread and only the verdict comes back.
            runtime::spawn_blocking_raw([self] {
                auto has = file_has_sha256(self->d_.destination, self->d_.expected_hash);
                self->run_->loop->post(self->d_.lane, [self, has] { self->after_in_place_check(has); });
            });
            return;
        }
        send();
    }

    void after_in_place_check(LaunchExpected<bool> has) {
        if (!has) return attempt_failed(has.error());
        if (*has) {
            note_verified_blob(*run_->st, d_.destination);
            return finish({});
        }
        // The run may have been aborted while the hash was being computed, so the flag is read
        // again before a request goes out.
        if (stopped()) return finish(launch_fail(LaunchError::cancelled()));
        send();
    }

    // Resets what the last attempt left behind and starts the transfer. The part file is not
    // created yet; on_headers does that once a 2xx status is known, so refusals leave no file.
    void send() {
        if (auto mk = make_parent(); !mk) return attempt_failed(mk.error());
        part_ = d_.destination;
        // The part file lies beside its destination, so the final rename stays within one folder.
        // The process id and counter keep other processes and other attempts from sharing the
        // name.
        part_.replace_extension(fmt::format("part.{}.{}", own_pid(), next_temp_name(*run_->st)));
        status_ = 0;
        fail_.reset();
        cancelled_ = cap_hit_ = false;
        error_body_.clear();
        drop_pending();
        sha_ = crypto::Sha256Stream();
        // Allows one second per 16 KiB, held between 420 and 3420, plus 180. A 1 MiB file gets 600
        // seconds, a 16 MiB file 1024 + 180 = 1204, and from about 56 MB the limit stays at 3600.
        uint64_t secs = 180 + std::min<uint64_t>(std::max<uint64_t>(d_.size / 16384, 420), 3420);
        http::MultiTransfer t;
        t.url = request_address_;
        t.total_timeout = std::chrono::seconds(secs);
        auto self = shared_from_this();
        t.on_headers = [self](long status, const http::Headers&) { return self->on_headers(status); };
        t.on_body = [self](std::string_view chunk) { return self->on_body(chunk); };
        // Lets a transfer notice a stop even when no bytes arrive; on_body tests the same two
        // signals only when a chunk comes in.
        t.keep_going = [self] {
            if (self->stopped() || self->run_->cancel.cancelled()) {
                self->cancelled_ = true;
                return false;
            }
            return true;
        };
        t.on_done = [self](const http::TransferEnd& end) { self->on_end(end); };
        run_->loop->start(d_.lane, std::move(t));
    }

    // The part file is made sealed, as the blob it becomes must be (placed files share its
    // content): the descriptor that creates it may write all the same, no other may, and no mode
    // change per file is left for the end.
    std::expected<files::HeldFile, int> create_part() {
        return files::HeldFile::open(part_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kBlobMode);
    }

    // Returning false stops the transfer; the reason must be in fail_ by then, because on_end
    // reads it from there.
    bool on_headers(long status) {
        status_ = status;
        if (status < 200 || status > 299) return true;  // the error body is read below
        auto part = create_part();
        if (part) fd_ = std::move(*part);
        if (!part) {
            int err = part.error();
            // A folder taken away since is walked and made again by the next attempt.
            if (err == ENOENT) {
                std::lock_guard lk(run_->folders_m);
                run_->folders_made.erase(part_.parent_path().native());
            }
            fail_ = LaunchError::io(fmt::format("create {}: {}", path_text(part_), os_error_text(err)));
            return false;
        }
        return true;
    }

    // Takes one chunk of the answer: to error_body_ for a refusal, otherwise to the part file, the
    // hash and the progress. Each accepted byte goes through all three once, in order.
    bool on_body(std::string_view chunk) {
        if (status_ < 200 || status_ > 299) {
            // Only the first 300 characters and the storage code are used.
            if (error_body_.size() < 65536) error_body_.append(chunk.substr(0, 65536 - error_body_.size()));
            return true;
        }
        if (stopped() || run_->cancel.cancelled()) {
            cancelled_ = true;
            return false;
        }
        // The network hands over about 16 KiB at a time: gathered, most files take one write.
        if (gather_ == 0) {
            // The buffer is no larger than the file needs: a 100000-byte file gathers 100000
            // bytes, so all of it is written by the flush in on_end. A declared size of 0 gives 1,
            // and chunks are then written directly.
            gather_ = static_cast<size_t>(std::clamp<uint64_t>(d_.size, 1, kWriteBytes));
            pending_.reserve(gather_);
        }
        // Flushing first keeps the file in order: by the time a large chunk is written directly
        // below, nothing received earlier is still waiting in pending_.
        if (pending_.size() + chunk.size() > gather_ && !flush_part()) return false;
        if (chunk.size() >= gather_) {
            if (auto w = files::write_all(fd_.fd(), chunk); !w) {
                fail_ = LaunchError::io(fmt::format("write {}: {}", path_text(part_), w.error()));
                return false;
            }
        } else {
            pending_.append(chunk);
        }
        sha_.update(chunk);
        count_ += chunk.size();
        run_->bytes_done->fetch_add(chunk.size());
        // An answer far longer than declared is not the file: stop before it fills the disk.
        if (d_.size_declared && count_ > 2 * d_.size + (1u << 20)) {
            cap_hit_ = true;
            return false;
        }
        return true;
    }

    // Writes what has gathered; false (with the failure kept) when the write failed.
    bool flush_part() {
        if (pending_.empty()) return true;
        // write_all is given the whole buffer, and the buffer is cleared whether or not it
        // succeeds; after a failure the part file is thrown away, so its bytes are not needed
        // again.
        auto w = files::write_all(fd_.fd(), pending_);
        pending_.clear();
        if (w) return true;
        fail_ = LaunchError::io(fmt::format("write {}: {}", path_text(part_), w.error()));
        return false;
    }

    void close_part() {
        fd_ = files::HeldFile(-1);
        drop_pending();
    }

    void drop_pending() {
        pending_ = std::string();
        // Zero makes the next on_body choose and reserve the buffer anew.
        gather_ = 0;
    }

    void remove_part() {
        close_part();
        if (!part_.empty()) ::unlink(part_.c_str());
    }

    // Settles the attempt. The flags set by the callbacks are read before end.error, so a stop
    // they asked for is reported by its own cause and not as a network failure.
    void on_end(const http::TransferEnd& end) {
        if (cancelled_) {
            remove_part();
            return attempt_failed(LaunchError::cancelled());
        }
        if (fail_) {
            remove_part();
            return attempt_failed(*fail_);
        }
        if (cap_hit_) {
            remove_part();
            // This is the hash of the bytes received so far, not of a whole answer. Reporting a
            // mismatch makes failure_class blame the edge, so the next attempt can go to a mirror.
            std::string actual = sha_.hex();
            eprintln(fmt::format("[launch_v2] sha256 mismatch: {} (ожидали {}, получили {})",
                                 request_address_, d_.expected_hash, actual));
            return attempt_failed(LaunchError::hash_mismatch(d_.expected_hash, actual));
        }
        bool ok_status = end.headers_received && end.status >= 200 && end.status <= 299;
        // Only a transfer that ended before any headers is a pure network failure. Once a refusing
        // status has arrived, the status says more than a broken body and is handled next.
        if (end.error && !ok_status && !end.headers_received) {
            std::string chain = error_chain_text(transport_chain(*end.error));
            eprintln(fmt::format("[launch_v2] скачивание упало: {}: {}", request_address_, chain));
            return attempt_failed(
                LaunchError::network(fmt::format("скачивание {}: {}", request_address_, chain)));
        }
        if (!ok_status) {
            // A body that could not be read whole still tells what it could.
            std::string body = lossy_utf8(error_body_);
            eprintln(fmt::format("[launch_v2] скачивание файлов сборки: HTTP {} {}, body[..300]: {}",
                                 end.status, request_address_, text::first_chars(body, 300)));
            return attempt_failed(refusal(end.status, body));
        }
        // The status was good but the body broke off. The part file is discarded, and the next
        // attempt starts from the first byte.
        if (end.error) {
            remove_part();
            std::string chain = error_chain_text(transport_chain(*end.error));
            return attempt_failed(
                LaunchError::network(fmt::format("обрыв тела {}: {}", request_address_, chain)));
        }
        if (fd_.fd() < 0) {  // an empty 2xx body: the part file was never opened
            auto part = create_part();
            if (!part)
                return attempt_failed(LaunchError::io(
                    fmt::format("create {}: {}", path_text(part_), os_error_text(part.error()))));
            fd_ = std::move(*part);
        }
        if (!flush_part()) {
            remove_part();
            return attempt_failed(*fail_);
        }
        drop_pending();
        // Closed by hand before the rename, because the system may report a failed write only at
        // close; the blob must not get its final name until that is known.
        if (auto closed = fd_.close(); !closed) {
            ::unlink(part_.c_str());
            return attempt_failed(
                LaunchError::io(fmt::format("flush {}: {}", path_text(part_), closed.error())));
        }
        std::string actual = sha_.hex();
        // The hash was gathered while streaming, so the file is not read again. The rename comes
        // only after this check, so a partial or wrong download does not appear under the blob's
        // name.
        if (!text::ascii_iequal(actual, d_.expected_hash)) {
            ::unlink(part_.c_str());
            eprintln(fmt::format("[launch_v2] sha256 mismatch: {} (ожидали {}, получили {})",
                                 request_address_, d_.expected_hash, actual));
            return attempt_failed(LaunchError::hash_mismatch(d_.expected_hash, actual));
        }
        auto renamed = files::rename_entry(part_, d_.destination);
        if (renamed) {
            note_new_blob(*run_->st, d_.destination);
            return finish({});
        }
        int e = renamed.error();
        ::unlink(part_.c_str());
        // With nothing at the destination the rename itself failed, and that is the error to
        // report. If something is there, its contents decide.
        if (!metadata_readable(d_.destination))
            return attempt_failed(LaunchError::io(fmt::format("rename {} -> {}: {}", path_text(part_),
                                                              path_text(d_.destination), os_error_text(e))));
        // A lost race: the winner's blob counts when it is right.
        auto self = shared_from_this();
        std::string rename_text =
            fmt::format("rename {} -> {}: {}", path_text(part_), path_text(d_.destination), os_error_text(e));
        runtime::spawn_blocking_raw([self, rename_text] {
            auto has = file_has_sha256(self->d_.destination, self->d_.expected_hash);
            self->run_->loop->post(self->d_.lane, [self, has, rename_text] {
                if (!has) return self->attempt_failed(has.error());
                if (*has) {
                    note_verified_blob(*self->run_->st, self->d_.destination);
                    return self->finish({});
                }
                // The downloaded bytes had the right hash, so the rename error is reported here
                // and not a mismatch: it is the file already in place that differs.
                self->attempt_failed(LaunchError::io(rename_text));
            });
        });
    }

    LaunchError refusal(long status, const std::string& body) {
        auto req = url::parse(request_address_);
        auto backend = url::parse(run_->backend_origin);
        // Refusals from the backend and from storage have different body formats. A relative
        // address or the backend's own host means the first; other hosts get the storage reading.
        bool backend_answer = !request_address_.starts_with("http") ||
                              (req && backend && text::ascii_iequal(req->host, backend->host));
        if (backend_answer)
            return stage_failure_text(fmt::format("скачивание файлов сборки ({})", request_address_), status,
                                      body);
        return storage_failure_text(status, body, request_address_);
    }

    // C: after a failed attempt.
    void attempt_failed(LaunchError e) {
        // Takes back this attempt's bytes, and clearing count_ keeps a later finish or failure
        // from counting them again.
        run_->bytes_done->fetch_sub(count_);
        count_ = 0;
        EdgeState& edges = *run_->edges;
        uint64_t m = edges.mirror_bases.size();
        uint64_t c = chosen_;
        FailureClass cls = failure_class(e);
        bool retry = false;
        if (cls == FailureClass::Edge) {
            if (c + 1 <= m) {
                bool swapped = false;
                {
                    std::lock_guard lk(edges.m);
                    // Failures count only against the edge the run is on now; a late failure from
                    // an edge already left must not push the run one further.
                    if (edges.set_edge == c) {
                        edges.failed_files.insert(text::ascii_lower(d_.expected_hash));
                        // The run moves after two different files fail. With two mirrors, A
                        // failing on edge 0 moves only A to edge 1; when B fails on 0 as well, the
                        // run goes to 1 and the set is emptied. Keys are hashes, so one file
                        // failing twice counts once.
                        if (edges.failed_files.size() >= 2) {
                            uint64_t want = c;
                            if (edges.current_edge.compare_exchange_strong(want, c + 1)) {
                                edges.set_edge = c + 1;
                                edges.failed_files.clear();
                                swapped = true;
                            }
                        }
                    }
                }
                if (swapped) {
                    log_both(fmt::format("[launch] край #{} признан негодным — установка уходит на #{}", c,
                                         edges.current_edge.load()));
                    file_edge_ = edges.current_edge.load();
                }
                // This file moves on at once, without waiting for a second file to confirm. On the
                // last edge there is nowhere to go, and the remaining attempts repeat it.
                file_edge_ = std::max(c + 1, file_edge_);
            }
            retry = is_retryable_failure(e) && attempt_ < kAttempts;
        } else if (cls == FailureClass::Object) {
            bool moved = false;
            if (c + 1 <= m) {
                file_edge_ = c + 1;
                moved = true;
            }
            ++object_failures_;
            // Each further edge may have the object, so moving on allows another try. Without
            // mirrors the first failure is retried once on the same edge; with one mirror, failing
            // on edge 0 and then on edge 1 ends the download.
            retry = attempt_ < kAttempts && (moved || object_failures_ == 1);
        } else {
            retry = is_retryable_failure(e) && attempt_ < kAttempts;
        }
        if (stopped()) return finish(launch_fail(LaunchError::cancelled()));
        if (!retry) return give_up(std::move(e), cls);

        auto& counters = run_->st->get<DownloadCounters>();
        counters.download_failure_counter.fetch_add(1);
        uint64_t r = counters.retry_log_counter.fetch_add(1);
        // The first 200 retries of the process-wide counter are logged in full, then every
        // fiftieth: 200, 250, 300. The others get a shorter line, so a broad outage does not flood
        // the log.
        if (r < 200 || r % 50 == 0) {
            log_both(fmt::format(
                "[launch] попытка {}/{} край #{} (выбран #{}, смещение {}) {}: {}: {} — повтор через {} мс",
                attempt_, kAttempts, c, edges.current_edge.load(), file_edge_, failure_class_name(cls),
                attempt_address_, e.display(), delay_ms_));
        } else {
            eprintln(fmt::format("[launch_v2] попытка {}/{} край #{}: {}: {}", attempt_, kAttempts, c,
                                 attempt_address_, e.display()));
        }
        if (run_->cancel.cancelled()) return finish(launch_fail(LaunchError::cancelled()));
        auto self = shared_from_this();
        run_->loop->post_after(d_.lane, std::chrono::milliseconds(delay_ms_), [self] {
            // Doubled after the pause has been used, so with the default start the four pauses
            // between five attempts are 500, 1000, 2000 and 4000 ms. The 8000 ms ceiling matters
            // only for a longer starting pause.
            self->delay_ms_ = std::min<uint64_t>(2 * self->delay_ms_, 8000);
            // Tested again because the stop may have come during the pause.
            if (self->run_->cancel.cancelled() || self->stopped())
                return self->finish(launch_fail(LaunchError::cancelled()));
            self->begin_attempt();
        });
    }

    void give_up(LaunchError e, FailureClass cls) {
        auto self = shared_from_this();
        // Holds copies of the error and class, since it may run later, after the name lookup.
        auto line = [self, e, cls] {
            self->log_give_up(e, cls);
            self->finish(launch_fail(e));
        };
        // A failure blamed on the edge may come from name resolution, so the host is looked up for
        // the log first. The result is reported only afterwards, which can delay it by the
        // lookup's five-second wait.
        if (cls == FailureClass::Edge) {
            std::string address = attempt_address_;
            runtime::spawn_blocking_raw([self, address, line] {
                dns_diagnosis(*self->run_->st, address);
                self->run_->loop->post(self->d_.lane, line);
            });
            return;
        }
        line();
    }

    void log_give_up(const LaunchError& e, FailureClass cls) {
        log_both(
            fmt::format("[launch] файл сдался на крае #{} (выбран #{}, край файла {}, попыток {}) {}: {}: {}",
                        chosen_, run_->edges->current_edge.load(), file_edge_, attempt_,
                        failure_class_name(cls), attempt_address_, e.display()));
    }

    std::shared_ptr<DownloadRun> run_;
    BlobDownload d_;
    // The pause before the next retry, in milliseconds; the retry_pause seam can replace the
    // starting value.
    uint64_t delay_ms_ = 500;
    // The lowest edge this file may still use. It only grows, independently of the run's current
    // edge.
    uint64_t file_edge_ = 0;
    uint32_t object_failures_ = 0;
    int attempt_ = 0;
    // The edge of the running attempt. It is kept because the run's edge may change meanwhile, and
    // a failure must be charged to the edge that was really used.
    uint64_t chosen_ = 0;
    std::string attempt_address_, request_address_;
    // One attempt.
    uint64_t count_ = 0;
    fs::path part_;
    files::HeldFile fd_{-1};
    long status_ = 0;
    crypto::Sha256Stream sha_;
    std::string pending_;  // received, not yet written
    size_t gather_ = 0;    // how much pending_ gathers before a write (0: not yet chosen)
    std::string error_body_;
    std::optional<LaunchError> fail_;
    bool cancelled_ = false, cap_hit_ = false;
};

}  // namespace

// Starts the download and returns without waiting for it; the result comes through d.done. That
// callback can also run before this function returns, for instance for an empty blob or an aborted
// run, so the caller must not hold a lock the callback needs.
void download_file(std::shared_ptr<DownloadRun> run, BlobDownload d) {
    auto w = std::make_shared<Worker>(std::move(run), std::move(d));
    w->start();
}

}  // namespace corvesta::install
