// The small helpers: trimming, credential headers and header look-up.
#include <gtest/gtest.h>

#include "content/http_client.h"

namespace {

TEST(HttpFields, trim_blanks_drops_leading_blanks_and_trailing_blanks_and_line_ends) {
    const std::pair<const char*, const char*> rows[] = {
        {"  value\t ", "value"}, {"\t v a l \r\n", "v a l"}, {" \r\n", ""}, {"", ""},
        {"\r value", "\r value"},  // a CR is only dropped at the end
        {"a\r\nb\r\n", "a\r\nb"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(Http::TrimBlanks(in), out) << in;
}

// The whole name has to match: "Cookies" stays although it begins with "Cookie".
TEST(HttpFields, credential_headers_go_in_any_letter_case_and_the_rest_keep_their_order) {
    Http::HeaderList headers = {{"X-1", "a"}, {"AUTHORIZATION", "b"}, {"Cookie", "c"},   {"X-2", "d"},
                                {"proxy-authorization", "e"}, {"Cookies", "f"},       {"X-3", "g"}};
    Http::DropCredentialHeaders(headers);
    const Http::HeaderList expected = {{"X-1", "a"}, {"X-2", "d"}, {"Cookies", "f"}, {"X-3", "g"}};
    EXPECT_EQ(headers, expected);
}

// Of the two "etag" entries the earlier one wins. A missing name gives an empty string, so a
// caller cannot tell it from a header with an empty value. Fetch stores received names in lower
// case, so look-ups in a fetched response need lower-case names.
TEST(HttpFields, header_finds_the_first_of_an_exact_name) {
    Http::Response response;
    response.headers = {{"etag", "one"}, {"ETag", "upper"}, {"etag", "two"}};
    EXPECT_EQ(response.Header("etag"), "one");
    EXPECT_EQ(response.Header("ETag"), "upper");  // names are compared byte for byte
    EXPECT_EQ(response.Header("missing"), "");
}

}  // namespace
