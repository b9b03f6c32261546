// Parsing of absolute http and https URLs and the resolution of redirect targets.
#include <gtest/gtest.h>

#include "content/http_url.h"

namespace {

// A rejected row gives only its text and false. The loop moves on right after the result check, so
// the defaults below are not compared for such a row.
struct ParseCase {
    const char* text;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    int port = 0;
    const char* target = "";
    // Expected result of Authority(). The port is left out when it is the scheme's own default, so
    // https on 443 gives "example.com" while http on 443 keeps "example.com:443". An IPv6 host is
    // stored without brackets and gets them back here.
    const char* authority = "";
};

const ParseCase kParseCases[] = {
    {"http://example.com", true, "http", "example.com", 80, "/", "example.com"},
    {"HTTPS://Example.COM/a/b?c=d#frag", true, "https", "Example.COM", 443, "/a/b?c=d", "Example.COM"},
    {"https://example.com:443/x", true, "https", "example.com", 443, "/x", "example.com"},
    {"http://example.com:443/x", true, "http", "example.com", 443, "/x", "example.com:443"},
    {"https://example.com:8443", true, "https", "example.com", 8443, "/", "example.com:8443"},
    {"http://example.com:/x", true, "http", "example.com", 80, "/x", "example.com"},
    {"http://user:pw@host@example.com/x", true, "http", "example.com", 80, "/x", "example.com"},
    {"https://[::1]:8443/p", true, "https", "::1", 8443, "/p", "[::1]:8443"},
    {"https://[::1]/p", true, "https", "::1", 443, "/p", "[::1]"},
    {"http://example.com?q=1", true, "http", "example.com", 80, "/?q=1", "example.com"},
    {"http://example.com#only-fragment", true, "http", "example.com", 80, "/", "example.com"},
    {"http://127.0.0.1:65535/", true, "http", "127.0.0.1", 65535, "/", "127.0.0.1:65535"},
    {"http://h:1/", true, "http", "h", 1, "/", "h:1"},
    {"http://example.com:0/", false},
    {"http://example.com:65536/", false},
    {"http://example.com:000080/", false},
    {"http://example.com:8a/", false},
    {"http://example.com:-1/", false},
    {"example.com/x", false},
    {"h:", false},
    {"ftp://example.com/", false},
    {"ws://example.com/", false},
    {"http:///x", false},
    {"http://user@/x", false},
    {"http://[::1/x", false},
    {"http://[::1]x/", false},
    {"http://:80/", false},
    // No byte up to 0x20 and no DEL: a URL from a server cannot add text to the request line or
    // a line to the head.
    {"http://example.com/a b", false},
    {"http://example.com/a\r\nX-Injected: 1", false},
    {"http://exa\nmple.com/", false},
    {"http://example.com/\t", false},
    {"http://example.com/\x7f", false},
    {"http://example.com/%20ok", true, "http", "example.com", 80, "/%20ok", "example.com"},
};

TEST(HttpUrl, parses_the_table_of_urls) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        Http::Url url;
        // The marker shows that a failed parse leaves the caller's host alone; a successful one
        // has to overwrite it.
        url.host = "untouched";
        ASSERT_EQ(Http::ParseUrl(c.text, url), c.ok);
        if (!c.ok) {
            EXPECT_EQ(url.host, "untouched");
            continue;
        }
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.Authority(), c.authority);
        EXPECT_EQ(url.Origin(), std::string(c.scheme) + "://" + c.authority);
    }
}

// The current URL has to parse, but the result is compared as text only. That is why an ftp
// location can be an expected result although ParseUrl refuses the scheme.
struct ResolveCase {
    const char* current;
    const char* location;
    const char* result;
};

// A relative location replaces what follows the last slash of the path, and the query is cut off
// before that slash is looked for: "/dir/page?x=/y/z" with "next" gives "/dir/next". Dot segments
// are kept as they are, and a bare query replaces the page name too.
const ResolveCase kResolveCases[] = {
    {"http://a.example/dir/page?x=1", "https://b.example/new", "https://b.example/new"},
    {"https://a.example/dir/page", "//b.example:8443/p", "https://b.example:8443/p"},
    {"http://a.example:8080/dir/page", "/root?q", "http://a.example:8080/root?q"},
    {"http://a.example/dir/page?x=/y/z", "next", "http://a.example/dir/next"},
    {"http://a.example/dir/page", "../up", "http://a.example/dir/../up"},
    {"http://a.example/dir/page", "?only=query", "http://a.example/dir/?only=query"},
    {"http://a.example/", "x", "http://a.example/x"},
    // A scheme counts only at the start: these are relative, whatever their query holds.
    {"http://a.example/dir/page", "next?back=https://evil.example/", "http://a.example/dir/next?back=https://evil.example/"},
    {"http://a.example/dir/page", "/go?to=http://evil.example", "http://a.example/go?to=http://evil.example"},
    {"http://a.example/dir/page", "ftp://b.example/f", "ftp://b.example/f"},
    {"http://a.example/dir/page", "HTTP://B.example/", "HTTP://B.example/"},
    {"https://[::1]:8443/a/b", "/c", "https://[::1]:8443/c"},
};

TEST(HttpUrl, resolves_the_table_of_locations) {
    for (const auto& c : kResolveCases) {
        SCOPED_TRACE(std::string(c.current) + " + " + c.location);
        Http::Url current;
        // A current URL that does not parse ends the test here, since resolving against an
        // unfilled Url would prove nothing.
        ASSERT_TRUE(Http::ParseUrl(c.current, current));
        EXPECT_EQ(Http::ResolveLocation(current, c.location), c.result);
    }
}

}  // namespace
