/*
 * Checks the path from a set of web files to a served response: a table is built from the files,
 * script hashes are taken from their bytes, and serve picks an entry, its content type and, for
 * pages, a policy naming those hashes. The early tests use a small made-up file set, so exact keys
 * and hashes can be predicted. The later ones read the table built into the program, where only
 * relations can be checked, such as each hash matching its script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/app_config.hpp"
#include "core/asset_hashes.hpp"
#include "core/embedded_assets.hpp"

using namespace corvesta;
using namespace corvesta::assets;

namespace {

const std::string kPage =
    "<!doctype html><html lang=\"ru\"><head><title>Corvesta Launcher</title>"
    "<script type=\"module\" src=\"/_app/a.js\"></script></head>"
    "<body><div class=\"h-full\"><script>\n  boot();\n</script></div></body></html>";
// Starts with the PNG signature and continues with filler. It is also stored under "/blob", a key
// without an extension, so the image/png type expected there can come only from the bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01');

// The map keeps its keys sorted, so a.js comes before b.js; the tests below that expect hashes in
// a fixed order depend on this.
std::map<std::string, std::string> sample_files() {
    return {
        {"/index.html", kPage},
        {"/docs.html", "<!doctype html><p>docs</p>"},
        {"/guide/index.html", "<!doctype html><p>guide</p>"},
        {"/_app/a.js", "export const a = 1;"},
        {"/_app/b.js", "export const b = 2;"},
        {"/_app/version.json", "{\"version\":\"1793624168650\"}"},
        {"/_app/x.css", "body{}"},
        {"/_app/f.woff2", "wOF2...."},
        {"/logotype.png", kPng},
        {"/blob", kPng},
    };
}

}  // namespace

TEST(EmbeddedAssets, LookupOrderTypesAndPolicy) {
    auto table = EmbeddedAssetTable::from_files(sample_files());
    // The key is the entry that should answer, which often differs from the path asked for.
    // "/docs" finds "/docs.html", "/guide" finds "/guide/index.html", and a path that matches
    // nothing ends at "/index.html". The type follows the entry served and not the request:
    // "/no/such.js" comes back as HTML, with a policy.
    struct Case {
        std::string path, key, type;
        bool csp;
    } cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8", true},
        {"", "/index.html", "text/html; charset=utf-8", true},
        {"/index.html?from=tray#top", "/index.html", "text/html; charset=utf-8", true},
        {"/servers/abc/settings", "/index.html", "text/html; charset=utf-8", true},
        {"/no/such.js", "/index.html", "text/html; charset=utf-8", true},
        {"/docs", "/docs.html", "text/html; charset=utf-8", true},
        {"/guide", "/guide/index.html", "text/html; charset=utf-8", true},
        {"/logotype.png", "/logotype.png", "image/png", false},
        {"/blob", "/blob", "image/png", false},
        {"/_app/a.js", "/_app/a.js", "text/javascript; charset=utf-8", false},
        {"/_app/x.css", "/_app/x.css", "text/css; charset=utf-8", false},
        {"/_app/f.woff2", "/_app/f.woff2", "font/woff2", false},
        {"/_app/version.json", "/_app/version.json", "application/json", false},
    };
    for (const auto& c : cases) {
        auto s = serve(table, c.path);
        ASSERT_TRUE(s) << c.path;
        EXPECT_EQ(s->key, c.key) << c.path;
        EXPECT_EQ(s->content_type, c.type) << c.path;
        EXPECT_EQ(s->csp.has_value(), c.csp) << c.path;
        EXPECT_EQ(s->body, sample_files().at(c.key)) << c.path;
    }
    // The start document's policy: every script file's hash and the bootstrap script's own.
    auto s = serve(table, "/");
    // Order matters, as whole policies are compared: file hashes in key order first, then the
    // page's inline script. The inline text is hashed with its line breaks and indentation,
    // exactly as it stands between the tags.
    std::string expected =
        policy_with_hashes({sha256_source("export const a = 1;"), sha256_source("export const b = 2;"),
                            sha256_source("\n  boot();\n")});
    EXPECT_EQ(*s->csp, expected);
    EXPECT_NE(s->csp->find("script-src 'self' 'unsafe-inline' 'sha256-"), std::string::npos);
    EXPECT_TRUE(s->csp->ends_with("form-action 'none'"));
    // Pages without inline scripts get only the general list.
    EXPECT_EQ(*serve(table, "/docs")->csp, policy_with_hashes(table.script_hashes()));
    // Unlike serve, get looks up the exact key and has no fallback to the start page.
    EXPECT_FALSE(table.get("/missing"));
}

TEST(EmbeddedAssets, HashListFollowsScriptBytes) {
    auto files = sample_files();
    auto before = EmbeddedAssetTable::from_files(files).script_hashes();
    // Changes one byte and no key, so the list keeps its length and order: the entry for a.js must
    // stay equal and only the one for b.js may differ.
    files["/_app/b.js"][0] = 'E';
    auto after = EmbeddedAssetTable::from_files(files).script_hashes();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(before[0], after[0]);
    EXPECT_NE(before[1], after[1]);
}

TEST(EmbeddedAssets, HashSourceAndInlineScripts) {
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // Scripts with a src attribute are left out, but data-src does not count as src. A ">" inside
    // a quoted attribute does not end the tag, longer names such as "scripts" are not matched, and
    // a script without a closing tag yields nothing.
    struct Case {
        std::string html;
        std::vector<std::string> scripts;
    } cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<script src=\"/x.js\"></script><script>b</script>", {"b"}},
        {"<SCRIPT type=\"module\">\n  c\n</SCRIPT>", {"\n  c\n"}},
        {"<script data-src=\"q\">d</script>", {"d"}},
        {"<script data-x=\"a>b\">e</script>", {"e"}},
        {"<scripts>f</scripts><noscript>g</noscript>", {}},
        {"<script async src=x.js></script>", {}},
        {"<script>unterminated", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(EmbeddedAssets, GeneratedTableIsConsistent) {
    const auto& table = embedded_assets();
    ASSERT_TRUE(table.contains("/index.html"));
    // Walks the hash list in step with the .js entries, so the two must share one order. The check
    // inside the loop keeps the index in range, and the one after it catches hashes left over
    // without a file.
    size_t js = 0;
    for (const auto& e : table.entries()) {
        auto bytes = table.get(e.key);
        ASSERT_TRUE(bytes) << e.key;
        EXPECT_EQ(bytes->size(), e.size) << e.key;
        if (e.key.ends_with(".js")) {
            ASSERT_LT(js, table.script_hashes().size());
            EXPECT_EQ(table.script_hashes()[js], sha256_source(*bytes)) << e.key;
            ++js;
        }
    }
    EXPECT_EQ(js, table.script_hashes().size());
    auto page = *table.get("/index.html");
    EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Corvesta Launcher</title>"), std::string::npos);
    EXPECT_NE(page.find("class=\"h-full\""), std::string::npos);
    auto inline_list = inline_scripts(page);
    ASSERT_FALSE(inline_list.empty());
    auto hashes = table.hashes("/index.html");
    for (const auto& s : inline_list)
        EXPECT_NE(std::find(hashes.begin(), hashes.end(), sha256_source(s)), hashes.end());

    const auto& icon = default_window_icon();
    EXPECT_EQ(icon.width, 128);
    EXPECT_EQ(icon.height, 128);
    // 128 x 128 pixels at 4 bytes each make 65536.
    EXPECT_EQ(icon.rgba.size(), 65536u);
}

TEST(EmbeddedAssets, BuiltInStartDocumentGoesThroughThePipeline) {
    std::ifstream in(std::string(CORVESTA_SOURCE_DIR) + "/cmake/start-document/index.html", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    ASSERT_FALSE(doc.empty());
    auto table = EmbeddedAssetTable::from_files({{"/index.html", doc}});
    // "/catalog" is not in this one-file table, so the start document answers through the
    // fallback.
    auto s = serve(table, "/catalog");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, doc);
    EXPECT_NE(doc.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_NE(doc.find("<title>Corvesta Launcher</title>"), std::string::npos);
    EXPECT_NE(doc.find("class=\"h-full\""), std::string::npos);
    auto scripts = inline_scripts(doc);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(s->csp->find(sha256_source(scripts[0])), std::string::npos);
}

// A picture is decoded at its full size (and kept so once per painting context), whatever size it is
// drawn at: the logo, drawn at 26-28 px, ships at 4x that and no more.
TEST(EmbeddedAssets, TheLogoIsNoLargerThanItIsDrawn) {
    auto png = embedded_assets().get("/logotype.png");
    ASSERT_TRUE(png);
    // The header is read at fixed offsets: 8 signature bytes and a 4-byte chunk length put "IHDR"
    // at 12, the width at 16 and the height at 20. The last field ends at byte 24, hence the
    // minimum size.
    ASSERT_GE(png->size(), 24u);
    ASSERT_EQ(png->substr(12, 4), "IHDR");
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        // Most significant byte first: 00 00 00 70 gives 112. Without the unsigned cast, a byte of
        // 0x80 or more could be sign-extended and spoil the higher bits.
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*png)[at + i]);
        return v;
    };
    // 112 is 4 x 28, the largest drawn size times four.
    EXPECT_LE(be32(16), 112u);
    EXPECT_LE(be32(20), 112u);
}

// Faces are files of their own, fetched when a page needs them; none is written into a style sheet
// (which the first paint waits for, and whose inlined faces the webview decodes whether used or not).
TEST(EmbeddedAssets, StyleSheetsCarryNoInlinedFaces) {
    const auto& table = embedded_assets();
    // Counted so that a table without style sheets fails instead of passing with nothing checked.
    size_t sheets = 0;
    for (const auto& e : table.entries()) {
        if (!e.key.ends_with(".css")) continue;
        ++sheets;
        auto css = table.get(e.key);
        ASSERT_TRUE(css) << e.key;
        EXPECT_EQ(css->find("data:font"), std::string::npos) << e.key;
    }
    EXPECT_GT(sheets, 0u);
}
