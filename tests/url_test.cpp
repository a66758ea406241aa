// URL parsing and origins.
#include <gtest/gtest.h>

#include "base/url.h"

using namespace solvane;

// Checks Url::parse by tables: an accepted text is compared with the normalised text toString
// gives, a refused one with its exact error message, and a few parsed URLs with their origin. The
// rows are independent of each other, so a new parsing rule needs just a new row.
TEST(Url, ParsesAndNormalises) {
    // The 0x7f.1 row reads 0x7f as 127 and lets the last part, 1, fill the three remaining bytes:
    // 127.0.0.1.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://solvane.tavik.fr/home", "https://solvane.tavik.fr/home"},
        {"HTTPS://Solvane.Tavik.FR:443", "https://solvane.tavik.fr/"},
        {"http://127.0.0.1:8080/a/./b/../c?x=1#f", "http://127.0.0.1:8080/a/c?x=1#f"},
        {"http://localhost:1420", "http://localhost:1420/"},
        {"https://h/a b{c}", "https://h/a%20b%7Bc%7D"},
        {"https://h/p?q={target}", "https://h/p?q={target}"},
        {"http://[::1]:9000/", "http://[::1]:9000/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"appcontent://localhost/desktop-splash.html", "appcontent://localhost/desktop-splash.html"},
        {"data:text/html,hi", "data:text/html,hi"},
        {"https:\\\\h\\x\\y", "https://h/x/y"},
    };
    for (const auto& [in, out] : cases) {
        auto u = Url::parse(in);
        // ASSERT leaves the test here, before u-> could touch a failed result.
        ASSERT_TRUE(u.ok()) << in << ": " << u.error();
        EXPECT_EQ(u->toString(), out) << in;
    }
}

TEST(Url, Origins) {
    EXPECT_EQ(Url::parse("https://solvane.tavik.fr/home")->origin(), "https://solvane.tavik.fr");
    EXPECT_EQ(Url::parse("http://127.0.0.1:8080/x")->origin(), "http://127.0.0.1:8080");
    // Port 80 is the default of http and drops out; 8080 above stays.
    EXPECT_EQ(Url::parse("http://h:80/x")->origin(), "http://h");
    // Without a host the origin is the word null.
    EXPECT_EQ(Url::parse("data:text/html,x")->origin(), "null");
}

TEST(Url, Errors) {
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"not a url", "relative URL without a base"},
        {"/relative", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://h:99999/", "invalid port number"},
        {"https://h:8x/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://h\xc3\xa9.fr/", "invalid international domain name"},
    };
    for (const auto& [text, message] : bad) {
        auto r = Url::parse(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}
