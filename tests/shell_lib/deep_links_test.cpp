// The deep-link service: which texts are links of the scheme, the start-up links, and the
// hand-over of a later launch's command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/deep_links.h"
#include "lib/headless_app.h"

namespace {

// The scheme is compared without regard to case, something must follow its colon, and white space
// anywhere rules the text out. "korvatx" and "1korvat" show that the whole scheme has to match,
// not a part of it.
TEST(DeepLinks, only_urls_of_the_scheme_count_as_links) {
    struct Case {
        const char* text;
        bool link;
    } cases[] = {
        {"korvat://start?port=4100&nonce=ab", true},
        {"KORVAT://start", true},
        {"korvat:x", true},
        {"korvat:", false},
        {"korvatx://start", false},
        {"http://127.0.0.1:4100/", false},
        {"//start", false},
        {"korvat://start now", false},
        {"korvat://start\n", false},
        {"1korvat://x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::is_link_of_scheme(c.text, "korvat"), c.link) << c.text;
}

TEST(DeepLinks, a_later_launch_with_exactly_one_link_replaces_the_start_up_links_and_tells_the_page) {
    // The app's callback writes into this list by reference, so it is declared first and outlives
    // the app.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    lib::HeadlessApp app(std::filesystem::temp_directory_path(),
                         [&](const std::string& name, const nlohmann::ordered_json& payload) {
                             events.emplace_back(name, payload);
                         });
    // Start-up arguments may mix flags and several links, and all the links are kept. A later
    // launch is treated more strictly: its list begins with the program's path, and exactly one
    // argument may follow.
    lib::DeepLinks links("korvat", {"--flag", "korvat://first", "korvat://second"});
    EXPECT_EQ(links.current(), (std::vector<std::string>{"korvat://first", "korvat://second"}));

    // No argument, two arguments, another scheme: nothing changes.
    EXPECT_FALSE(links.handle_command_line(app, {"/usr/bin/korvat"}));
    EXPECT_FALSE(links.handle_command_line(app, {"/usr/bin/korvat", "korvat://a", "korvat://b"}));
    EXPECT_FALSE(links.handle_command_line(app, {"/usr/bin/korvat", "https://example.com/"}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(links.current()->size(), 2u);

    EXPECT_TRUE(links.handle_command_line(app, {"/usr/bin/korvat", "korvat://third"}));
    EXPECT_EQ(links.current(), (std::vector<std::string>{"korvat://third"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "deep-link://new-url");
    // The page receives an array even for a single link, the same shape as the list of current
    // links.
    EXPECT_EQ(events[0].second, nlohmann::ordered_json::array({"korvat://third"}));
}

// Without a link the result is an empty optional, not a list of length zero.
TEST(DeepLinks, no_start_up_link_is_none) {
    lib::DeepLinks links("korvat", {"--minimized"});
    EXPECT_FALSE(links.current().has_value());
}

}  // namespace
