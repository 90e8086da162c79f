// The tar.gz reader on archives written in the test: tar with libarchive (ustar, PAX and GNU
// forms) or header by header where a hostile form is needed, gzip with zlib, one member or
// several; damaged and cut streams, the stream limit and the gzip header check.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/archive.hpp"
#include "support/temp_home.hpp"
#include "support/uihost_packages.hpp"

using namespace corvesta;
using namespace corvesta::test;

namespace {

// The tar bytes as libarchive writes them, in whole 512-byte blocks with no record padding.
std::string tar_bytes(const std::vector<TarItem>& items, TarForm form) {
    // Record padding would add zero blocks after the two end blocks, and tests that take
    // tar.size() - 1024 as the start of the end blocks would then cut in the wrong place.
    return make_tar(items, form, false);
}

// One tar header block written by hand, its checksum right unless asked; `size` as the octal
// field text, so a broken one can be given.
std::string tar_header(const std::string& name, char type, const std::string& size, bool right_sum = true) {
    // Starting from zeros means that short fields are already ended by a NUL.
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0000000", 7);
    std::memcpy(h.data() + 116, "0000000", 7);
    // At most 11 characters are copied, so the twelfth byte of the size field stays NUL.
    std::memcpy(h.data() + 124, size.data(), std::min<size_t>(size.size(), 11));
    std::memcpy(h.data() + 136, "14000000000", 11);
    h[156] = type;
    // Written as two literals because "\000" in one would be read as a single octal escape. The 8
    // bytes are the magic with its NUL and the version "00".
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come before the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    // The bytes are added as unsigned values; a signed char would give another sum for names with
    // bytes above 127.
    for (unsigned char c : h) sum += c;
    if (!right_sum) sum += 1;
    std::string field = fmt::format("{:06o}", sum);
    // Six octal digits, then the NUL set below. The eighth byte of the field keeps its space from
    // the fill.
    std::memcpy(h.data() + 148, field.data(), 6);
    h[154] = '\0';
    return h;
}
// Fills up to the next 512-byte boundary: 30 bytes get 482 more. The outer remainder turns a full
// 512 into 0, so data that already ends on a boundary, or is empty, gets nothing.
std::string tar_padded(std::string data) {
    data.append((512 - data.size() % 512) % 512, '\0');
    return data;
}
// Two zero blocks mark the end of a tar.
std::string tar_end() {
    return std::string(1024, '\0');
}

// One gzip member of `data` as gzip writes it (no name, time 0).
std::string gz_member(std::string_view data, int level = 6) {
    // Compresses in a single call into a buffer sized beforehand. Level 0 stores the data
    // uncompressed, which some tests use to control the exact size or to reach a data byte
    // directly.
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH the stream ends in one call only if the output buffer is large enough, hence
    // the size from deflateBound.
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Must come before deflateEnd, while the stream's counters are still in use.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Bytes that do not compress, the same on every run.
std::string noise(size_t n, uint32_t seed = 1) {
    // A linear congruential generator on wrapping 32-bit arithmetic. Each byte is taken from bits
    // 16 to 23, because the lowest bits of such a generator repeat after a short cycle.
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// entries and data run in parallel: data[i] belongs to entries[i]. After an error they keep what
// was read up to that point.
struct TarRead {
    std::vector<archive::TarEntry> entries;
    std::vector<std::string> data;
    std::string error;  // empty when the archive was read to its end
};

// Reads every entry and its data in pieces of `piece` bytes; `with_data` false leaves the data
// for next() to skip.
TarRead read_tar(const fs::path& p, uint64_t limit = UINT64_MAX, size_t piece = 4096, bool with_data = true) {
    TarRead out;
    auto r = archive::TarGzReader::open(p);
    if (!r) {
        out.error = r.error();
        return out;
    }
    // Set before the first next(), so that the first header already counts against the limit.
    r->set_stream_limit(limit);
    std::vector<char> buf(piece);
    // A reader that never reports the end makes the test fail after 1000 rounds instead of hanging
    // it.
    for (int guard = 0; guard < 1000; ++guard) {
        auto e = r->next();
        if (!e) {
            out.error = e.error();
            return out;
        }
        // next() has three outcomes: an error, an empty optional at the end of the archive, or an
        // entry.
        if (!*e) {
            // The end stays the end.
            auto again = r->next();
            if (!again || *again) out.error = "a second end differs";
            return out;
        }
        out.entries.push_back(**e);
        // Added even when the data will not be read, so that the indices of both lists stay equal.
        out.data.emplace_back();
        while (with_data) {
            auto n = r->read(buf.data(), buf.size());
            if (!n) {
                out.error = n.error();
                return out;
            }
            // Zero bytes means the end of this entry's data, not of the archive.
            if (*n == 0) break;
            EXPECT_LE(*n, piece);
            out.data.back().append(buf.data(), *n);
        }
    }
    out.error = "no end after 1000 entries";
    return out;
}

class TarGzFiles : public ::testing::Test {
  protected:
    TempHome home;
    // Numbers the archives, so a test can write many without one replacing another.
    int n = 0;
    fs::path file(const std::string& bytes) {
        fs::path p = home.root() / fmt::format("a{}.tar.gz", n++);
        write_text(p, bytes);
        return p;
    }
};

}  // namespace

TEST_F(TarGzFiles, EntriesAsWritten) {
    // 70,000 bytes are 136 blocks and 368 bytes, so the entry needs several reads at the smaller
    // piece sizes and is followed by padding that must not show up in the data.
    std::string big = noise(70000);
    TarItem run("pkg/bin/run", '0', "#!/bin/sh\n", 0755);
    run.uid = 1000, run.gid = 1001, run.uname = "builder", run.gname = "staff", run.mtime = 1234567890;
    std::vector<TarItem> items = {
        {"pkg", '5', "", 0755},
        run,
        {"pkg/big.bin", '0', big},
        {"pkg/empty"},
        {"pkg/bin/link", '2', "", 0777, "run"},
        {"pkg/bin/hard", '1', "", 0644, "pkg/bin/run"},
    };
    fs::path p = file(gz_member(tar_bytes(items, TarForm::Ustar)));
    // 7 does not divide a block, so reads stop at odd places. 100,000 is more than the largest
    // entry, so the buffer has room beyond the end of the data, and no read may run on into the
    // next entry.
    for (size_t piece : {size_t{7}, size_t{4096}, size_t{100000}}) {
        auto r = read_tar(p, UINT64_MAX, piece);
        ASSERT_EQ(r.error, "") << piece;
        ASSERT_EQ(r.entries.size(), 6u);
        const auto& e = r.entries;
        // The item was given as "pkg"; a directory's path is stored with a slash at its end.
        EXPECT_EQ(e[0].path, "pkg/");
        EXPECT_EQ(e[0].type, '5');
        EXPECT_EQ(e[0].mode, 0755u);
        EXPECT_EQ(e[1].path, "pkg/bin/run");
        EXPECT_EQ(e[1].type, '0');
        EXPECT_EQ(e[1].uid, 1000u);
        EXPECT_EQ(e[1].gid, 1001u);
        EXPECT_EQ(e[1].uname, "builder");
        EXPECT_EQ(e[1].gname, "staff");
        EXPECT_EQ(e[1].mtime, 1234567890);
        EXPECT_EQ(e[1].mode, 0755u);
        EXPECT_EQ(e[1].size, 10u);
        EXPECT_EQ(r.data[1], "#!/bin/sh\n");
        EXPECT_EQ(e[2].size, big.size());
        EXPECT_EQ(r.data[2], big);
        EXPECT_EQ(e[3].size, 0u);
        EXPECT_EQ(r.data[3], "");
        EXPECT_EQ(e[4].type, '2');
        EXPECT_EQ(e[4].link_target, "run");
        EXPECT_EQ(e[5].type, '1');
        EXPECT_EQ(e[5].link_target, "pkg/bin/run");
        // A hard link carries no data of its own, only the path it points to.
        EXPECT_EQ(e[5].size, 0u);
        // The ustar form has no extended headers, so no keys may be reported.
        for (const auto& x : e) EXPECT_TRUE(x.pax_keys.empty()) << x.path;
    }
    // Data left unread is skipped by the next header.
    auto skipped = read_tar(p, UINT64_MAX, 4096, false);
    ASSERT_EQ(skipped.error, "");
    ASSERT_EQ(skipped.entries.size(), 6u);
    EXPECT_EQ(skipped.entries[5].path, "pkg/bin/hard");
}

TEST_F(TarGzFiles, LongNamesAndLinksInEveryForm) {
    std::string dir;
    for (int i = 0; i < 12; ++i) dir += fmt::format("folder-{:02}/", i);  // 132 bytes
    // The last component is 124 bytes long, over the 100 bytes of ustar's name field, so the path
    // cannot be split to fit and needs an extended header.
    std::string long_name = dir + std::string(120, 'n') + ".txt";
    std::string long_target = dir + std::string(110, 't');
    std::string split_name = dir + "short.txt";  // fits ustar's prefix and name fields
    struct Case {
        TarForm form;
        // Keys expected for the first file and for the hard link. The symbolic link is checked
        // separately below, because its own path fits the plain fields and only its target needs a
        // record.
        std::vector<std::string> file_keys, link_keys;
        char first_type;
    } cases[] = {
        {TarForm::Pax, {"path"}, {"path", "linkpath"}, '0'},
        {TarForm::Gnu, {}, {}, '0'},
    };
    for (const auto& c : cases) {
        // The hard link's last component is 101 bytes, just one over the name field, and its
        // target is long as well, so both need an extension. The short entry at the end shows
        // whether anything is carried over.
        std::vector<TarItem> items = {
            {long_name, '0', "long"},
            {dir + "l", '2', "", 0777, long_target},
            {dir + std::string(101, 'h'), '1', "", 0644, long_name},
            {"after", '0', "still read"},
        };
        auto r = read_tar(file(gz_member(tar_bytes(items, c.form))));
        ASSERT_EQ(r.error, "") << static_cast<int>(c.form);
        ASSERT_EQ(r.entries.size(), 4u);
        EXPECT_EQ(r.entries[0].path, long_name);
        EXPECT_EQ(r.data[0], "long");
        EXPECT_EQ(r.entries[0].pax_keys, c.file_keys);
        EXPECT_EQ(r.entries[1].path, dir + "l");
        EXPECT_EQ(r.entries[1].link_target, long_target);
        EXPECT_EQ(r.entries[1].pax_keys, (c.form == TarForm::Pax ? std::vector<std::string>{"linkpath"}
                                                                 : std::vector<std::string>{}));
        EXPECT_EQ(r.entries[2].path, dir + std::string(101, 'h'));
        EXPECT_EQ(r.entries[2].link_target, long_name);
        EXPECT_EQ(r.entries[2].pax_keys, c.link_keys);
        // Long names and keys belong to one entry alone. A reader that did not reset them would
        // give this one the path or the keys of its predecessor.
        EXPECT_EQ(r.entries[3].path, "after");
        EXPECT_TRUE(r.entries[3].pax_keys.empty());
        EXPECT_EQ(r.data[3], "still read");
    }

    // ustar splits a path between its prefix and name fields; the reader joins them.
    auto u = read_tar(file(gz_member(tar_bytes({{split_name, '0', "s"}}, TarForm::Ustar))));
    ASSERT_EQ(u.error, "");
    ASSERT_EQ(u.entries.size(), 1u);
    EXPECT_EQ(u.entries[0].path, split_name);

    // GNU writes numbers too large for octal in base-256.
    TarItem ids("big-ids");
    // Seven octal digits reach 2,097,151, so neither number fits the plain field.
    ids.uid = 3000000000, ids.gid = 5000000;
    auto g = read_tar(file(gz_member(tar_bytes({ids}, TarForm::Gnu))));
    ASSERT_EQ(g.error, "");
    ASSERT_EQ(g.entries.size(), 1u);
    EXPECT_EQ(g.entries[0].uid, 3000000000u);
    EXPECT_EQ(g.entries[0].gid, 5000000u);
}

TEST_F(TarGzFiles, ConcatenatedMembersReadAsOneStream) {
    // Data that does not compress keeps the members long, so the file is not taken in by one small
    // read.
    std::string big = noise(90000, 7);
    const std::string tar =
        tar_bytes({{"a", '0', "alpha"}, {"b.bin", '0', big}, {"c", '0', "gamma"}}, TarForm::Ustar);
    auto expect_whole = [&](const std::string& gz, const std::string& what) {
        auto r = read_tar(file(gz));
        ASSERT_EQ(r.error, "") << what;
        ASSERT_EQ(r.entries.size(), 3u) << what;
        EXPECT_EQ(r.data[0], "alpha") << what;
        EXPECT_EQ(r.data[1], big) << what;
        EXPECT_EQ(r.data[2], "gamma") << what;
    };
    // Members split inside a header, at a block boundary, inside data and before the end blocks.
    std::vector<std::vector<size_t>> splits = {{100}, {512}, {2000}, {tar.size() - 1024}, {300, 1024, 50000}};
    // The header of a is at 0, its data at 512, the header of b.bin at 1024 and its data at 1536.
    // So 100 cuts a header, 512 falls on a boundary and 2000 lies inside data. The last list cuts
    // in three places and gives four members.
    for (const auto& cuts : splits) {
        std::string gz;
        size_t from = 0;
        for (size_t cut : cuts) {
            gz += gz_member(std::string_view(tar).substr(from, cut - from));
            from = cut;
        }
        // The rest after the last cut is always one more member, hence cuts.size() + 1 in the
        // label.
        gz += gz_member(std::string_view(tar).substr(from));
        expect_whole(gz, fmt::format("{} members, first cut {}", cuts.size() + 1, cuts[0]));
    }
    // The next member's magic at the end of one read of the file, or split between two reads:
    // stored members make the first member's size exact.
    for (size_t first_size : {size_t{32766}, size_t{32767}, size_t{32768}}) {
        std::string first;
        size_t taken = 0;
        // Even stored, a member is longer than its input: 10 bytes of header, 8 of trailer and 5
        // for each stored block. The loop shortens the input until the member has exactly the
        // wanted size. With file reads of 32,768 bytes, a first member of 32,766 puts both magic
        // bytes of the next at the end of one read, 32,767 splits them, and 32,768 leaves them to
        // the following read.
        for (size_t n = first_size; n > first_size - 200; --n) {
            first = gz_member(std::string_view(tar).substr(0, n), 0);
            if (first.size() == first_size) {
                taken = n;
                break;
            }
        }
        // Stops here if no input length gave the wanted size; taken would still be 0 and the
        // second member would repeat the whole tar.
        ASSERT_EQ(first.size(), first_size);
        expect_whole(first + gz_member(std::string_view(tar).substr(taken), 0),
                     fmt::format("first member of {} bytes", first_size));
    }
}

TEST_F(TarGzFiles, DamagedGzipStreamsAreRefused) {
    const std::string tar = tar_bytes({{"f", '0', noise(5000, 3)}, {"g", '0', "g"}}, TarForm::Ustar);
    const std::string gz = gz_member(tar);
    // Stored data appears byte for byte in the file, so one byte of it can be changed without
    // upsetting the deflate structure.
    const std::string stored = gz_member(tar, 0);
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"reserved block type",
         [&] {
             auto b = gz;
             // Byte 10 is the first after the fixed gzip header and opens the first deflate block.
             // With its low three bits set it announces a last block of type 3, which deflate
             // reserves.
             b[10] = static_cast<char>(0xFF);
             return b;
         }(),
         "испорченный поток gzip: invalid block type"},
        {"CRC of the member",
         [&] {
             auto b = gz;
             // The trailer is the last 8 bytes: the CRC in the first four, the uncompressed length
             // in the other four. This changes the CRC, and the next case, at size - 4, the
             // length.
             b[b.size() - 8] ^= 1;
             return b;
         }(),
         "испорченный поток gzip: incorrect data check"},
        {"length of the member",
         [&] {
             auto b = gz;
             b[b.size() - 4] ^= 1;
             return b;
         }(),
         "испорченный поток gzip: incorrect length check"},
        // A changed byte of file data, which no tar header covers: only the gzip check sees it.
        {"one data byte of a stored member",
         [&] {
             auto b = stored;
             // The tar is 7,680 bytes long, so the middle of the member falls near tar offset
             // 3,840, well inside the 5,000 bytes of f that start at 512.
             b[stored.size() / 2] ^= 0x20;
             return b;
         }(),
         "испорченный поток gzip: incorrect data check"},
        {"a damaged second member",
         gz +
             [&] {
                 // The first member already holds the complete tar with its end blocks. The error
                 // is still expected, so the reader has to go on decompressing after the tar has
                 // ended.
                 auto b = gz_member("x");
                 b[10] = static_cast<char>(0xFF);
                 return b;
             }(),
         "испорченный поток gzip: invalid block type"},
    };
    for (const auto& c : cases) {
        auto r = read_tar(file(c.bytes));
        // Only the error is compared; entries read before the damage was met may already have been
        // handed out.
        EXPECT_EQ(r.error, c.error) << c.what;
    }
    // Bytes after the last member that start no member are not part of the stream.
    auto trailing = read_tar(file(gz + "not gzip"));
    EXPECT_EQ(trailing.error, "");
    EXPECT_EQ(trailing.entries.size(), 2u);
}

