#include "commands/install/java_version.hpp"

#include "platform/text.hpp"

namespace corvesta::install {

namespace {

// An optional '+', then one or more digits and nothing else; the value is checked digit by digit,
// so any count of leading zeros reads and no length overflows.
std::optional<uint16_t> read_u16(std::string_view s) {
    s = text::trim_white_space(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<uint16_t> split_at_dots(std::string_view version) {
    std::string_view s = text::trim_white_space(version);
    size_t dot = s.find('.');
    auto first = read_u16(s.substr(0, dot));
    if (!first || *first != 1 || dot == std::string_view::npos) return first;
    std::string_view rest = s.substr(dot + 1);
    return read_u16(rest.substr(0, rest.find('.')));
}

}  // namespace corvesta::install
