/*
 * Checks the strict JSON reader in two stages: parse_strict turns text into a value or an error,
 * and RecordReader then takes typed fields out of that value. Tables of texts cover what is
 * accepted, what is refused and which part of the error must appear. Further tests cover the
 * nesting limit, which parse_bounded shares, and NUL bytes. Two tests make sure that errors never
 * repeat the text or a field's value, because replies can carry tokens.
 */
#include <gtest/gtest.h>

#include "lib/strict_json.h"

namespace {

// A text and whether parse_strict takes it. An empty error_part is found in every string, so such
// a refused row checks the refusal and nothing about the wording.
struct ParseCase {
    const char* text;
    bool ok;
    const char* error_part;  // part of the error text when refused
};

const ParseCase kParses[] = {
    {" {\"a\": 1}\n", true, ""},
    {"[1, 2]", true, ""},
    {"{\"a\": 1, \"a\": 2}", false, "duplicate field `a`"},
    {"{\"o\": {\"b\": 1, \"b\": 1}}", false, "duplicate field `b`"},
    {"[{\"a\": 1}, {\"a\": 2}]", true, ""},  // the same name in two objects is no duplicate
    {"{\"a\": {\"a\": 1}}", true, ""},
    {"{\"a\": 1} x", false, "line 1"},
    {"{\"a\": 1}{}", false, ""},
    {"", false, ""},
    {"{\"a\": 1 /* c */}", false, ""},
};

TEST(StrictReader, parse_refuses_duplicates_and_anything_after_the_value) {
    for (const auto& row : kParses) {
        SCOPED_TRACE(row.text);
        auto parsed = lib::json::parse_strict(row.text);
        EXPECT_EQ(parsed.ok(), row.ok);
        if (!row.ok) {
            EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << parsed.error();
        }
    }
}

// Each text here is valid JSON, so parse_strict must accept it; the fault, if there is one, has to
// come from reading the fields.
struct FieldCase {
    const char* text;
    const char* expect_error;  // "" when the record reads
};

// A record {ticket: text, count: u64, delta: i64, roles: optional list}.
const FieldCase kFields[] = {
    {R"({"ticket": "t", "count": 3, "delta": -4, "extra": true})", ""},
    {R"(["t", 3, -4])", ""},
    {R"(["t", 3, -4, ["r"]])", ""},
    {R"(["t", 3, -4, ["r"], 5])", "invalid length 5"},
    {R"({"count": 3, "delta": 1})", "missing field `ticket`"},
    {R"({"ticket": null, "count": 3, "delta": 1})", "missing field `ticket`"},
    {R"({"ticket": 7, "count": 3, "delta": 1})", "invalid type of field `ticket`"},
    {R"({"ticket": "t", "count": -3, "delta": 1})", "invalid type of field `count`"},
    {R"({"ticket": "t", "count": 3.0, "delta": 1})", "invalid type of field `count`"},
    {R"({"ticket": "t", "count": 18446744073709551615, "delta": 1})", ""},
    {R"({"ticket": "t", "count": 1, "delta": 9223372036854775808})", "invalid type of field `delta`"},
    {R"({"ticket": "t", "count": 1, "delta": 1, "roles": ["a", 1]})", "invalid type of field `roles`"},
    {R"("text")", "invalid type"},
};

// The rows mark the edges of the types: 18446744073709551615 is the largest u64 and reads,
// 9223372036854775808 is one past the largest i64 and does not, and 3.0 is no integer even though
// its value is whole.
TEST(StrictReader, fields_are_read_with_their_exact_types_and_ranges) {
    for (const auto& row : kFields) {
        SCOPED_TRACE(row.text);
        auto parsed = lib::json::parse_strict(row.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // The order of the names matters: a record written as an array is read by position, so
        // ["t", 3, -4] gives ticket, count and delta, and leaves the optional roles absent. A
        // fifth element is one too many.
        lib::json::RecordReader r(parsed.value(), {"ticket", "count", "delta", "roles"});
        // All four fields are read before ok() is asked, so the reader has to remember a fault and
        // bear further reads after it.
        std::string ticket = r.text("ticket");
        r.u64("count");
        r.i64("delta");
        auto roles = r.optional_text_list("roles");
        if (*row.expect_error == '\0') {
            EXPECT_TRUE(r.ok()) << *r.error();
            EXPECT_EQ(ticket, "t");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error()->find(row.expect_error), std::string::npos) << *r.error();
        }
    }
}

TEST(StrictReader, an_error_never_quotes_the_value_of_a_field) {
    auto parsed = lib::json::parse_strict(R"({"ticket": "kvrt_secret", "count": "kvrt_other"})");
    ASSERT_TRUE(parsed.ok());
    lib::json::RecordReader r(parsed.value());
    // The field holds text where a number is wanted. The error may name the field and the fault,
    // but neither of the two values.
    r.u64("count");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->find("kvrt_"), std::string::npos);
}

