// ZIP archives read from memory, entry by entry in central-directory order; one thread per
// reader. Names are given as the archive stores them (a NUL byte included, which the general
// archive library would cut off), so unpackers can judge them. Stored and deflate entries,
// ZIP64; each entry's CRC-32 is checked as it is read; encrypted entries are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::zip {

struct Entry {
    std::string name;             // raw bytes
    uint16_t made_by_host = 0;    // upper byte of "version made by": 0 MS-DOS, 3 Unix, 10/11 NTFS/VFAT...
    uint32_t external_attrs = 0;  // Unix mode in the upper 16 bits for Unix-made entries
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t local_header_offset = 0;
};

class Archive {
  public:
    // Reads the central directory; the error describes what is wrong with it.
    static Result<Archive> open(std::string_view bytes);
    const std::vector<Entry>& entries() const { return entries_; }

    // Checks that entry i can be read (local header, method, encryption).
    Status check(size_t i) const;
    // Streams entry i's data, decompressed, in pieces of at most 8192 bytes to sink (answer
    // false to stop, which fails with the sink's reason left to the caller); the CRC-32 and the
    // size are checked at the end.
    Status read(size_t i, const std::function<bool(std::string_view)>& sink) const;

  private:
    Result<std::string_view> data_of(size_t i) const;
    std::string_view bytes_;
    std::vector<Entry> entries_;
};

}  // namespace corvesta::zip
