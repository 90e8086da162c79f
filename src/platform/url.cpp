/*
 * Parses absolute addresses into a normalized Url and writes such a Url back as text. parse cuts
 * its input from left to right into scheme, authority, path, query and fragment, and
 * percent-encodes the pieces with the byte set for their place; the host goes the other way and is
 * decoded, mapped and then checked. The stored parts are thus already encoded, and serialize only
 * joins them. A failure at any step gives no Url at all, so a half-filled one does not leave
 * parse.
 */
#include "platform/url.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::url {

namespace {

using Set = bool (*)(unsigned char);

// Everything above 0x7E is in the set, so UTF-8 is escaped byte by byte: U+00E9 becomes %C3%A9.
// None of the sets built on this one holds '%', so escapes already in the input are not encoded
// twice.
bool c0_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
bool fragment_set(unsigned char c) {
    return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) {
    return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

void encode_into(std::string& out, std::string_view s, Set set) {
    for (unsigned char c : s) {
        if (set(c))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more characters, so a '%' in either of the last two positions is
        // copied as it stands. So is one without two hex digits: "%4G" stays, while "%41" gives 4
        // * 16 + 1 = 0x41, 'A'.
        bool escape = s[i] == '%' && i + 2 < s.size();
        int hi = escape ? text::hex_digit_value(s[i + 1]) : -1;
        int lo = escape ? text::hex_digit_value(s[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool ignored_in_domain(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || (cp >= 0x180B && cp <= 0x180D) || cp == 0x200B || cp == 0x2060 ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF;
}

// The compatibility mappings that turn look-alike text into ASCII; the rest stays as it is.
std::string map_domain(std::string_view utf8, bool& non_ascii) {
    std::string out;
    non_ascii = false;
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = text::next_code_point(utf8, i);
        if (ignored_in_domain(cp)) continue;
        if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61)
            cp = '.';
        else if (cp >= 0xFF01 && cp <= 0xFF5E)
            cp = cp - 0xFF01 + 0x21;
        // Runs after the full-width mapping so that those letters are folded too: U+FF21 becomes
        // 0xFF21 - 0xFF01 + 0x21 = 0x41, 'A', and then 'a'.
        if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        if (cp >= 0x80) non_ascii = true;
        text::append_utf8(out, cp);
    }
    return out;
}

// Applied after decoding and mapping, so hidden delimiters are caught as well: both "%2F" and
// U+FF0F arrive here as '/'.
bool forbidden_domain_byte(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case ' ':
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one past the end to push the last part. Even empty input gives one part, so callers may
    // use back() unchecked; "a." gives "a" and an empty part.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// An IPv4 number part: decimal, "0x" hex or leading-zero octal; none when it is not one.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    for (unsigned char c : s) {
        int d = text::hex_digit_value(static_cast<char>(c));
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // already too large for any part; stop growing
    }
    return v;
}

// Decides whether the host has to be an IPv4 address. The all-digits test is there for a last part
// such as "08", which ipv4_number refuses: the host then fails in parse_ipv4 instead of passing as
// a name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones leave. For "127.1" the limit is 1 <<
    // 24, and the value is 1 + (127 << 24) = 0x7F000001, written as 127.0.0.1.
    uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    uint64_t v = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

bool parse_host(std::string_view input, Url& u) {
    if (input.starts_with("[")) {
        if (!input.ends_with("]") || input.size() < 4) return false;
        std::string_view inner = input.substr(1, input.size() - 2);
        if (inner.find(':') == std::string_view::npos) return false;
        std::string h = "[";
        for (unsigned char c : inner) {
            if (text::hex_digit_value(static_cast<char>(c)) < 0 && c != ':' && c != '.') return false;
            h += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
        u.host = h + "]";
        return true;
    }
    // The order matters: unescaping may produce UTF-8, and mapping may produce ASCII delimiters or
    // digits, so the checks below have to see the final text. map_domain also sets u.idn.
    std::string domain = map_domain(lossy_utf8(percent_decode(input)), u.idn);
    if (domain.empty()) return false;
    for (unsigned char c : domain)
        if (c < 0x80 && forbidden_domain_byte(c)) return false;
    if (!u.idn && ends_in_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return false;
        domain = *v4;
    }
    u.host = std::move(domain);
    return true;
}

// parse passes segments after encoding them. Since '%' is left alone there, the escaped spellings
// of a dot still arrive here and count as dots.
bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
    return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
           s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

}  // namespace

// Doubles as parse's list of accepted schemes: one without an entry here makes the whole address
// fail. The comparison is exact, so the scheme must already be in lower case.
std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> parse(std::string_view raw) {
    // Surrounding C0 controls and blanks go; tabs and line breaks go from everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string in = lossy_utf8(cleaned);
    std::string_view s = in;

    Url u;
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::optional<int> dport = default_port(u.scheme);
    if (!dport) return std::nullopt;
    s.remove_prefix(colon + 1);
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);

    size_t auth_end = s.find_first_of("/\\?#");
    std::string_view authority = s.substr(0, auth_end);
    s.remove_prefix(auth_end == std::string_view::npos ? s.size() : auth_end);
    // The last '@' ends the user part; earlier ones belong to it and are encoded, so "a@b@host"
    // has the user name "a%40b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
        size_t pc = info.find(':');
        encode_into(u.username, info.substr(0, pc), userinfo_set);
        if (pc != std::string_view::npos) encode_into(u.password, info.substr(pc + 1), userinfo_set);
    }
    // Colons inside brackets belong to the host: in "[::1]:8080" only the one after ']' starts the
    // port. The search stops at the first such colon, so "h:80:90" leaves "80:90" as the port,
    // which the digit test refuses.
    bool brackets = false;
    size_t port_colon = std::string_view::npos;
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            brackets = true;
        else if (authority[i] == ']')
            brackets = false;
        else if (authority[i] == ':' && !brackets) {
            port_colon = i;
            break;
        }
    }
    std::string_view host = authority.substr(0, port_colon);
    if (host.empty() || !parse_host(host, u)) return std::nullopt;
    if (port_colon != std::string_view::npos) {
        std::string_view port = authority.substr(port_colon + 1);
        if (!port.empty()) {
            if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            uint64_t p = 0;
            for (char c : port) {
                p = p * 10 + static_cast<uint64_t>(c - '0');
                // Tested after each digit, so a long run of digits cannot overflow p.
                if (p > 65535) return std::nullopt;
            }
            if (static_cast<int>(p) != *dport) u.port = static_cast<int>(p);
        }
    }

