/*
 * Streams a tar archive out of a gzip file, one entry at a time and forward only. `next` skips
 * what is left of the previous entry, gathers extended headers until an ordinary header arrives,
 * and hands back one entry; `read` then serves that entry's data. Both take their bytes from
 * `pull`, which counts them against the stream limit, and `pull` takes them from the zlib layer in
 * `Impl`, which refills its input from the file. Failures travel up as texts, and damage to the
 * gzip stream or a header checksum is logged as well.
 */
#include "platform/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace corvesta::archive {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kGzipInputBuffer = 32 * 1024;
constexpr uint64_t kMaxExtendedHeader = 1 << 20;  // PAX and GNU long-name data

// A numeric header field: octal (spaces and NULs around it) or GNU base-256.
std::optional<uint64_t> parse_number(const char* f, size_t n) {
    auto b = reinterpret_cast<const unsigned char*>(f);
    // The top bit of the first byte selects base-256: a big-endian binary number in the remaining
    // bits, with 0x40 as its sign.
    if (b[0] & 0x80) {
        if (b[0] & 0x40) return std::nullopt;  // negative
        uint64_t v = b[0] & 0x3f;
        for (size_t i = 1; i < n; ++i) {
            // The next shift would push set bits out of the top byte, so a value wider than 64
            // bits is refused instead of wrapping.
            if (v >> 56) return std::nullopt;
            v = v << 8 | b[i];
        }
        return v;
    }
    size_t i = 0;
    while (i < n && (f[i] == ' ' || f[i] == '\0')) ++i;
    // A blank field counts as unreadable, not as zero; the caller decides whether that is an error
    // (size, checksum) or gets a default (uid, gid).
    if (i == n) return std::nullopt;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
        if (v >> 61) return std::nullopt;
        v = v << 3 | static_cast<uint64_t>(f[i] - '0');
    }
    // Only padding may follow the digits: "0644 " gives 420, while "06x4" is refused.
    for (; i < n; ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    if (digits == 0) return std::nullopt;
    return v;
}

std::string field_text(const char* f, size_t n) {
    // A text that fills its whole field has no NUL after it, so the search must stop at the
    // field's width.
    return std::string(f, strnlen(f, n));
}

bool all_zero(const char* b) {
    return std::all_of(b, b + kBlock, [](char c) { return c == 0; });
}

// PAX records "<len> <key>=<value>\n".
Status parse_pax(std::string_view data, std::vector<std::pair<std::string, std::string>>& out) {
    while (!data.empty()) {
        size_t sp = data.find(' ');
        if (sp == std::string_view::npos || sp == 0) return fail("испорченный расширенный заголовок PAX");
        uint64_t len = 0;
        for (char c : data.substr(0, sp)) {
            // Testing `len` against the data size before each multiplication keeps a long run of
            // digits from overflowing it.
            if (c < '0' || c > '9' || len > data.size()) return fail("испорченный расширенный заголовок PAX");
            len = len * 10 + static_cast<uint64_t>(c - '0');
        }
        // The length counts its own digits, the space and the newline. In "12 path=a/b\n" `sp` is
        // 2 and `len` is 12, so the record is the 8 bytes "path=a/b". The lower bound also keeps
        // the subtraction below from wrapping.
        if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n')
            return fail("испорченный расширенный заголовок PAX");
        std::string_view rec = data.substr(sp + 1, len - sp - 2);
        // The first '=' ends the key, so a value may itself contain '='.
        size_t eq = rec.find('=');
        if (eq == std::string_view::npos) return fail("испорченный расширенный заголовок PAX");
        out.emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1)));
        data.remove_prefix(len);
    }
    return {};
}

}  // namespace

