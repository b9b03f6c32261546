// The built-in configuration as the desktop layer asks it: which service calls a page may make,
// and which pages are the application's own.
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "lib/app_context.h"
#include "support/command_output.h"

namespace {

// The first seven rows are granted and the others refused. Some refused rows change a single thing
// in a granted one: the window's label or its case, the page's origin, the case of the command, or
// a blank after it. The match is therefore exact in all three inputs, with no trimming and no
// folding of case.
TEST(Permissions, grant_the_main_windows_own_pages_the_listed_service_commands_only) {
    const struct {
        std::string window;
        bool own_origin;
        std::string command;
        bool granted;
    } rows[] = {
        {"main", true, "plugin:window|hide", true},
        {"main", true, "plugin:window|is_visible", true},
        {"main", true, "plugin:deep-link|get_current", true},
        {"main", true, "plugin:event|listen", true},
        {"main", true, "plugin:event|unlisten", true},
        {"main", true, "plugin:window|unminimize", true},
        {"main", true, "plugin:dialog|open", true},
        {"main", true, "plugin:window|set_title", false},
        {"main", true, "plugin:window|set_decorations", false},
        {"main", true, "plugin:dialog|save", false},
        {"main", true, "plugin:window|Hide", false},
        {"main", true, "plugin:window|hide ", false},
        {"main", true, "set_cache_dir", false},  // the application's commands are not the table's
        {"main", false, "plugin:window|hide", false},
        {"main", false, "plugin:window|is_visible", false},
        {"other", true, "plugin:window|hide", false},
        {"Main", true, "plugin:window|hide", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(config::is_permitted(row.window, row.own_origin, row.command), row.granted)
            << row.window << " " << row.own_origin << " " << row.command;
}

TEST(Permissions, every_grant_is_a_service_command_listed_once) {
    // An empty table would pass the loop below without checking anything.
    ASSERT_GT(config::permitted_command_count(), 0u);
    for (std::size_t i = 0; i < config::permitted_command_count(); ++i) {
        const auto name = config::permitted_command(i);
        // Searching backwards from position 0 can match only at the start, so the result is 0 for
        // a name with the prefix and npos for one without.
        EXPECT_EQ(name.rfind("plugin:", 0), 0u) << name;
        EXPECT_NE(name.find('|'), std::string_view::npos) << name;
        if (i > 0) {
            // Strictly ascending names rule out duplicates as well as disorder, so comparing
            // neighbours is enough. A new grant has to go in at its sorted place.
            EXPECT_LT(config::permitted_command(i - 1), name);
        }
        EXPECT_TRUE(config::is_permitted("main", true, name)) << name;
    }
}

// The host has to end at the end of the text or at a slash, question mark or hash.
// "localhost.example" and "localhost:8080" start with the same characters and are refused, so a
// bare prefix comparison would not do.
TEST(Origin, only_the_applications_own_pages_are_its_own) {
    const struct {
        std::string url;
        bool own;
    } rows[] = {
        {"korvat-app://localhost", true},
        {"korvat-app://localhost/", true},
        {"korvat-app://localhost/index.html", true},
        {"korvat-app://localhost?x=1", true},
        {"korvat-app://localhost#top", true},
        {"korvat-app://localhost.example/", false},
        {"korvat-app://localhost:8080/", false},
        {"korvat-app://127.0.0.1/", false},
        {"KORVAT-APP://localhost/", false},
        {"http://localhost/", false},
        {"https://korvat-app.localhost/", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(config::is_own_page(row.url), row.own) << row.url;
    EXPECT_TRUE(config::is_own_origin("korvat-app://localhost"));
    // An origin is compared whole: the trailing slash that is fine in a page's address makes it no
    // origin.
    EXPECT_FALSE(config::is_own_origin("korvat-app://localhost/"));
    EXPECT_FALSE(config::is_own_origin("null"));
}

// The policy is sent as it stands: 309 characters, no host outside the computer.
TEST(ContentSecurityPolicy, is_the_309_characters_that_name_no_outside_host) {
    const std::string policy(config::kContentSecurityPolicy);
    // The quoting keeps the shell from acting on the policy's own quotes and semicolons. printf
    // adds no line end, so the one in the expected text comes from wc.
    EXPECT_EQ(korvat_test::CommandOutput("printf %s " + korvat_test::ShellQuote(policy) + " | wc -m"), "309\n");
    // The run of four blanks is part of the expected text, so tidying the policy's spacing fails
    // here as well as in the count.
    EXPECT_NE(policy.find("http://127.0.0.1:*    ws://127.0.0.1:5174;"), std::string::npos);
    EXPECT_EQ(policy.rfind("default-src 'self'; ", 0), 0u);
    EXPECT_EQ(policy.substr(policy.size() - 22), "frame-ancestors 'none'");
}

}  // namespace

namespace {

// The configuration's version is the one the build carries (user agent, update checks).
TEST(Identity, the_configured_version_is_the_builds) {
    EXPECT_EQ(config::kVersion, std::string_view(lib::build_version()));
    // The version is held as a text and as three numbers, and both have to change together: 1, 2
    // and 3 match "1.2.3" but not a text with a suffix.
    EXPECT_EQ(std::to_string(config::kPackage.major) + "." + std::to_string(config::kPackage.minor) + "." +
                  std::to_string(config::kPackage.patch),
              std::string(config::kVersion));
}

}  // namespace
