// The ZIP reader on archives written in the test: entries as stored, ZIP64 records, CRC and size
// checks, refused entries and archives cut or patched at several points.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/zip.hpp"
#include "support/zip_writer.hpp"

using namespace corvesta;
using namespace corvesta::test;

namespace {

void zip_put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void zip_put32(std::string& s, size_t at, uint32_t v) {
    zip_put16(s, at, static_cast<uint16_t>(v & 0xFFFF));
    zip_put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
void zip_add16(std::string& s, uint16_t v) {
    s.append(2, '\0');
    zip_put16(s, s.size() - 2, v);
}
void zip_add32(std::string& s, uint32_t v) {
    s.append(4, '\0');
    zip_put32(s, s.size() - 4, v);
}
void zip_add64(std::string& s, uint64_t v) {
    zip_add32(s, static_cast<uint32_t>(v));
    zip_add32(s, static_cast<uint32_t>(v >> 32));
}
uint32_t zip_get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The offset of the first central-directory header of an archive with no comment.
size_t first_central(const std::string& z) {
    return zip_get32(z, z.size() - 22 + 16);
}

// Every piece of entry i, or the reader's error.
struct ReadOut {
    std::string data;
    std::vector<size_t> pieces;
    std::string error;
};
ReadOut read_entry(const zip::Archive& a, size_t i) {
    ReadOut out;
    auto st = a.read(i, [&](std::string_view piece) {
        out.data += piece;
        out.pieces.push_back(piece.size());
        return true;
    });
    if (!st) out.error = st.error();
    return out;
}

uint32_t crc_of(const std::string& d) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

// One stored entry in ZIP64 form: the central header's sizes and offset at their maximum, the real
// values in the 0x0001 extra field, and the ZIP64 end records before the classic one, which says
// 0xFFFF entries. `extra_values` cuts the extra field to that many of its three values; without
// the locator the archive has only the classic end record.
struct Zip64Form {
    int extra_values = 3;
    bool with_extra = true;
    bool with_locator = true;
    bool locator_points_at_garbage = false;
};
std::string zip64_archive(const std::string& name, const std::string& data, Zip64Form f = {}) {
    std::string out;
    zip_add32(out, 0x04034b50);
    zip_add16(out, 45);
    zip_add16(out, 0);
    zip_add16(out, 0);
    zip_add32(out, 0);
    zip_add32(out, crc_of(data));
    zip_add32(out, 0xFFFFFFFF);
    zip_add32(out, 0xFFFFFFFF);
    zip_add16(out, static_cast<uint16_t>(name.size()));
    zip_add16(out, 20);
    out += name;
    zip_add16(out, 0x0001);
    zip_add16(out, 16);
    zip_add64(out, data.size());
    zip_add64(out, data.size());
    out += data;

    std::string extra;
    if (f.with_extra) {
        std::string values;
        zip_add64(values, data.size());
        zip_add64(values, data.size());
        zip_add64(values, 0);
        values.resize(static_cast<size_t>(8 * f.extra_values));
        zip_add16(extra, 0x5455);  // another field first, as tools write a time stamp
        zip_add16(extra, 5);
        extra += std::string(5, '\x01');
        zip_add16(extra, 0x0001);
        zip_add16(extra, static_cast<uint16_t>(values.size()));
        extra += values;
    }
    uint64_t cd_offset = out.size();
    std::string central;
    zip_add32(central, 0x02014b50);
    zip_add16(central, 3 << 8 | 45);
    zip_add16(central, 45);
    zip_add16(central, 0);
    zip_add16(central, 0);
    zip_add32(central, 0);
    zip_add32(central, crc_of(data));
    zip_add32(central, 0xFFFFFFFF);
    zip_add32(central, 0xFFFFFFFF);
    zip_add16(central, static_cast<uint16_t>(name.size()));
    zip_add16(central, static_cast<uint16_t>(extra.size()));
    zip_add16(central, 0);
    zip_add16(central, 0);
    zip_add16(central, 0);
    zip_add32(central, 0100644u << 16);
    zip_add32(central, 0xFFFFFFFF);
    central += name;
    central += extra;
    out += central;

    uint64_t eocd64 = out.size();
    zip_add32(out, 0x06064b50);
    zip_add64(out, 44);
    zip_add16(out, 45);
    zip_add16(out, 45);
    zip_add32(out, 0);
    zip_add32(out, 0);
    zip_add64(out, 1);
    zip_add64(out, 1);
    zip_add64(out, central.size());
    zip_add64(out, cd_offset);
    if (f.with_locator) {
        zip_add32(out, 0x07064b50);
        zip_add32(out, 0);
        zip_add64(out, f.locator_points_at_garbage ? 0 : eocd64);
        zip_add32(out, 1);
    }
    zip_add32(out, 0x06054b50);
    zip_add16(out, 0);
    zip_add16(out, 0);
    zip_add16(out, 0xFFFF);
    zip_add16(out, 0xFFFF);
    zip_add32(out, 0xFFFFFFFF);
    zip_add32(out, 0xFFFFFFFF);
    zip_add16(out, 0);
    return out;
}

}  // namespace

TEST(ZipReader, EntriesAsStoredAndDataInPieces) {
    std::string big(20000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
    std::string with_nul("a\0b.txt", 7);
    std::string z =
        zip_archive({unix_item("bin/run", "#!/bin/sh\n", 0755), dos_item("DOC.TXT", "dos", 0x20),
                     unix_item(with_nul, "x"), unix_item("big.bin", big).deflated(), unix_item("empty", "")});
    auto a = zip::Archive::open(z);
    ASSERT_TRUE(a) << a.error();
    const auto& es = a->entries();
    ASSERT_EQ(es.size(), 5u);
    EXPECT_EQ(es[0].name, "bin/run");
    EXPECT_EQ(es[0].made_by_host, 3);
    EXPECT_EQ(es[0].external_attrs >> 16, 0100755u);
    EXPECT_EQ(es[0].method, 0);
    EXPECT_EQ(es[0].size, 10u);
    EXPECT_EQ(es[0].crc32, crc_of("#!/bin/sh\n"));
    EXPECT_EQ(es[1].made_by_host, 0);
    EXPECT_EQ(es[1].external_attrs, 0x20u);
    EXPECT_EQ(es[2].name, with_nul);  // kept whole, NUL included
    EXPECT_EQ(es[3].method, 8);
    EXPECT_EQ(es[3].size, big.size());
    EXPECT_LT(es[3].compressed_size, big.size());
    EXPECT_EQ(es[3].local_header_offset, 30u + 7 + 10 + 30 + 7 + 3 + 30 + 7 + 1);

    for (size_t i = 0; i < es.size(); ++i) EXPECT_TRUE(a->check(i)) << i;
    EXPECT_EQ(read_entry(*a, 0).data, "#!/bin/sh\n");
    EXPECT_EQ(read_entry(*a, 2).data, "x");
    auto e = read_entry(*a, 4);
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.data, "");
    auto b = read_entry(*a, 3);
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.data, big);
    EXPECT_GE(b.pieces.size(), 3u);
    for (size_t n : b.pieces) EXPECT_LE(n, 8192u);

