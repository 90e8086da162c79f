// Absolute URLs of the special web schemes (http, https, ws, wss, ftp) parsed by the WHATWG URL
// Standard's rules, as a browser parses them; any thread.
//
// Covered: stripping of surrounding C0/space and inner tab/newline, scheme lower-casing, the
// slashes and backslashes after the scheme, credentials (last '@'), host percent-decoding,
// ASCII lower-casing, the common compatibility mappings of non-ASCII host text (full-width
// forms, ideographic full stops, ignored code points), forbidden host code points, IPv4 forms
// (decimal, octal, hex, fewer parts) serialised as dotted decimal, bracketed IPv6 (checked,
// kept in lower case), ports (default port dropped), path percent-encoding and dot segments,
// query and fragment percent-encoding. A host that stays non-ASCII after the mappings is kept
// as UTF-8 and flagged (`idn`): the full IDNA processing is not done, so such a URL never equals
// an ASCII host. Relative references and the non-special schemes are not parsed (failure).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta::url {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username, password;
    std::string host;                     // serialised host
    bool idn = false;                     // host text is not ASCII (see above)
    std::optional<int> port;              // none: absent or the scheme's default
    std::vector<std::string> path;        // segments, percent-encoded; serialised as "/" + joined by "/"
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    std::string path_text() const;  // "/a/b"
    std::string serialize() const;
};

std::optional<Url> parse(std::string_view input);

// Port of a special scheme ("https" → 443), or none.
std::optional<int> default_port(std::string_view scheme);

// application/x-www-form-urlencoded decoding of one name or value: '+' is a blank, percent
// escapes are decoded, bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s);

}  // namespace corvesta::url
