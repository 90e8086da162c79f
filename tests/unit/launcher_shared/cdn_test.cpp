// CDN mirror rules: which addresses are immutable and where else they are fetched.
#include <gtest/gtest.h>

#include "launcher-shared/cdn.hpp"

using namespace corvesta;

namespace {

// Sixty-four lower-case hex digits. The hand-written blob paths below start with /blobs/01/
// because these are its first two digits, and cuts of 61 or 63 digits give hashes of the wrong
// length.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string host(const std::string& origin) {
    return origin.substr(std::string("https://").size());
}
std::string first() {
    return host(cdn::primary_origin());
}
std::string second() {
    return host(cdn::secondary_origin());
}
// Splits the hash into a folder of 2 digits and a file name of the other 62, as in
// /blobs/01/2345...ef.blob. The leading slash lets it follow a host, a port or the storage prefix
// directly.
std::string blob() {
    return "/blobs/" + kHash.substr(0, 2) + "/" + kHash.substr(2) + ".blob";
}
// Puts name into the path without escaping it, so a case can pass a raw space, a broken escape or
// an empty name.
std::string site(const std::string& kind, const std::string& name) {
    return "/site/" + kind + "/" + kHash + "/" + name;
}

}  // namespace

TEST(Cdn, SettingsHaveTheirForm) {
    EXPECT_TRUE(cdn::primary_origin().starts_with("https://"));
    EXPECT_TRUE(cdn::secondary_origin().starts_with("https://"));
    EXPECT_NE(cdn::primary_origin(), cdn::secondary_origin());
    EXPECT_EQ(cdn::storage_prefix().size(), 29u);
    EXPECT_EQ(cdn::storage_prefix().front(), '/');
}