    size_t path_end = s.find_first_of("?#");
    std::string_view path = s.substr(0, path_end);
    s.remove_prefix(path_end == std::string_view::npos ? s.size() : path_end);
    if (!path.empty()) path.remove_prefix(1);  // the slash that starts the path
    std::string buffer;
    // The extra round at the end finishes the last segment, so an empty path yields one empty
    // segment, written as "/". A dot segment in last place adds an empty one to keep the trailing
    // slash: "/a/b/.." becomes "/a/". At the root, ".." removes nothing.
    for (size_t i = 0; i <= path.size(); ++i) {
        bool end = i == path.size();
        if (end || path[i] == '/' || path[i] == '\\') {
            if (double_dot(buffer)) {
                if (!u.path.empty()) u.path.pop_back();
                if (end) u.path.emplace_back();
            } else if (single_dot(buffer)) {
                if (end) u.path.emplace_back();
            } else {
                u.path.push_back(buffer);
            }
            buffer.clear();
        } else {
            encode_into(buffer, path.substr(i, 1), path_set);
        }
    }

    if (!s.empty() && s.front() == '?') {
        size_t frag = s.find('#');
        std::string q;
        // frag counts from the '?', hence frag - 1 bytes: in "?a=1#x" it is 4 and the query is the
        // 3 bytes "a=1". An empty query is still set, and serialize keeps its '?'.
        encode_into(q, s.substr(1, frag == std::string_view::npos ? std::string_view::npos : frag - 1),
                    special_query_set);
        u.query = std::move(q);
        s.remove_prefix(frag == std::string_view::npos ? s.size() : frag);
    }
    if (!s.empty() && s.front() == '#') {
        std::string f;
        encode_into(f, s.substr(1), fragment_set);
        u.fragment = std::move(f);
    }
    return u;
}

std::string Url::path_text() const {
    std::string out;
    for (const auto& seg : path) out += "/" + seg;
    return out.empty() ? "/" : out;
}

std::string Url::serialize() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string form_decode(std::string_view s) {
    std::string plus(s);
    // Plus signs turn into spaces before decoding, not after, or a literal plus sent as "%2B"
    // would be lost: "a+b%2Bc" gives "a b+c".
    for (char& c : plus)
        if (c == '+') c = ' ';
    return lossy_utf8(percent_decode(plus));
}

}  // namespace corvesta::url