    // The stored form of the same data comes in pieces of the same bound.
    std::string stored = zip_archive({unix_item("big.bin", big)});
    auto sa = zip::Archive::open(stored);
    ASSERT_TRUE(sa);
    auto sb = read_entry(*sa, 0);
    EXPECT_EQ(sb.data, big);
    EXPECT_EQ(sb.pieces, (std::vector<size_t>{8192, 8192, 20000 - 2 * 8192}));

    // A sink that stops ends the read.
    auto stopped = sa->read(0, [](std::string_view) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "запись прервана");
    EXPECT_TRUE(zip::Archive::open(zip_archive({})));
}

TEST(ZipReader, Zip64RecordsGiveTheRealSizesAndOffsets) {
    std::string data = "sixty-four bits of size";
    const std::string z = zip64_archive("z64.txt", data);  // the reader keeps a view of it
    auto a = zip::Archive::open(z);
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->entries().size(), 1u);
    const auto& e = a->entries()[0];
    EXPECT_EQ(e.name, "z64.txt");
    EXPECT_EQ(e.size, data.size());
    EXPECT_EQ(e.compressed_size, data.size());
    EXPECT_EQ(e.local_header_offset, 0u);
    EXPECT_EQ(read_entry(*a, 0).data, data);

    struct Case {
        const char* what;
        Zip64Form form;
        const char* error;
    } cases[] = {
        {"no locator", {.with_locator = false}, "нет конца центрального каталога ZIP64"},
        {"locator at garbage",
         {.locator_points_at_garbage = true},
         "испорчен конец центрального каталога ZIP64"},
        {"no extra field", {.with_extra = false}, "запись 0: нет поля ZIP64 при размерах ZIP64"},
        {"extra short by one value", {.extra_values = 2}, "запись 0: поле ZIP64 короче, чем нужно"},
        {"extra with no value", {.extra_values = 0}, "запись 0: поле ZIP64 короче, чем нужно"},
    };
    for (const auto& c : cases) {
        auto bad = zip::Archive::open(zip64_archive("z64.txt", data, c.form));
        ASSERT_FALSE(bad) << c.what;
        EXPECT_EQ(bad.error(), c.error) << c.what;
    }
}

