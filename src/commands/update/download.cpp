#include "commands/update/download.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/update/layout.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "launcher-shared/cdn.hpp"
#include "platform/crypto.hpp"
#include "platform/net/http.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace corvesta::update {

namespace {

constexpr int kAttempts = 4;
constexpr auto kMaxDelay = std::chrono::milliseconds(5000);

std::optional<uint64_t> declared_length(const http::Headers& headers) {
    for (const auto& [k, v] : headers) {
        if (k != "content-length") continue;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

// Statuses after which the next mirror is asked; any other status ends the attempt.
bool next_candidate_after(long status) {
    switch (status) {
        case 401:
        case 403:
        case 404:
        case 408:
        case 425:
        case 429:
            return true;
        default:
            return status >= 500 && status <= 599;
    }
}

struct CandidateOutcome {
    std::optional<std::string> file;
    std::string error;
    bool end_attempt = false;
    bool retry = false;  // a failure of the way, not of the file: the attempt is repeated
};

void emit_update_progress(EventSink& events, uint64_t downloaded, std::optional<uint64_t> total);

CandidateOutcome fetch_candidate(const http::Client& client, EventSink& events, const std::string& address,
                                 const std::optional<std::string>& expected, uint64_t max_bytes) {
    CandidateOutcome out;
    if (!url::parse(address)) {
        out.error = fmt::format("Не удалось скачать файл: {}", http::failure_text(http::Failure::Builder));
        out.retry = true;
        return out;
    }
    std::string buffer;
    std::optional<uint64_t> total;
    long status = 0;
    bool declared_too_large = false;
    http::Request r;
    r.url = address;
    r.max_body = max_bytes;
    r.on_headers = [&](long s, const http::Headers& h) {
        status = s;
        if (s < 200 || s > 299) return false;
        total = declared_length(h);
        if (total && *total > max_bytes) {
            declared_too_large = true;
            return false;
        }
        buffer.clear();
        emit_update_progress(events, 0, total);
        return true;
    };
    r.on_body = [&](std::string_view chunk) {
        buffer.append(chunk);
        emit_update_progress(events, buffer.size(), total);
        return true;
    };
    auto resp = client.send(r);
    if (status != 0 && (status < 200 || status > 299)) {
        out.error = fmt::format("Сервер отдал HTTP {} на файл обновления", status);
        out.end_attempt = !next_candidate_after(status);
        out.retry = http::passing_status(status);
        return out;
    }
    if (declared_too_large || (!resp && resp.error().kind == http::ErrorKind::TooLarge)) {
        out.error = fmt::format("Обрыв загрузки: файл больше {} байт — передача прервана", max_bytes);
        return out;
    }
    if (!resp) {
        const auto& e = resp.error();
        if (e.after_headers)
            out.error = fmt::format("Обрыв загрузки: {}", http::failure_text(e, address));
        else
            out.error = fmt::format("Не удалось скачать файл: {}", http::failure_text(e, address));
        out.retry = true;
        return out;
    }
    if (expected && !text::ascii_iequal(crypto::sha256_hex(buffer), *expected)) {
        out.error = "Скачанный файл повреждён: контрольная сумма не сошлась";
        return out;
    }
    out.file = std::move(buffer);
    return out;
}

void emit_update_progress(EventSink& events, uint64_t downloaded, std::optional<uint64_t> total) {
    try {
        json payload = {{"downloaded", downloaded}, {"total", total ? json(*total) : json(nullptr)}};
        events.emit("launcher://update-progress", payload);
    } catch (...) {
        // Progress is advisory: a sink that fails must not stop the download.
        log_error("update", exception_message(std::current_exception()));
    }
}

}  // namespace

Result<std::string> download_update_file(CommandContext& ctx, std::string_view address,
                                         const std::optional<std::string>& expected_sha256,
                                         const DownloadOptions& opts) {
    auto delay = opts.first_delay;
    std::string last;
    for (int attempt = 1;; ++attempt) {
        http::Client client = make_client(ctx.state, ClientKind::Download);
        last = "Нет адреса загрузки";
        bool retry = false;
        for (const std::string& candidate : cdn::cdn_mirror_candidates(address)) {
            auto out = fetch_candidate(client, ctx.events, candidate, expected_sha256, opts.max_bytes);
            if (out.file) return std::move(*out.file);
            last = std::move(out.error);
            retry = out.retry;
            if (out.end_attempt) break;
        }
        if (attempt == kAttempts || !retry) return fail(last);
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxDelay));
    }
}

}  // namespace corvesta::update