// Host, path and query must all pass. The host needs https, no user or password, and port 443 or
// none. Query keys are compared after percent-decoding, so %76ersion counts as version; v and
// version may repeat and empty pairs are ignored, but a token key refuses the whole address even
// beside v=1.
TEST(Cdn, ImmutableAddresses) {
    // The prefix is optional, even on the provider host, and may stand before a path once, not
    // twice. Doubled slashes and /x/.. fold away before the path is matched, while a slash after
    // .blob stays and fails.
    const std::string p = cdn::storage_prefix();
    const std::string b = blob();
    struct Case {
        std::string url;
        // A site name must be a single path part: %2F and %5c would bring in a separator, %2e%2e
        // decodes to two dots, and name%4 is a cut-off escape. Spaces and UTF-8 letters pass.
        bool immutable;
    } cases[] = {
        {"https://" + first() + b, true},
        {"https://" + second() + b, true},
        {"https://" + cdn::provider_host() + b, true},
        {"https://" + first() + b + "?version=3", true},
        {"https://" + first() + b + "?v=1&v=2", true},
        {"https://" + first() + b + "?version", true},
        {"https://" + first() + b + "?&&&", true},
        {"https://" + first() + b + "?", true},
        {"https://" + first() + b + "?%76ersion=1", true},
        {"https://" + first() + b + "#frag", true},
        {"https://" + first() + b + "?token=abc", false},
        {"https://" + first() + b + "?v=1&token", false},
        {"https://" + first() + b + "?+version=1", false},
        {"https://" + first() + "/blobs/0A/" + kHash.substr(2) + ".blob", false},
        {"https://" + first() + "/blobs/01/" + kHash.substr(2, 61) + ".blob", false},
        {"https://" + first() + "/blobs/01/" + kHash.substr(2) + "0.blob", false},
        {"https://" + first() + "/blobs/01/" + kHash.substr(2, 61) + "A.blob", false},
        {"https://" + first() + "/blobs/01/" + kHash.substr(2) + ".bin", false},
        {"https://" + first() + ":443" + b, true},
        {"https://" + first() + ":8443" + b, false},
        {"http://" + first() + b, false},
        {"https://user@" + first() + b, false},
        {"https://:pw@" + first() + b, false},
        {"https://" + first() + b + "/", false},
        {"https://" + first() + "//" + b.substr(1), true},
        {"https://" + first() + "///" + b.substr(1), true},
        {"https://" + first() + "/x/.." + b, true},
        {"https://" + cdn::provider_host() + p + site("servers", "cover.png"), true},
        {"https://" + first() + p + b, true},
        {"https://" + first() + p + p + b, false},
        {"https://" + first() + site("launcher", "setup.AppImage"), true},
        {"https://" + first() + site("modpacks", "pack.zip"), true},
        {"https://" + first() + site("gallery", "a.jpg"), true},
        {"https://" + first() + site("privileges", "a.json"), true},
        {"https://" + first() + site("launcher-installer", "a.exe"), true},
        {"https://" + first() + site("mods", "a.jar"), false},
        {"https://" + first() + site("servers", ""), false},
        {"https://" + first() + site("servers", "a%2Fb"), false},
        {"https://" + first() + site("servers", "a%5cb"), false},
        {"https://" + first() + site("servers", ".."), false},
        {"https://" + first() + site("servers", "%2e%2e"), false},
        {"https://" + first() + site("servers", "."), false},
        {"https://" + first() + site("servers", "name%"), false},
        {"https://" + first() + site("servers", "name%4"), false},
        {"https://" + first() + site("servers", "name%4g"), false},
        {"https://" + first() + site("servers", "a%25b"), false},
        {"https://" + first() + site("servers", "a%00b"), false},
        {"https://" + first() + site("servers", "a%7fb"), false},
        {"https://" + first() + site("servers", "a%ffb"), false},
        {"https://" + first() + site("servers", "my%20cover.png"), true},
        {"https://" + first() + site("servers", "my cover.png"), true},
        {"https://" + first() +
             site("servers", "\xd0\xbe\xd0\xb1\xd0\xbb\xd0\xbe\xd0\xb6\xd0\xba\xd0\xb0.png"),
         true},
        {"https://" + first() + "/site/servers/" + kHash.substr(1) + "/a.png", false},
        {"https://" + first() + "/site/servers/" + kHash + "/a/b.png", false},
        {"https://" + first() + "/other" + b, false},
        {"https://example.org" + b, false},
        {"https://" + first() + "." + b, false},
        {"https://sub." + first() + b, false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cdn::is_immutable_cdn_url(c.url), c.immutable) << c.url;
}

// The second origin leads whichever accepted host the input names. A provider address becomes two
// origin addresses and keeps its storage prefix.
TEST(Cdn, CandidatesTrySecondOriginThenFirst) {
    const std::string b = blob();
    const std::string p = cdn::storage_prefix();
    struct Case {
        std::string url;
        // Order counts in this list. Candidates are written from the parsed address: HTTPS becomes
        // https, :443 goes and a space turns into %20, while query and fragment are carried over.
        std::vector<std::string> want;
    } cases[] = {
        {"https://" + second() + b + "?version=3",
         {"https://" + second() + b + "?version=3", "https://" + first() + b + "?version=3"}},
        {"https://" + first() + b, {"https://" + second() + b, "https://" + first() + b}},
        {"https://" + cdn::provider_host() + p + site("servers", "c.png"),
         {"https://" + second() + p + site("servers", "c.png"),
          "https://" + first() + p + site("servers", "c.png")}},
        {"https://" + second() + ":443" + b + "#f",
         {"https://" + second() + b + "#f", "https://" + first() + b + "#f"}},
        {"HTTPS://" + second() + "/x/.." + b, {"https://" + second() + b, "https://" + first() + b}},
        {"https://" + second() + site("servers", "my cover.png"),
         {"https://" + second() + site("servers", "my%20cover.png"),
          "https://" + first() + site("servers", "my%20cover.png")}},
    };
    for (const auto& c : cases) EXPECT_EQ(cdn::cdn_mirror_candidates(c.url), c.want) << c.url;

    // Anything else comes back alone, byte for byte.
    for (std::string other :
         std::vector<std::string>{"https://example.org/blobs/x", "https://" + first() + b + "?token=1",
                                  "HTTPS://Example.ORG/a/../b", "http://" + first() + b, "", "  spaced  "})
        EXPECT_EQ(cdn::cdn_mirror_candidates(other), std::vector<std::string>{other}) << other;
}

// The mirror gives scheme, host, port and leading path; the source gives path and query. Trailing
// slashes of the base are cut before joining, so /base/// yields /base/blobs/ab/cd.blob, and the
// fragment is dropped, unlike in the candidate list.
TEST(DownloadWorker, MirrorAddresses) {
    EXPECT_EQ(cdn::mirror_attempt_url("https://cdn.a/blobs/ab/cd.blob?v=2#frag", "https://m.example/base///"),
              "https://m.example/base/blobs/ab/cd.blob?v=2");
    EXPECT_EQ(cdn::mirror_attempt_url("https://cdn.a/blobs/ab/cd.blob", "http://m.example:8080"),
              "http://m.example:8080/blobs/ab/cd.blob");
    // Refusal is an empty result: ftp is not accepted as a mirror scheme, and a source that does
    // not parse has no path to move.
    EXPECT_FALSE(cdn::mirror_attempt_url("https://cdn.a/x", "ftp://m.example"));
    EXPECT_FALSE(cdn::mirror_attempt_url("not a url", "https://m.example"));
}
