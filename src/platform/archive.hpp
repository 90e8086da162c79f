// Streaming reader of gzip-compressed tar archives that shows every header fact as written, so
// strict unpackers can judge owners, times, types and extended headers themselves; one thread
// per reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::archive {

namespace fs = std::filesystem;

// Checks the first 10 bytes of a gzip file: magic and deflate, no flags, no time.
// Answers the problem text, or nullopt when the header is clean or the file cannot be opened
// (the reader then reports the open failure itself).
std::optional<std::string> gzip_header_problem(const fs::path& p);

struct TarEntry {
    std::string path;                   // bytes as written (PAX or GNU long name applied)
    std::string link_target;            // for links (PAX or GNU long link applied)
    char type = '0';                    // the header's type flag
    uint64_t uid = 0, gid = 0;          // 0 when unreadable
    std::string uname, gname;           // empty in headers without name fields
    std::optional<int64_t> mtime;       // none when unreadable
    std::optional<uint32_t> mode;       // header mode & 07777; none when unreadable
    std::vector<std::string> pax_keys;  // keys of the entry's local PAX headers, in order
    uint64_t size = 0;                  // data bytes that follow the header
};

// Name of a type flag for messages: "Link", "Char", "Block", "Fifo", "Continuous", "GNUSparse",
// "XGlobalHeader", ... or "Other(<byte>)".
std::string tar_type_name(char type);

class TarGzReader {
  public:
    // Opens the file; failure: "<path>: <system error>".
    static Result<TarGzReader> open(const fs::path& p);
    TarGzReader(TarGzReader&&) noexcept;
    TarGzReader& operator=(TarGzReader&&) noexcept;
    ~TarGzReader();

    // The next entry (PAX local headers and GNU long names are consumed into it); nullopt at
    // the end of the archive. Errors are the reader's own description (bad data, bad checksum,
    // truncation) or "распакованный поток больше предела" once `max_stream` bytes are passed.
    Result<std::optional<TarEntry>> next();
    // Reads data of the current entry; 0 at its end.
    Result<size_t> read(char* buf, size_t cap);

    // Caps the decompressed bytes this reader will pull (a guard against compression bombs); a
    // stream of exactly that size is within it.
    void set_stream_limit(uint64_t max_stream) { max_stream_ = max_stream; }

  private:
    struct Impl;
    explicit TarGzReader(std::unique_ptr<Impl> impl);
    Result<size_t> pull(char* buf, size_t n);  // exactly n bytes, or fewer only at the stream's end
    Status skip(uint64_t n);
    Status drain();  // to the end of the decompressed stream
    std::unique_ptr<Impl> impl_;
    uint64_t remaining_ = 0;  // data bytes of the current entry left
    uint64_t padding_ = 0;    // block padding after the current entry's data
    uint64_t pulled_ = 0;
    uint64_t max_stream_ = UINT64_MAX;
    bool ended_ = false;
};

}  // namespace corvesta::archive
