// Locating a member's text in a reply and writing it into an answer unchanged.
#include <gtest/gtest.h>

#include "lib/raw_json.h"

namespace {

using lib::json::member_text;

// One table for both outcomes: a found member is compared in full, an error by its start, so the
// parser may add details such as a position after it.
TEST(RawJson, member_text_finds_the_exact_characters_or_names_the_fault) {
    struct Case {
        std::string text;
        std::string expected;  // the member's text, or the error's start
        bool ok;
    };
    // The member is copied as written, inner blanks included, while blanks around it are dropped.
    // The whole text is still checked: in {"items":01} the value ends after 0, and the 1 stands
    // where a comma or brace must follow.
    const Case cases[] = {
        {R"({"items":[1, 2]})", "[1, 2]", true},
        {" \r\n{ \"a\":{\"items\":0}, \"items\" :\t{\"z\":1,\"a\":2} , \"b\":[\"items\"] }\n", "{\"z\":1,\"a\":2}", true},
        {R"({"it\u0065ms":"x"})", "\"x\"", true},  // the name read as the service meant it
        {R"({"items":-0.5e+3})", "-0.5e+3", true},
        {R"({"items":"\ud83d\ude00"})", R"("\ud83d\ude00")", true},
        {R"({"a":1,"a":2,"items":null})", "null", true},  // other members may repeat
        {R"({"items":[],"items":[]})", "duplicate field `items`", false},
        {R"({"servers":[]})", "missing field `items`", false},
        {R"([{"items":1}])", "expected an object", false},
        {R"({"items":[1,]})", "expected a value", false},
        {R"({"items":01})", "expected ',' or '}'", false},
        {R"({"items":1} x)", "trailing characters", false},
        {"{\"items\":\"a\x01\"}", "control character", false},
        {"{\"items\":\"\xC3\x28\"}", "invalid UTF-8", false},
        {R"({"items":"\ud800"})", "lone surrogate", false},
        {R"({"items":tru})", "expected a value", false},
        {R"({"items":[1)", "expected ',' or ']'", false},
        {std::string(2000, '[') + std::string(2000, ']'), "expected an object", false},
        {"{\"items\":" + std::string(2000, '[') + std::string(2000, ']') + "}", "nesting too deep", false},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters because two rows hold thousands of brackets.
        SCOPED_TRACE(c.text.substr(0, 60));
        auto found = member_text(c.text, "items");
        ASSERT_EQ(found.ok(), c.ok) << (found.ok() ? std::string(found.value()) : found.error());
        if (c.ok) {
            EXPECT_EQ(found.value(), c.expected);
        } else {
            // rfind with position 0 matches at the very start or not at all, so this is a
            // starts-with test.
            EXPECT_EQ(found.error().rfind(c.expected, 0), 0u) << found.error();
        }
    }
}

TEST(RawJson, an_answer_carries_the_raw_text_in_its_place_and_the_rest_as_dump_writes_it) {
    nlohmann::ordered_json answer;
    // Parsing and dumping this would lose the line break and turn 2.50 into 2.5; the raw text must
    // come out byte for byte.
    answer["list"] = lib::json::raw_json("[ {\"b\":1,\n \"a\":2.50} ]");
    answer["etag"] = "\"v1\"";
    // Raw text also has to work deeper down, here as an array element inside an object.
    answer["nested"] = {{"z", nlohmann::ordered_json::array({1, lib::json::raw_json("{ }")})}, {"a", nullptr}};
    EXPECT_EQ(lib::json::write_answer(answer),
              "{\"list\":[ {\"b\":1,\n \"a\":2.50} ],\"etag\":\"\\\"v1\\\"\",\"nested\":{\"z\":[1,{ }],\"a\":null}}");
    nlohmann::ordered_json plain = {{"k", "caf\xC3\xA9"}, {"n", -3}, {"f", 0.5}, {"b", true}};
    // Without raw parts the writer must agree with nlohmann's dump, for UTF-8, negative numbers,
    // fractions and booleans alike.
    EXPECT_EQ(lib::json::write_answer(plain), plain.dump());
}

}  // namespace