TEST_F(TarGzFiles, CutStreamsAndCutArchives) {
    const std::string tar = tar_bytes({{"f", '0', noise(20000, 5)}, {"g", '0', "g"}}, TarForm::Ustar);
    const std::string gz = gz_member(tar);
    // The cuts leave nothing, half a header, the header alone, half the file, everything but the
    // trailer, and everything but one byte. With size - 8 the whole tar can be decompressed, yet
    // the stream still counts as cut because its check values are absent.
    for (size_t keep : {size_t{0}, size_t{5}, size_t{10}, gz.size() / 2, gz.size() - 8, gz.size() - 1}) {
        auto r = read_tar(file(gz.substr(0, keep)));
        EXPECT_EQ(r.error, "поток gzip оборван") << keep;
    }

    // Whole gzip streams of a tar cut short.
    std::string pax = tar_padded("30 path=" + std::string(21, 'p') + "\n");
    std::string with_pax = tar_header("PaxHeader", 'x', fmt::format("{:011o}", 30)) + pax +
                           tar_header("plain", '0', "00000000003") + tar_padded("abc") + tar_end();
    // Shows that the uncut archive reads well and that the record replaces the name "plain", so
    // the errors below come from the cuts. The records start at 512 and the header they apply to
    // at 1024.
    ASSERT_EQ(read_tar(file(gz_member(with_pax))).entries.at(0).path, std::string(21, 'p'));
    // In tar, the data of f starts at 512 and its 20,000 bytes are padded to 20,480, so the second
    // header begins at 20,992. The cuts at 512 + 7000 and 512 + 20480 + 100 therefore fall inside
    // the data and inside that header.
    struct Case {
        const char* what;
        std::string tar;
        const char* error;
    } cases[] = {
        {"inside the first header", tar.substr(0, 300), "архив оборван посреди заголовка"},
        {"inside the data", tar.substr(0, 512 + 7000), "архив оборван посреди данных записи"},
        {"inside the second header", tar.substr(0, 512 + 20480 + 100), "архив оборван посреди заголовка"},
        {"inside the PAX records", with_pax.substr(0, 512 + 10), "архив оборван"},
        {"right after the PAX header", with_pax.substr(0, 1024),
         "архив оборван после расширенного заголовка"},
        {"PAX header then the end", with_pax.substr(0, 1024) + tar_end(),
         "архив оборван после расширенного заголовка"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_tar(file(gz_member(c.tar))).error, c.error) << c.what;
    // Skipping unread data meets the cut too.
    EXPECT_EQ(read_tar(file(gz_member(tar.substr(0, 512 + 7000))), UINT64_MAX, 4096, false).error,
              "архив оборван");
}

TEST_F(TarGzFiles, HandWrittenHostileHeaders) {
    // Apart from the first case the checksums are right, because tar_header sums the broken fields
    // as they are; the reader gets past that check to the fault meant. The PAX cases have a length
    // of 99 on a 12-byte record, no "=", and no final newline. The last case has no data for its
    // claimed size of 1 MiB and one byte, so it must be refused from the size field before
    // reading.
    struct Case {
        const char* what;
        std::string tar;
        const char* error;
    } cases[] = {
        {"checksum off by one", tar_header("f", '0', "00000000000", false) + tar_end(),
         "контрольная сумма заголовка tar не сходится"},
        {"size not a number", tar_header("f", '0', "0000000001x") + tar_end(),
         "размер записи tar не читается"},
        {"PAX record with a wrong length",
         tar_header("PaxHeader", 'x', fmt::format("{:011o}", 12)) + tar_padded("99 path=abc\n") + tar_end(),
         "испорченный расширенный заголовок PAX"},
        {"PAX record without '='",
         tar_header("PaxHeader", 'x', fmt::format("{:011o}", 11)) + tar_padded("11 pathabc\n") + tar_end(),
         "испорченный расширенный заголовок PAX"},
        {"PAX record without its newline",
         tar_header("PaxHeader", 'x', fmt::format("{:011o}", 11)) + tar_padded("11 path=abc") + tar_end(),
         "испорченный расширенный заголовок PAX"},
        {"extended header over 1 MiB",
         tar_header("././@LongLink", 'L', fmt::format("{:011o}", (1 << 20) + 1)) + tar_end(),
         "расширенный заголовок tar больше 1 МиБ"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_tar(file(gz_member(c.tar))).error, c.error) << c.what;

    // A GNU long name ends at its NUL; the keys of a PAX header are kept in order, applied or not.
    std::string gnu = tar_header("././@LongLink", 'L', fmt::format("{:011o}", 6)) +
                      tar_padded(std::string("gnu-n\0", 6)) + tar_header("cut", '0', "00000000000") +
                      tar_end();
    auto g = read_tar(file(gz_member(gnu)));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.entries.at(0).path, "gnu-n");
    // Each record's number covers the whole record: "11 uid=777" and its newline are 11 bytes. The
    // three together take 40.
    std::string recs = "11 uid=777\n18 SCHILY.xattr=1\n11 path=pp\n";
    std::string keys = tar_header("PaxHeader", 'x', fmt::format("{:011o}", recs.size())) + tar_padded(recs) +
                       tar_header("plain", '0', "00000000000") + tar_end();
    auto k = read_tar(file(gz_member(keys)));
    ASSERT_EQ(k.error, "");
    EXPECT_EQ(k.entries.at(0).path, "pp");
    EXPECT_EQ(k.entries.at(0).pax_keys, (std::vector<std::string>{"uid", "SCHILY.xattr", "path"}));
    // The uid key is listed, but its value 777 is not applied: the entry keeps the 0 of its
    // header. The path record, in contrast, does take effect.
    EXPECT_EQ(k.entries.at(0).uid, 0u);
}

TEST_F(TarGzFiles, TheStreamLimitCountsDecompressedBytes) {
    // One header of 512 bytes, 3,000 bytes of data padded to 3,072 and 1,024 bytes of end blocks
    // make a stream of 4,608.
    const std::string tar = tar_bytes({{"f", '0', noise(3000, 9)}}, TarForm::Ustar);
    fs::path p = file(gz_member(tar));
    // The whole stream, end blocks included, fits a limit of exactly its size.
    auto exact = read_tar(p, tar.size());
    EXPECT_EQ(exact.error, "");
    EXPECT_EQ(exact.entries.size(), 1u);
    // The limits stop at the very start, one byte short of the first header, inside the data, and
    // one byte short of the end. The last one fails only because the end blocks count as well.
    for (uint64_t limit : {uint64_t{0}, uint64_t{511}, uint64_t{512 + 100}, uint64_t{tar.size() - 1}})
        EXPECT_EQ(read_tar(p, limit).error, "распакованный поток больше предела") << limit;

    // A small file that expands a thousandfold stops at the limit.
    std::string bomb = gz_member(tar_bytes({{"zeros", '0', std::string(16 << 20, '\0')}}, TarForm::Ustar), 9);
    // 16 MiB of zeros fit into less than 64 KiB, so the size of the file says little about what it
    // expands to. The limit below is a sixteenth of the data.
    EXPECT_LT(bomb.size(), 64u * 1024);
    EXPECT_EQ(read_tar(file(bomb), 1 << 20).error, "распакованный поток больше предела");
}

TEST_F(TarGzFiles, GzipHeaderCheckAndOpenFailure) {
    std::string clean = gz_member("x");
    // Returns a copy of the good member with one byte replaced. Byte 2 is the compression method,
    // where 8 means deflate, byte 3 holds the flags, and bytes 4 to 7 the time, so setting byte 6
    // to 1 gives a time of 65,536.
    auto with = [&](size_t at, char v) {
        std::string b = clean;
        b[at] = v;
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        // nullopt means that the header is accepted.
        std::optional<std::string> problem;
    } cases[] = {
        {"clean", clean, std::nullopt},
        {"empty", "", "архив не gzip"},
        {"nine bytes", clean.substr(0, 9), "архив не gzip"},
        {"zip magic", "PK\x03\x04" + clean.substr(4), "архив не gzip"},
        {"not deflate", with(2, 7), "архив не gzip"},
        {"a file name", with(3, 0x08),
         "заголовок gzip с флагами 0x8 (имя файла, комментарий или extra запрещены)"},
        {"a time", with(6, 1), "mtime в заголовке gzip не 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(archive::gzip_header_problem(file(c.bytes)), c.problem) << c.what;
    fs::path missing = home.root() / "missing.tar.gz";
    // A file that cannot be opened is not a header problem. The failure is reported by open()
    // instead, with the path in front.
    EXPECT_EQ(archive::gzip_header_problem(missing), std::nullopt);
    auto r = archive::TarGzReader::open(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(missing.string() + ": ")) << r.error();

    // The old NUL type gets the same name as '0'. An unknown type is named by its byte value: 'Z'
    // is 90, and 0xFF must give 255 even where char is signed and holds -1.
    struct Name {
        char type;
        const char* name;
    } names[] = {{'0', "Regular"},       {'\0', "Regular"},    {'1', "Link"},        {'2', "Symlink"},
                 {'3', "Char"},          {'4', "Block"},       {'5', "Directory"},   {'6', "Fifo"},
                 {'7', "Continuous"},    {'L', "GNULongName"}, {'K', "GNULongLink"}, {'S', "GNUSparse"},
                 {'g', "XGlobalHeader"}, {'x', "XHeader"},     {'Z', "Other(90)"},   {'\xff', "Other(255)"}};
    for (const auto& n : names) EXPECT_EQ(archive::tar_type_name(n.type), n.name);
}
