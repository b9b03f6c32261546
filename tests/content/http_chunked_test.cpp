// The chunked decoder on its own: every split of the input gives the same result.
#include <gtest/gtest.h>

#include "content/http_client.h"

namespace {

// One row of the decoder table. Output that a failing row produced before its error is not
// compared, since a failure fills in nothing but the error text here.
struct ChunkCase {
    const char* name;
    std::string input;
    bool ok;
    std::string output_or_error;
};

// The digit limit counts leading zeros: sixteen digits fail even though the value is 3, while
// fifteen digits (60 bits) cannot overflow a 64-bit size. The line limit is 4096 without the line
// end, so "1;" plus 4094 characters fits and one more does not. Trailer lines fall under the same
// limit.
const ChunkCase kCases[] = {
    {"plain", "3\r\nabc\r\n0\r\n\r\n", true, "abc"},
    {"upper and lower hex", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", true, "01234567890123456789"},
    {"extensions and trailers", "3;x=1;y\r\nabc\r\n0;last\r\nT: 1\r\nU: 2\r\n\r\n", true, "abc"},
    {"blanks around the size", " 3 \t\r\nabc\r\n0\r\n\r\n", true, "abc"},
    {"bare lf everywhere", "3\nabc\n0\n\n", true, "abc"},
    {"many cr after data", "3\r\nabc\r\r\r\r\n0\r\n\r\n", true, "abc"},
    {"fifteen digits", "000000000000003\r\nabc\r\n0\r\n\r\n", true, "abc"},
    {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", false, "malformed chunked body (bad chunk size)"},
    {"empty size line", "\r\nabc\r\n0\r\n\r\n", false, "malformed chunked body (bad chunk size)"},
    {"only an extension", ";x\r\n", false, "malformed chunked body (bad chunk size)"},
    {"non hex", "3g\r\nabc\r\n0\r\n\r\n", false, "malformed chunked body (bad chunk size)"},
    {"sign", "+3\r\nabc\r\n0\r\n\r\n", false, "malformed chunked body (bad chunk size)"},
    {"missing crlf", "3\r\nabcd\r\n0\r\n\r\n", false, "malformed chunked body (missing CRLF after a chunk)"},
    {"line of 4096 characters", "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", true, "x"},
    {"line of 4097 characters", "1;" + std::string(4095, 'e') + "\r\n", false, "malformed chunked body (line too long)"},
    {"long trailer", "0\r\nT: " + std::string(5000, 't') + "\r\n\r\n", false, "malformed chunked body (line too long)"},
};

TEST(ChunkedDecoder, decodes_the_table_whatever_the_split) {
    for (const auto& c : kCases) {
        // Both ends are included, so one of the two calls gets no bytes at split 0 and at split
        // size. The 13 bytes of "plain" give 14 splits; split 1 parts the size from its CR, and
        // split 4 cuts the data after "a".
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
            Http::ChunkedDecoder decoder;
            std::string output, error;
            // A failure in the first part skips the second call, so the error text compared below
            // is the one from the call that failed.
            const bool ok = decoder.Feed(c.input.data(), split, output, error) &&
                            decoder.Feed(c.input.data() + split, c.input.size() - split, output, error);
            ASSERT_EQ(ok, c.ok);
            if (ok) {
                EXPECT_EQ(output, c.output_or_error);
                // Feed also returns true for input that is merely incomplete, so the state has to
                // show that the end was reached.
                EXPECT_EQ(decoder.state(), Http::ChunkedDecoder::Done);
            } else {
                EXPECT_EQ(error, c.output_or_error);
            }
        }
    }
}

TEST(ChunkedDecoder, stops_at_the_end_and_leaves_the_rest_unread) {
    Http::ChunkedDecoder decoder;
    std::string output, error;
    // Read as another chunk, "zz" would fail with a bad chunk size, so success here shows that
    // decoding ended at the blank line.
    const std::string input = "2\r\nok\r\n0\r\n\r\nzz\r\nnot a chunk";
    ASSERT_TRUE(decoder.Feed(input.data(), input.size(), output, error));
    EXPECT_EQ(output, "ok");
    // Feeding a finished decoder succeeds and appends nothing, so a caller may pass on surplus
    // bytes from the connection.
    EXPECT_TRUE(decoder.Feed("garbage", 7, output, error));
    EXPECT_EQ(output, "ok");
}

}  // namespace
