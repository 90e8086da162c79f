// The WHATWG-style URL parse used by the CDN rules.
#include <gtest/gtest.h>

#include "platform/url.hpp"

using namespace corvesta;

TEST(Url, SerialisesAsBrowsersDo) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: failure
    } cases[] = {
        {"https://cdn.example.net/a/b", "https://cdn.example.net/a/b"},
        {"HTTPS://CDN.Example.NET:443/A", "https://cdn.example.net/A"},
        {"https://cdn.example.net:0443/x", "https://cdn.example.net/x"},
        {"https://cdn.example.net:8443/x", "https://cdn.example.net:8443/x"},
        {"https://cdn.example.net:/x", "https://cdn.example.net/x"},
        {"https://cdn.example.net", "https://cdn.example.net/"},
        {"https://cdn.example.net?v=1", "https://cdn.example.net/?v=1"},
        {"  https://cdn.example.net/a\t\nb  ", "https://cdn.example.net/ab"},
        {"https:cdn.example.net/x", "https://cdn.example.net/x"},
        {"https:\\\\cdn.example.net\\a\\b", "https://cdn.example.net/a/b"},
        {"https:///cdn.example.net/x", "https://cdn.example.net/x"},
        {"https://cdn.example.net/a/./b/../c", "https://cdn.example.net/a/c"},
        {"https://cdn.example.net/a/%2e/b/%2E%2e/c", "https://cdn.example.net/a/c"},
        {"https://cdn.example.net/a/..", "https://cdn.example.net/"},
        {"https://cdn.example.net/a/.", "https://cdn.example.net/a/"},
        {"https://cdn.example.net/../../x", "https://cdn.example.net/x"},
        {"https://cdn.example.net//blobs", "https://cdn.example.net//blobs"},
        {"https://cdn.example.net/a b/\xc3\xa9\"<>`{}^",
         "https://cdn.example.net/a%20b/%C3%A9%22%3C%3E%60%7B%7D%5E"},
        {"https://cdn.example.net/%zz/%41", "https://cdn.example.net/%zz/%41"},
        {"https://cdn.example.net/?a b'\"#f g`", "https://cdn.example.net/?a%20b%27%22#f%20g%60"},
        {"https://cdn%2Eexample.net/x", "https://cdn.example.net/x"},
        {"https://\xef\xbd\x83\xef\xbd\x84\xef\xbd\x8e.example.net/",
         "https://cdn.example.net/"},  // full-width
        {"https://cdn\xe3\x80\x82"
         "example.net/",
         "https://cdn.example.net/"},  // ideographic stop
        {"https://user:pa@ss@cdn.example.net/", "https://user:pa%40ss@cdn.example.net/"},
        {"https://@cdn.example.net/", "https://cdn.example.net/"},
        {"https://cdn.example.net./", "https://cdn.example.net./"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1:80/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[::1", nullptr},
        {"http://1.2.3.256/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"https://cdn.example.net:65536/", nullptr},
        {"https://cdn.example.net:4x3/", nullptr},
        {"https://", nullptr},
        {"https://user@/x", nullptr},
        {"https://cd n.example.net/", nullptr},
        {"https://cdn|example.net/", nullptr},
        {"https://cdn%25example.net/", nullptr},
        {"/relative/path", nullptr},
        {"mailto:someone", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.in);
        if (!c.out) {
            EXPECT_FALSE(u) << c.in << " -> " << (u ? u->serialize() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->serialize(), c.out) << c.in;
    }
}

TEST(Url, PartsAndFormDecoding) {
    auto u = url::parse("https://a.example/x/y?version=3&&v#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "a.example");
    EXPECT_FALSE(u->port);
    EXPECT_EQ(u->path_text(), "/x/y");
    EXPECT_EQ(u->query, "version=3&&v");
    EXPECT_EQ(u->fragment, "frag");
    EXPECT_FALSE(url::parse("https://a.example/")->query);
    EXPECT_EQ(url::parse("https://a.example/?")->query, "");
    EXPECT_TRUE(url::parse("https://b\xc3\xbc.example/")->idn);

    EXPECT_EQ(url::form_decode("a+b%20c%41"), "a b cA");
    EXPECT_EQ(url::form_decode("%ff"), "\xef\xbf\xbd");
    EXPECT_EQ(url::form_decode("%zz%"), "%zz%");
}