std::optional<std::string> gzip_header_problem(const fs::path& p) {
    files::HeldFile fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    unsigned char h[10];
    size_t got = 0;
    // One read may return less than asked, so it is repeated until ten bytes are in; a shorter
    // file is then reported as not being gzip.
    while (got < sizeof h) {
        ssize_t n = ::read(fd.fd(), h + got, sizeof h - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    if (got < sizeof h || h[0] != 0x1f || h[1] != 0x8b || h[2] != 0x08) return "архив не gzip";
    if (h[3] != 0)
        return fmt::format("заголовок gzip с флагами {:#x} (имя файла, комментарий или extra запрещены)",
                           h[3]);
    if (h[4] || h[5] || h[6] || h[7]) return "mtime в заголовке gzip не 0";
    return std::nullopt;
}

std::string tar_type_name(char t) {
    switch (t) {
        // Old tar headers mark a regular file with a NUL flag, so both spellings get one name.
        case '0':
        case '\0':
            return "Regular";
        case '1':
            return "Link";
        case '2':
            return "Symlink";
        case '3':
            return "Char";
        case '4':
            return "Block";
        case '5':
            return "Directory";
        case '6':
            return "Fifo";
        case '7':
            return "Continuous";
        case 'L':
            return "GNULongName";
        case 'K':
            return "GNULongLink";
        case 'S':
            return "GNUSparse";
        case 'g':
            return "XGlobalHeader";
        case 'x':
            return "XHeader";
        default:
            // Going through unsigned char makes byte 0x80 print as 128, where a signed char would
            // be sign-extended to a huge number.
            return fmt::format("Other({})", static_cast<unsigned>(static_cast<unsigned char>(t)));
    }
}

// The gzip layer, undone with zlib; the tar headers are read here, as written.
struct TarGzReader::Impl {
    files::HeldFile file{-1};
    z_stream z{};
    // `inflating` is set only once zlib's state exists, so the destructor never ends an
    // uninitialised one. `ended` makes later reads return 0 instead of decoding bytes behind the
    // last member.
    bool inflating = false, ended = false;
    std::string path;  // for the error records
    unsigned char in[kGzipInputBuffer];
    ~Impl() {
        if (inflating) inflateEnd(&z);
    }
    // A damaged or cut gzip stream, a tar header whose checksum is off, a read error, no memory:
    // an error record beside the text the caller gets.
    std::string fault(std::string text) const {
        diag::error("archive", fmt::format("{}: {}", path, text));
        return text;
    }
    // Makes at least `want` input bytes ready, the unused ones kept in front; false when the
    // file ends first.
    Result<bool> fill(size_t want) {
        // `want` must fit in the buffer: with the buffer full, read would be asked for 0 bytes and
        // its answer taken for the end of the file.
        if (z.avail_in >= want) return true;
        size_t have = z.avail_in;
        // The unused bytes can overlap their new place at the front, hence memmove and not memcpy.
        if (have > 0) std::memmove(in, z.next_in, have);
        while (have < want) {
            ssize_t n = ::read(file.fd(), in + have, sizeof in - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(fault(os_error_text(errno)));
            if (n == 0) break;
            have += static_cast<size_t>(n);
        }
        z.next_in = in;
        z.avail_in = static_cast<uInt>(have);
        return have >= want;
    }
    // Up to `n` decompressed bytes; fewer only at the end of the stream.
    Result<size_t> read(char* buf, size_t n) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        // zlib counts output in 32 bits, so a larger request is clamped and `pull` comes back for
        // the rest.
        z.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
        size_t want = z.avail_out;
        while (z.avail_out > 0 && !ended) {
            // The file ran out before zlib saw the end of a member, so a cut archive is an error
            // and not a short read.
            if (!CV_TRY(fill(1))) return fail(fault("поток gzip оборван"));
            int r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                // Another member may follow, as gzip writes them; anything else after the end is
                // not part of the stream. Its magic may straddle two reads of the file.
                if (!CV_TRY(fill(2)) || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
                    ended = true;
                    break;
                }
                // Only the decoder state is reset; the input and output positions stay, so the
                // next member's bytes follow directly in the caller's buffer.
                inflateReset(&z);
                continue;
            }
            if (r == Z_MEM_ERROR) return fail(fault("не хватило памяти"));
            // Z_BUF_ERROR only says that this call made no progress, so the loop goes on. A wrong
            // CRC or length in the trailer arrives as a data error and fails here.
            if (r != Z_OK && r != Z_BUF_ERROR)
                return fail(fault(z.msg ? fmt::format("испорченный поток gzip: {}", z.msg)
                                        : "испорченный поток gzip"));
        }
        return want - z.avail_out;
    }
};

TarGzReader::TarGzReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete `Impl` to destroy it.
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader> TarGzReader::open(const fs::path& p) {
    auto impl = std::make_unique<Impl>();
    impl->path = path_text(p);
    impl->file = files::HeldFile(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (impl->file.fd() < 0) return fail(fmt::format("{}: {}", impl->path, os_error_text(errno)));
    // 16 + the largest window: the gzip wrapper only, no raw deflate or zlib streams.
    if (inflateInit2(&impl->z, 16 + MAX_WBITS) != Z_OK) {
        diag::error("archive", fmt::format("{}: inflateInit2: не хватило памяти", impl->path));
        return fail(fmt::format("{}: не хватило памяти", impl->path));
    }
    impl->inflating = true;
    return TarGzReader(std::move(impl));
}

Result<size_t> TarGzReader::pull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // With a limit of 1000 and 900 bytes already pulled, a request for 512 first gets 100. The
        // next round probes for one more byte: if there is one the call fails, otherwise it
        // returns the 100.
        if (pulled_ >= max_stream_) {
            // A stream that ends right at the limit is within it.
            char more;
            if (CV_TRY(impl_->read(&more, 1)) == 0) break;
            return fail("распакованный поток больше предела");
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, max_stream_ - pulled_));
        size_t r = CV_TRY(impl_->read(buf + got, want));
        if (r == 0) break;
        got += r;
        pulled_ += r;
    }
    return got;
}

