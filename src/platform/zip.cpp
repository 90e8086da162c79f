/*
 * Reads ZIP archives out of one block of bytes. Archive::open finds the end record at the tail,
 * follows it to the central directory and copies its records into entries; read then goes through
 * data_of to the local header and streams the data to the sink while it counts and sums it. The
 * Archive keeps only a view of the block, so the caller must keep the bytes alive and unchanged
 * while it is in use.
 */
#include "platform/zip.hpp"

#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace corvesta::zip {

namespace {

constexpr uint32_t kEocdSig = 0x06054b50, kZip64LocatorSig = 0x07064b50, kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr size_t kPiece = 8192;

// Little-endian, with no bounds check: callers establish the range first. The casts to unsigned
// char keep bytes from 0x80 up from being sign-extended.
uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                         << 8);
}
uint32_t u32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
uint64_t u64(std::string_view b, size_t at) {
    return static_cast<uint64_t>(u32(b, at)) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}
// Written as a subtraction because at + n could wrap: both may be 64-bit values straight from the
// archive.
bool fits(std::string_view b, uint64_t at, uint64_t n) {
    return at <= b.size() && n <= b.size() - at;
}

// Applies a ZIP64 extra field (0x0001) to the values the central header left at their maximum.
Status apply_zip64_extra(std::string_view extra, Entry& e, bool need_size, bool need_comp, bool need_offset) {
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        uint16_t id = u16(extra, at), len = u16(extra, at + 2);
        if (at + 4 + len > extra.size()) break;
        if (id == 0x0001) {
            std::string_view f = extra.substr(at + 4, len);
            size_t p = 0;
            // The field holds only the values that were at their maximum, in the fixed order size,
            // compressed size, offset. take therefore reads on from where the last one stopped:
            // when only the offset is needed, it is the first 8 bytes.
            auto take = [&](uint64_t& v) -> bool {
                if (p + 8 > f.size()) return false;
                v = u64(f, p);
                p += 8;
                return true;
            };
            if ((need_size && !take(e.size)) || (need_comp && !take(e.compressed_size)) ||
                (need_offset && !take(e.local_header_offset)))
                return fail("поле ZIP64 короче, чем нужно");
            return {};
        }
        at += 4 + len;
    }
    if (need_size || need_comp || need_offset) return fail("нет поля ZIP64 при размерах ZIP64");
    return {};
}

}  // namespace

Result<Archive> Archive::open(std::string_view b) {
    if (b.size() < 22) return fail("слишком короткий файл, нет конца центрального каталога");
    size_t eocd = std::string_view::npos;
    // The end record is 22 bytes plus a comment of at most 65535, so it cannot start further from
    // the end than this.
    size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
    for (size_t at = b.size() - 22 + 1; at-- > lowest;) {
        // The comment has to end exactly where the block ends, which rejects a chance signature
        // whose length field does not fit.
        if (u32(b, at) == kEocdSig && at + 22 + u16(b, at + 20) == b.size()) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string_view::npos) return fail("нет конца центрального каталога");
    uint64_t disk = u16(b, eocd + 4), cd_disk = u16(b, eocd + 6);
    uint64_t count = u16(b, eocd + 10), cd_size = u32(b, eocd + 12), cd_offset = u32(b, eocd + 16);
    bool zip64 = count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
    // The ZIP64 locator is the 20 bytes right before the end record. If it leads to no valid
    // record, opening fails only when a field of the end record is at its maximum; otherwise those
    // fields are complete and stay in force.
    if (eocd >= 20 && u32(b, eocd - 20) == kZip64LocatorSig) {
        uint64_t at = u64(b, eocd - 20 + 8);
        if (!fits(b, at, 56) || u32(b, at) != kZip64EocdSig) {
            if (zip64) return fail("испорчен конец центрального каталога ZIP64");
        } else {
            disk = u32(b, at + 16), cd_disk = u32(b, at + 20);
            count = u64(b, at + 32), cd_size = u64(b, at + 40), cd_offset = u64(b, at + 48);
        }
    } else if (zip64) {
        return fail("нет конца центрального каталога ZIP64");
    }
    if (disk != 0 || cd_disk != 0) return fail("многотомные архивы не поддерживаются");
    // Has to come before end is computed below: once the range fits the block, cd_offset + cd_size
    // cannot wrap.
    if (!fits(b, cd_offset, cd_size)) return fail("центральный каталог выходит за конец файла");
    Archive a;
    a.bytes_ = b;
    uint64_t at = cd_offset, end = cd_offset + cd_size;
    // count comes from the archive, so no memory is reserved by it. One that is too high fails at
    // the first record that is missing or would cross end.
    for (uint64_t i = 0; i < count; ++i) {
        if (!fits(b, at, 46) || at + 46 > end || u32(b, at) != kCentralSig)
            return fail(fmt::format("запись {} центрального каталога испорчена", i));
        Entry e;
        e.made_by_host = static_cast<uint16_t>(u16(b, at + 4) >> 8);
        e.flags = u16(b, at + 8);
        e.method = u16(b, at + 10);
        e.crc32 = u32(b, at + 16);
        e.compressed_size = u32(b, at + 20);
        e.size = u32(b, at + 24);
        uint16_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
        e.external_attrs = u32(b, at + 38);
        e.local_header_offset = u32(b, at + 42);
        uint64_t total = 46ull + name_len + extra_len + comment_len;
        if (!fits(b, at, total) || at + total > end)
            return fail(fmt::format("запись {} центрального каталога выходит за его конец", i));
        e.name = std::string(b.substr(at + 46, name_len));
        auto z = apply_zip64_extra(b.substr(at + 46 + name_len, extra_len), e, e.size == 0xFFFFFFFF,
                                   e.compressed_size == 0xFFFFFFFF, e.local_header_offset == 0xFFFFFFFF);
        if (!z) return fail(fmt::format("запись {}: {}", i, z.error()));
        a.entries_.push_back(std::move(e));
        at += total;
    }
    return a;
}

