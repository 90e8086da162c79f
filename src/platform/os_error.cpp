/*
 * Builds error texts that carry their number and turns arbitrary bytes into valid UTF-8. path_text
 * passes a path's native bytes to lossy_utf8, which copies valid sequences and puts U+FFFD in
 * place of the rest.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>
#include <cstring>

namespace corvesta {

std::string os_error_text(int err) {
    char buf[256];
    // This form of strerror_r returns the text and may leave buf untouched, so only msg is read.
    // ENOENT gives "No such file or directory (os error 2)".
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

std::string os_error_text(const std::error_code& ec) {
    // Numbers of these two categories are errno values; a number of another category would get an
    // unrelated text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

std::string lossy_utf8(std::string_view s) {
    // Text of ASCII alone (most paths) is its own form: taken whole, not byte by byte.
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    out.append(s.substr(0, i));
    auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        }
        bool ok = len > 0;
        for (size_t k = 1; ok && k < len; ++k) {
            if (!cont(i + k))
                ok = false;
            else
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (ok) {
            // The least code point for each length refuses overlong forms: C0 AF decodes to 0x2F,
            // below 0x80.
            static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // E2 82 41 gives one U+FFFD and then "A"; a stray continuation byte has len 0 and is
            // replaced alone.
            out.append("\xEF\xBF\xBD");
            // Skip the lead byte and any continuation bytes that belonged to it.
            ++i;
            while (i < s.size() && cont(i) && len > 1) ++i, --len;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

}  // namespace corvesta
