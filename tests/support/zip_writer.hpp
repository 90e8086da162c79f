// Writes small ZIP archives in memory for tests, with names, hosts, modes and flags as given
// (also hostile ones no ordinary zip tool writes, such as a NUL byte in a name); test thread.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvesta::test {

struct ZipItem {
    std::string name;
    std::string data;
    std::optional<uint32_t> unix_mode;  // made on Unix with this mode (S_IFREG added); none: MS-DOS, attrs 0
    bool deflate = false;
    uint32_t dos_attrs = 0;             // for MS-DOS-made items
    uint16_t flags = 0;                 // 1: encrypted
    uint16_t method_override = 0xFFFF;  // to write an unsupported method number
    bool bad_crc = false;

    // The modifiers return a changed copy and leave the item as it was, so they chain:
    // unix_item("a", "b").deflated().encrypted() carries both settings.
    ZipItem deflated() const {
        return with([](ZipItem& i) { i.deflate = true; });
    }
    // Sets the flag bit alone; zip_archive still writes the data unencrypted.
    ZipItem encrypted() const {
        return with([](ZipItem& i) { i.flags = 1; });
    }
    ZipItem method(uint16_t m) const {
        return with([m](ZipItem& i) { i.method_override = m; });
    }
    ZipItem broken_crc() const {
        return with([](ZipItem& i) { i.bad_crc = true; });
    }

  private:
    template <class F>
    ZipItem with(F f) const {
        ZipItem c = *this;
        f(c);
        return c;
    }
};

// A Unix-made entry with that mode; an MS-DOS-made one with those attributes (0: none recorded).
inline ZipItem unix_item(std::string name, std::string data, uint32_t mode = 0644) {
    ZipItem i;
    i.name = std::move(name);
    i.data = std::move(data);
    i.unix_mode = mode;
    return i;
}
inline ZipItem dos_item(std::string name, std::string data, uint32_t attrs = 0) {
    ZipItem i;
    i.name = std::move(name);
    i.data = std::move(data);
    i.dos_attrs = attrs;
    return i;
}

inline std::string zip_archive(const std::vector<ZipItem>& items) {
    // Two buffers grow side by side: local headers with their data in `out`, directory records in
    // `central`. The directory has to follow the last entry, so it is appended after the loop.
    std::string out, central;
    // ZIP numbers are little-endian: the low byte goes first, so 0x04034b50 becomes 50 4b 03 04,
    // which begins with "PK".
    auto put16 = [](std::string& s, uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&](std::string& s, uint32_t v) {
        put16(s, static_cast<uint16_t>(v & 0xFFFF));
        put16(s, static_cast<uint16_t>(v >> 16));
    };
    for (const auto& it : items) {
        std::string body = it.data;
        uint16_t method = 0;
        if (it.deflate) {
            z_stream zs;
            std::memset(&zs, 0, sizeof zs);
            // Negative window bits make zlib write a raw deflate stream without its own header and
            // checksum, the form ZIP method 8 holds.
            deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can write
            // the whole stream.
            std::string packed(deflateBound(&zs, it.data.size()) + 16, '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(it.data.data()));
            zs.avail_in = static_cast<uInt>(it.data.size());
            zs.next_out = reinterpret_cast<Bytef*>(packed.data());
            zs.avail_out = static_cast<uInt>(packed.size());
            deflate(&zs, Z_FINISH);
            packed.resize(zs.total_out);
            deflateEnd(&zs);
            body = packed;
            method = 8;
        }
        // Applied after compression, so an override changes the number in both headers but not the
        // bytes of the body.
        if (it.method_override != 0xFFFF) method = it.method_override;
        // The checksum covers the uncompressed data, whichever method is used.
        uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
        // Flipping every bit gives a value that differs from the true checksum for any data.
        if (it.bad_crc) crc ^= 0xFFFFFFFFu;
        // Taken before the local header is written, since the directory record must point at that
        // header's first byte.
        uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, it.flags);
        put16(out, method);
        put32(out, 0);
        put32(out, crc);
        put32(out, static_cast<uint32_t>(body.size()));
        put32(out, static_cast<uint32_t>(it.data.size()));
        put16(out, static_cast<uint16_t>(it.name.size()));
        put16(out, 0);
        out += it.name;
        out += body;

        uint16_t made_by = it.unix_mode ? static_cast<uint16_t>(3 << 8 | 20) : 20;
        // The Unix mode sits in the upper 16 bits: 0644 with S_IFREG is 0100644, or 0x81A4, and
        // becomes 0x81A40000.
        uint32_t ext = it.unix_mode ? (0100000u | *it.unix_mode) << 16 : it.dos_attrs;
        put32(central, 0x02014b50);
        put16(central, made_by);
        put16(central, 20);
        put16(central, it.flags);
        put16(central, method);
        put32(central, 0);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(body.size()));
        put32(central, static_cast<uint32_t>(it.data.size()));
        put16(central, static_cast<uint16_t>(it.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, ext);
        put32(central, offset);
        central += it.name;
    }
    // Must be read before `central` is appended, while the size of `out` is still the directory's
    // start.
    uint32_t cd_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count appears twice, for this disk and for the whole archive; both are 16-bit
    // fields, so they hold at most 65535.
    put16(out, static_cast<uint16_t>(items.size()));
    put16(out, static_cast<uint16_t>(items.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace corvesta::test