// A gzip stream cannot be seeked, so skipped bytes are decompressed and dropped, and they count
// towards the stream limit.
Status TarGzReader::skip(uint64_t n) {
    char buf[8192];
    while (n > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
        size_t got = CV_TRY(pull(buf, want));
        if (got < want) return fail("архив оборван");
        n -= got;
    }
    return {};
}

Status TarGzReader::drain() {
    char buf[8192];
    while (CV_TRY(pull(buf, sizeof buf)) > 0) {
    }
    return {};
}

Result<std::optional<TarEntry>> TarGzReader::next() {
    if (ended_) return std::optional<TarEntry>{};
    CV_TRY_VOID(skip(remaining_ + padding_));
    // Zeroed before the next header is read, so at the end of the archive `read` answers 0.
    remaining_ = padding_ = 0;

    // Extended headers precede the entry they describe, so their values are kept across rounds of
    // the loop and start empty with each call.
    std::vector<std::string> pax_keys;
    std::optional<std::string> pax_path, pax_link, long_name, long_link;
    while (true) {
        char h[kBlock];
        size_t got = CV_TRY(pull(h, kBlock));
        if (got == 0) {
            // The stream ended at a block boundary without the end marker.
            if (!pax_keys.empty() || long_name || long_link)
                return fail("архив оборван после расширенного заголовка");
            ended_ = true;
            return std::optional<TarEntry>{};
        }
        if (got < kBlock) return fail("архив оборван посреди заголовка");
        if (all_zero(h)) {
            if (!pax_keys.empty() || long_name || long_link)
                return fail("архив оборван после расширенного заголовка");
            // The rest (the second end block, a record's padding) is read to the stream's end, so
            // the gzip check of the whole archive is made.
            CV_TRY_VOID(drain());
            ended_ = true;
            return std::optional<TarEntry>{};
        }
        // The checksum is the sum of the header's bytes with its own eight counted as spaces. Some
        // old tar writers summed signed chars, so either sum is accepted: byte 0xD0 adds 208 to
        // one and -48 to the other.
        auto stored = parse_number(h + 148, 8);
        uint64_t sum = 0;
        int64_t ssum = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            bool in_field = i >= 148 && i < 156;
            sum += in_field ? ' ' : static_cast<unsigned char>(h[i]);
            ssum += in_field ? ' ' : static_cast<signed char>(h[i]);
        }
        if (!stored || (*stored != sum && static_cast<int64_t>(*stored) != ssum))
            return fail(impl_->fault("контрольная сумма заголовка tar не сходится"));
        auto size = parse_number(h + 124, 12);
        if (!size) return fail("размер записи tar не читается");
        char type = h[156];
        // Data is filled up to a whole block: 700 bytes need 324 more, and the outer remainder
        // turns 512 into 0 for a size such as 1024.
        uint64_t pad = (kBlock - *size % kBlock) % kBlock;

        // Only these three types are consumed here. A global header 'g' comes out as an entry of
        // its own, for the caller to judge.
        if (type == 'x' || type == 'L' || type == 'K') {
            // The size comes from the archive, so it is bounded before memory is allocated for it.
            if (*size > kMaxExtendedHeader) return fail("расширенный заголовок tar больше 1 МиБ");
            std::string data(static_cast<size_t>(*size), '\0');
            if (CV_TRY(pull(data.data(), data.size())) < data.size()) return fail("архив оборван");
            CV_TRY_VOID(skip(pad));
            if (type == 'x') {
                std::vector<std::pair<std::string, std::string>> recs;
                CV_TRY_VOID(parse_pax(data, recs));
                for (auto& [k, v] : recs) {
                    // Each key is recorded, repeated ones too; for a repeated path or linkpath the
                    // last value wins.
                    pax_keys.push_back(k);
                    if (k == "path")
                        pax_path = v;
                    else if (k == "linkpath")
                        pax_link = v;
                }
            } else {
                // GNU long names are stored with a closing NUL, which must not become part of the
                // path.
                data.resize(strnlen(data.data(), data.size()));
                (type == 'L' ? long_name : long_link) = std::move(data);
            }
            continue;
        }

        TarEntry e;
        e.type = type;
        e.size = *size;
        // The literal is split because "\000" in one piece would be read as a single octal escape
        // and lose both zeros.
        bool ustar = std::memcmp(h + 257,
                                 "ustar\0"
                                 "00",
                                 8) == 0;
        bool gnu = std::memcmp(h + 257, "ustar  \0", 8) == 0;
        std::string name = field_text(h, 100);
        // GNU headers use the bytes at 345 for other fields, so the prefix is joined only for
        // ustar: "usr/share" and "doc" give "usr/share/doc".
        if (ustar) {
            std::string prefix = field_text(h + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        // A PAX value outranks a GNU long name, and both outrank the header's own field, which may
        // hold a cut name.
        e.path = pax_path ? *pax_path : long_name ? *long_name : name;
        e.link_target = pax_link ? *pax_link : long_link ? *long_link : field_text(h + 157, 100);
        e.uid = parse_number(h + 108, 8).value_or(0);
        e.gid = parse_number(h + 116, 8).value_or(0);
        if (ustar || gnu) {
            e.uname = field_text(h + 265, 32);
            e.gname = field_text(h + 297, 32);
        }
        // A larger value would turn negative in the cast, so the time is left unset.
        if (auto m = parse_number(h + 136, 12); m && *m <= static_cast<uint64_t>(INT64_MAX))
            e.mtime = static_cast<int64_t>(*m);
        if (auto m = parse_number(h + 100, 8)) e.mode = static_cast<uint32_t>(*m & 07777);
        e.pax_keys = std::move(pax_keys);
        // From here `read` counts the data down, and the next call skips whatever the caller did
        // not take, plus the padding.
        remaining_ = *size;
        padding_ = pad;
        return std::optional<TarEntry>(std::move(e));
    }
}

Result<size_t> TarGzReader::read(char* buf, size_t cap) {
    // A `cap` of 0 also yields 0, so callers need a non-empty buffer to tell the end of the data.
    if (remaining_ == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap, remaining_));
    size_t got = CV_TRY(pull(buf, want));
    if (got < want) return fail("архив оборван посреди данных записи");
    remaining_ -= got;
    return got;
}

}  // namespace corvesta::archive