// Wraps inner in the given number of arrays: Nested(2) is [[1]].
std::string Nested(int levels, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

// Texts both parsers refuse, and what parse_strict names; parse_bounded answers a discarded value.
struct Refusal {
    std::string text;
    const char* error_part;
};

// Depth counts objects and arrays together. With the cap at 512, the first row has 513 arrays, and
// the second has an object, 512 arrays and an inner object, 514 levels. The NUL rows give their
// length explicitly, since a literal would otherwise end at the NUL: {"a": 1} takes bytes 0 to 7,
// so the NUL is byte 8.
TEST(StrictReader, nesting_past_the_cap_and_bytes_after_a_nul_are_refused_by_both_parsers) {
    const Refusal refused[] = {
        {Nested(lib::json::kMaxDepth + 1), "nesting deeper than 512 levels"},
        {"{\"a\": " + Nested(lib::json::kMaxDepth, "{}") + "}", "nesting deeper"},
        {Nested(100000), "nesting deeper"},
        {std::string("{\"a\": 1}\0junk", 13), "a NUL byte at byte 8"},
        {std::string("{\"a\": 1}\0", 9), "a NUL byte"},
        {std::string("\0", 1), "a NUL byte at byte 0"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.text.substr(0, 20));
        auto parsed = lib::json::parse_strict(row.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << parsed.error();
        EXPECT_TRUE(lib::json::parse_bounded(row.text).is_discarded());
    }
    // At the cap itself the value reads, and its members are handed out in place.
    const std::string at_cap = "{\"deep\": " + Nested(lib::json::kMaxDepth - 1) + "}";
    // One object and 511 arrays make exactly 512 levels, the deepest text that still reads.
    auto parsed = lib::json::parse_strict(at_cap);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_FALSE(lib::json::parse_bounded(at_cap).is_discarded());
    lib::json::RecordReader r(parsed.value());
    // Compares addresses, not contents: the reader hands out the member inside the parsed value
    // without a copy, so the parsed value has to outlive what is taken from it.
    EXPECT_EQ(r.optional_value("deep"), &parsed.value()["deep"]);
    EXPECT_EQ(&r.value("deep"), &parsed.value()["deep"]);
    EXPECT_EQ(r.optional_value("absent"), nullptr);
}

// nlohmann's own text of a lexer error quotes what it last read, which in a reply may be a token.
TEST(StrictReader, a_parse_error_never_quotes_the_text) {
    // Four ways to fail in or next to the token: a string that never ends, a control character, an
    // unknown escape and a bare word.
    const std::string texts[] = {
        R"({"refresh_token": "kvrt_secret)",
        R"({"refresh_token": "kvrt_secret)" + std::string("\x01", 1) + "\"}",
        R"({"refresh_token": "kvrt_secret\q"})",
        R"({"refresh_token": kvrt_secret})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto parsed = lib::json::parse_strict(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().find("kvrt"), std::string::npos) << parsed.error();
        // Hiding the text must not empty the message; it still has to say that parsing failed.
        EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
    }
    // A number too large for a double is named, not quoted.
    auto overflow = lib::json::parse_strict(R"({"n": 1e99999})");
    ASSERT_FALSE(overflow.ok());
    // The digits of the exponent stand for the quoted number: if they appear, the text was
    // repeated.
    EXPECT_EQ(overflow.error().find("99999"), std::string::npos) << overflow.error();
    EXPECT_NE(overflow.error().find("number overflow"), std::string::npos) << overflow.error();
}

}  // namespace
