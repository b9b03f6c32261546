/*
 * Pins the edge cases of splitting a host and port and of converting between UTF-8 and UTF-16.
 * Each test walks a table of inputs and expected results, so a new case is usually one more row.
 */
#include <gtest/gtest.h>

#include "base/text.h"

// An IPv6 host needs brackets, which are stripped from the result, and the port must lie in 1 to
// 65535. The number itself is read leniently: "name: 80" and "name:80abc" both give 80.
TEST(ParseHostPort, splits_addresses_as_the_table_says) {
    struct Case {
        const char* input;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"name:30814", true, "name", 30814}, {"[::1]:4444", true, "::1", 4444}, {"::1:4444", false, "", 0},
        {"[::1]", false, "", 0}, {"[::1]x4444", false, "", 0}, {"name:0", false, "", 0},
        {"name:65536", false, "", 0}, {"name:-1", false, "", 0}, {"name:65535", true, "name", 65535},
        {"name: 80", true, "name", 80}, {"name:80abc", true, "name", 80}, {":80", false, "", 0},
        {"name:", false, "", 0}, {"", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        std::uint16_t port = 0;
        EXPECT_EQ(ParseHostPort(c.input, host, port), c.ok) << c.input;
        // After a refusal the contents of host and port are left open.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.input;
            EXPECT_EQ(port, c.port) << c.input;
        }
    }
}

// The number of replacements depends on the bytes: E2 82 before "A" is one unfinished but valid
// prefix and gives one U+FFFD, while ED A0 80 already fails at its second byte and gives three.
TEST(TextConversion, utf8_to_utf16_is_lenient_and_utf16_to_utf8_is_strict) {
    const char16_t R = 0xFFFD;
    struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"A", u"A"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\x80", std::u16string(1, R)},                       // a stray continuation byte
        {"a\xC3", u"a" + std::u16string(1, R)},               // cut short at the end
        {"\xE2\x82" "A", std::u16string(1, R) + u"A"},        // cut short before a letter: one replacement
        {"\xC0\xAF", std::u16string(2, R)},                   // overlong
        {"\xED\xA0\x80", std::u16string(3, R)},               // an encoded surrogate
        {"\xF4\x90\x80\x80", std::u16string(4, R)},           // above U+10FFFF
        {"\xFF", std::u16string(1, R)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.utf16) << c.utf8;
        // What the lenient way gives back converts strictly, and matches the sanitised text.
        EXPECT_EQ(WideToUtf8(Utf8ToWide(c.utf8)), SanitizeUtf8(c.utf8)) << c.utf8;
    }
    EXPECT_EQ(WideToUtf8(u"\U0001F600x"), "\xF0\x9F\x98\x80x");
    std::u16string lone_high = u"a";
    lone_high += static_cast<char16_t>(0xD83D);
    EXPECT_THROW(WideToUtf8(lone_high), std::system_error);
    std::u16string lone_low(1, static_cast<char16_t>(0xDE00));
    EXPECT_THROW(WideToUtf8(lone_low), std::system_error);
    EXPECT_EQ(WideToUtf8Lenient(lone_low), "\xEF\xBF\xBD");
}