TEST(ZipReader, CrcAndSizeMismatchesAreCaughtAtTheEnd) {
    std::string data(10000, 'q');
    for (bool deflate : {false, true}) {
        auto item = unix_item("f", data).broken_crc();
        const std::string z = zip_archive({deflate ? item.deflated() : item});
        auto a = zip::Archive::open(z);
        ASSERT_TRUE(a);
        auto r = read_entry(*a, 0);
        EXPECT_EQ(r.error, "не сошлась контрольная сумма CRC-32") << deflate;
        EXPECT_EQ(r.data, data) << deflate;  // the check comes after the data, as it streams
    }

    // The central directory's size, patched below and above the data it describes.
    struct Case {
        bool deflate;
        int64_t delta;
        const char* error;
    } cases[] = {
        {false, -1, "данных больше, чем записано в архиве"},
        {true, -1, "данных больше, чем записано в архиве"},
        {true, +1, "данных меньше, чем записано в архиве"},
    };
    for (const auto& c : cases) {
        auto item = unix_item("f", data);
        std::string z = zip_archive({c.deflate ? item.deflated() : item});
        size_t cd = first_central(z);
        zip_put32(z, cd + 24, static_cast<uint32_t>(static_cast<int64_t>(data.size()) + c.delta));
        auto a = zip::Archive::open(z);
        ASSERT_TRUE(a);
        EXPECT_EQ(read_entry(*a, 0).error, c.error) << c.deflate << " " << c.delta;
    }
}

TEST(ZipReader, RefusedEntriesAndArchives) {
    std::string z = zip_archive(
        {unix_item("secret", "s").encrypted(), unix_item("bz", "b").method(12), unix_item("ok", "ok")});
    auto a = zip::Archive::open(z);
    ASSERT_TRUE(a);
    auto enc = a->check(0);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error(), "зашифрованные записи не поддерживаются");
    EXPECT_EQ(read_entry(*a, 0).error, "зашифрованные записи не поддерживаются");
    auto m = a->check(1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "метод сжатия 12 не поддерживается");
    EXPECT_TRUE(a->check(2));

    std::string multi = zip_archive({unix_item("a", "a")});
    zip_put16(multi, multi.size() - 22 + 4, 1);
    auto ma = zip::Archive::open(multi);
    ASSERT_FALSE(ma);
    EXPECT_EQ(ma.error(), "многотомные архивы не поддерживаются");
}

TEST(ZipReader, CutAndPatchedArchives) {
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
    const std::string good = zip_archive({unix_item("one", "first"), unix_item("two", data).deflated()});
    ASSERT_TRUE(zip::Archive::open(good));
    const size_t cd = first_central(good);
    const size_t second_central = cd + 46 + 3;

    // Cut from the end: the end record goes first.
    for (size_t keep : {size_t{0}, size_t{21}, size_t{22}, cd, good.size() - 22, good.size() - 1}) {
        auto a = zip::Archive::open(std::string_view(good).substr(0, keep));
        ASSERT_FALSE(a) << keep;
        EXPECT_TRUE(a.error() == "нет конца центрального каталога" ||
                    a.error() == "слишком короткий файл, нет конца центрального каталога")
            << keep << ": " << a.error();
    }

    struct Case {
        const char* what;
        std::function<void(std::string&)> patch;
        const char* open_error;  // empty: opens, and entry 1 fails with read_error
        const char* read_error;
    } cases[] = {
        {"directory past the end",
         [](std::string& z) { zip_put32(z, z.size() - 22 + 16, static_cast<uint32_t>(z.size())); },
         "центральный каталог выходит за конец файла", ""},
        {"directory size too short for its records",
         [](std::string& z) { zip_put32(z, z.size() - 22 + 12, 46 + 3 + 20); },
         "запись 1 центрального каталога испорчена", ""},
        {"one entry more than written", [](std::string& z) { zip_put16(z, z.size() - 22 + 10, 3); },
         "запись 2 центрального каталога испорчена", ""},
        {"name running past the directory", [&](std::string& z) { zip_put16(z, second_central + 28, 200); },
         "запись 1 центрального каталога выходит за его конец", ""},
        {"local header offset into the data", [&](std::string& z) { zip_put32(z, second_central + 42, 3); },
         "", "испорчен локальный заголовок"},
        {"local header offset past the end",
         [&](std::string& z) { zip_put32(z, second_central + 42, static_cast<uint32_t>(z.size())); }, "",
         "испорчен локальный заголовок"},
        {"compressed size past the end",
         [&](std::string& z) { zip_put32(z, second_central + 20, static_cast<uint32_t>(z.size())); }, "",
         "данные записи выходят за конец файла"},
        {"deflate data cut short", [&](std::string& z) { zip_put32(z, second_central + 20, 100); }, "",
         "данные deflate обрываются"},
        {"deflate data damaged",
         [&](std::string& z) {
             size_t start = zip_get32(z, second_central + 42) + 30 + 3;
             z[start] = static_cast<char>(0xFF);  // a reserved block type
         },
         "", ""},
    };
    for (const auto& c : cases) {
        std::string z = good;
        c.patch(z);
        auto a = zip::Archive::open(z);
        if (*c.open_error) {
            ASSERT_FALSE(a) << c.what;
            EXPECT_EQ(a.error(), c.open_error) << c.what;
            continue;
        }
        ASSERT_TRUE(a) << c.what << ": " << a.error();
        EXPECT_EQ(read_entry(*a, 0).data, "first") << c.what;
        auto r = read_entry(*a, 1);
        if (*c.read_error)
            EXPECT_EQ(r.error, c.read_error) << c.what;
        else
            EXPECT_TRUE(r.error.starts_with("испорчены данные deflate (")) << c.what << ": " << r.error;
    }
}
