#include <gtest/gtest.h>

#include "runtime/text.h"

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
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.input;
            EXPECT_EQ(port, c.port) << c.input;
        }
    }
}