Result<std::string_view> Archive::data_of(size_t i) const {
    const Entry& e = entries_.at(i);
    if (e.flags & 0x0001) return fail("зашифрованные записи не поддерживаются");
    if (e.method != 0 && e.method != 8)
        return fail(fmt::format("метод сжатия {} не поддерживается", e.method));
    uint64_t at = e.local_header_offset;
    if (!fits(bytes_, at, 30) || u32(bytes_, at) != kLocalSig) return fail("испорчен локальный заголовок");
    // The name and extra lengths come from the local header because they may differ from the
    // central ones. The data size comes from the central entry, since a local header may leave it
    // at zero when the archive was streamed.
    uint64_t start = at + 30 + u16(bytes_, at + 26) + u16(bytes_, at + 28);
    if (!fits(bytes_, start, e.compressed_size)) return fail("данные записи выходят за конец файла");
    return bytes_.substr(start, e.compressed_size);
}

Status Archive::check(size_t i) const {
    CV_TRY_VOID(data_of(i));
    return {};
}

// The sink receives data before the final size and CRC-32 checks, so on failure the caller has to
// discard what it already got.
Status Archive::read(size_t i, const std::function<bool(std::string_view)>& sink) const {
    const Entry& e = entries_.at(i);
    auto data = CV_TRY(data_of(i));
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t produced = 0;
    // Why a piece is refused; empty when it was taken.
    auto deliver = [&](std::string_view piece) -> std::string_view {
        produced += piece.size();
        // Counted before the sink is called, so the sink gets no more than e.size bytes, however
        // far the deflate stream would expand.
        if (produced > e.size) return "данных больше, чем записано в архиве";
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
        if (!sink(piece)) return "запись прервана";
        return {};
    };
    if (e.method == 0) {
        for (size_t at = 0; at < data.size(); at += kPiece)
            if (auto why = deliver(data.substr(at, kPiece)); !why.empty()) return fail(std::string(why));
    } else {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
        if (int init = inflateInit2(&zs, -MAX_WBITS); init != Z_OK) {
            diag::error("zip", fmt::format("inflateInit2: {}", zError(init)));
            return fail("не удалось начать распаковку deflate");
        }
        // Frees the inflate state on every way out, an exception from the sink included. It is
        // declared after the init check, so it runs only for a stream that was set up.
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&zs};
        size_t fed = 0;
        char out[kPiece];
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (zs.avail_in == 0 && fed < data.size()) {
                size_t n = std::min<size_t>(data.size() - fed, 1u << 20);
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
                zs.avail_in = static_cast<uInt>(n);
                fed += n;
            }
            zs.next_out = reinterpret_cast<Bytef*>(out);
            zs.avail_out = sizeof out;
            rc = inflate(&zs, Z_NO_FLUSH);
            size_t got = sizeof out - zs.avail_out;
            // No output and no progress once the input is used up means the stream stops short;
            // without this exit the loop would not end.
            if (rc == Z_BUF_ERROR && got == 0) return fail("данные deflate обрываются");
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                // zlib's own verdict on the stream: a record beside the caller's text.
                std::string text = fmt::format("испорчены данные deflate ({})", zs.msg ? zs.msg : "?");
                diag::error("zip", fmt::format("{}: {}", e.name, text));
                return fail(text);
            }
            if (!got) continue;
            if (auto why = deliver(std::string_view(out, got)); !why.empty()) return fail(std::string(why));
        }
    }
    if (produced != e.size) return fail("данных меньше, чем записано в архиве");
    if (static_cast<uint32_t>(crc) != e.crc32) return fail("не сошлась контрольная сумма CRC-32");
    return {};
}

}  // namespace corvesta::zip
