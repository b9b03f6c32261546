// How the client frames answers (length, chunks, close), which limits it enforces and which
// texts its failures carry, over plain TCP and over TLS, against the web server double.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "content/http_client.h"
#include "support/web_servers.h"

namespace {

using testkit::WebAnswer;
using testsupport::Transport;
using Ending = WebAnswer::Ending;

// Builds a complete 200 head. Each field must bring its own CRLF, because the one added here is
// the blank line that ends the head: "Content-Length: 3\r\n" becomes the status line, that field
// and an empty line.
std::string Head(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

// One answer of the server and the result expected from Fetch. The rows fill the members by
// position, so a new member belongs at the end, and a row that sets a late member has to spell out
// the ones before it.
struct FramingCase {
    const char* name;
    // Called inside the server's handler, so the answer is built anew for each request rather than
    // when the table is set up.
    std::function<WebAnswer()> answer;
    // Expected: an error text ("{a}" stands for the server's authority), or else status and body.
    std::string error;
    // Not compared when an error is expected. Such rows write 0 here just to reach the members
    // behind it.
    int status = 200;
    std::string body;
    // Over TLS an end without close_notify is a broken connection, while plain TCP sees an
    // ordinary close. So "abc" of 10 bytes gives "ended after 3 of 10 bytes" over TCP but "broke
    // in the middle of the answer" over TLS. In a row that succeeds on both, "=" and "" mean the
    // same, as the error itself is empty.
    std::string tls_error = "=";  // "=": as over plain TCP; "" for a success
    // The error text gives whole seconds, rounded down: 1500 ms is reported as "within 1 s".
    int io_timeout_ms = 20000;
    // The default is 8 MiB. The limit is inclusive: with 10, a body of 10 bytes is kept and one of
    // 11 is refused. For chunks the decoded total counts, so 10 + 3 bytes break a limit of 12.
    std::uint64_t max_body = 8388608;
    std::string method = "GET";
    Http::HeaderList headers = {};
    // An empty name means that no header is checked. The name must be in lower case, as that is
    // how Fetch stores the names it receives.
    std::pair<std::string, std::string> expect_header = {};
};

// Larger than the limit for a head, whereas a head with a value of 60000 bytes is still accepted.
// The rows do not pin down the exact limit between the two.
const std::string kHuge(100000, 'h');

// Chunked coding decides the framing when both headers are present, yet a malformed Content-Length
// still fails the exchange. 18446744073709551616 is 2^64, one more than 64 bits can hold. Without
// either header the body runs until the connection closes. Rows for 204, 304 and HEAD either
// announce a length that must be ignored or leave the connection open, so a client that waited for
// a body would fail them.
const FramingCase kCases[] = {
    // --- length-framed bodies
    {"a_content_length_body_is_read_whole", [] { return WebAnswer::Status(200, "hello"); }, "", 200, "hello"},
    {"bytes_beyond_the_content_length_are_dropped",
     [] { return WebAnswer::Raw(Head("Content-Length: 3\r\n") + "hello"); }, "", 200, "hel"},
    {"a_zero_content_length_gives_an_empty_body", [] { return WebAnswer::Raw(Head("Content-Length: 0\r\n") + "junk"); },
     "", 200, ""},
    {"a_body_cut_short_by_a_close_names_both_byte_counts",
     [] { return WebAnswer::Raw(Head("Content-Length: 10\r\n") + "abc"); },
     "the answer from {a} ended after 3 of 10 bytes"},
    {"a_body_cut_short_by_a_tcp_close_without_close_notify_is_a_broken_connection",
     [] { return WebAnswer::Raw(Head("Content-Length: 10\r\n") + "abc", Ending::CloseWithoutNotify); },
     "the answer from {a} ended after 3 of 10 bytes", 0, "", "the connection to {a} broke in the middle of the answer"},
    {"a_body_cut_short_by_a_reset_is_a_broken_connection",
     [] { return WebAnswer::Raw(Head("Content-Length: 10\r\n") + "abc").Pause(300).Then(Ending::Reset); },
     "the connection to {a} broke in the middle of the answer"},
    {"a_content_length_with_a_sign_is_malformed",
     [] { return WebAnswer::Raw(Head("Content-Length: -5\r\n") + "abc"); }, "{a} sent a malformed Content-Length"},
    {"a_content_length_with_a_plus_sign_is_malformed",
     [] { return WebAnswer::Raw(Head("Content-Length: +3\r\n") + "abc"); }, "{a} sent a malformed Content-Length"},
    {"a_content_length_with_trailing_letters_is_malformed",
     [] { return WebAnswer::Raw(Head("Content-Length: 3x\r\n") + "abc"); }, "{a} sent a malformed Content-Length"},
    {"a_content_length_beyond_64_bits_is_malformed",
     [] { return WebAnswer::Raw(Head("Content-Length: 18446744073709551616\r\n") + "abc"); },
     "{a} sent a malformed Content-Length"},
    {"a_malformed_content_length_fails_a_chunked_answer_too",
     [] { return WebAnswer::Raw(Head("Content-Length: x\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n"); },
     "{a} sent a malformed Content-Length"},
    {"a_slow_trickle_of_bytes_keeps_the_exchange_alive",
     [] { return WebAnswer().Trickle(Head("Content-Length: 40\r\n") + std::string(40, 't'), 7, 15); }, "", 200,
     std::string(40, 't'), "", 1500},

    // --- chunked bodies
    {"chunks_of_any_size_with_extensions_and_trailers_decode_to_the_data",
     [] {
         // The data joins up to 5 + 20000 bytes. Neither "last=1" nor the trailer may turn up in
         // the body.
         return WebAnswer::Chunked(200, {"h", "ello", std::string(20000, 'w')}, "last=1", {{"X-Trailer", "t"}});
     },
     "", 200, "hello" + std::string(20000, 'w')},
    {"a_chunk_extension_after_a_size_is_ignored",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "5;name=\"v\"\r\nhello\r\n0\r\n\r\n"); }, "",
     200, "hello"},
    {"a_chunked_body_split_at_every_byte_decodes",
     [] {
         // The size "A" is hexadecimal for 10, so the two chunks give 3 + 10 = 13 bytes. The
         // trailer line has to be read and dropped before the blank line counts as the end.
         return WebAnswer().Trickle(Head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
                                    1, 1);
     },
     "", 200, "abc0123456789"},
    {"chunks_win_over_a_content_length",
     [] { return WebAnswer::Raw(Head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "4\r\nabcd\r\n0\r\n\r\n"); },
     "", 200, "abcd"},
    {"chunked_is_found_anywhere_in_the_transfer_coding_in_any_case",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: gzip, ChUnKeD\r\n") + "2\r\nok\r\n0\r\n\r\n"); }, "", 200, "ok"},
    {"bare_lf_and_repeated_cr_after_chunk_data_are_accepted",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "2\r\nok\n2\r\nay\r\r\r\n0\r\n\r\n"); }, "", 200,
     "okay"},
    {"bytes_after_the_last_chunk_are_ignored",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "2\r\nok\r\n0\r\n\r\nGARBAGE"); }, "", 200, "ok"},
    {"a_close_in_the_middle_of_a_chunk_is_reported",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "a\r\nabc"); },
     "the answer from {a} ended in the middle of a chunk"},
    {"a_close_before_the_last_chunk_is_reported",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "2\r\nok\r\n"); },
     "the answer from {a} ended in the middle of a chunk"},
    {"a_non_hexadecimal_chunk_size_is_refused",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n"); },
     "malformed chunked body (bad chunk size)"},
    {"a_chunk_size_of_16_digits_is_refused",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "0000000000000001\r\nabc\r\n0\r\n\r\n"); },
     "malformed chunked body (bad chunk size)"},
    {"a_chunk_without_its_crlf_is_refused",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "2\r\nokX\r\n0\r\n\r\n"); },
     "malformed chunked body (missing CRLF after a chunk)"},
    {"a_chunk_size_line_over_4096_characters_is_refused",
     [] { return WebAnswer::Raw(Head("Transfer-Encoding: chunked\r\n") + "1;" + std::string(5000, 'e') + "\r\n"); },
     "malformed chunked body (line too long)"},
    {"a_chunked_body_above_max_body_is_refused", [] { return WebAnswer::Chunked(200, {"0123456789", "abc"}); },
     "the answer from {a} is larger than 12 bytes", 0, "", "=", 20000, 12},

    // --- bodies that end with the connection
    {"a_close_delimited_body_ends_with_a_close_notify", [] { return WebAnswer::CloseDelimited(200, "to the end"); }, "",
     200, "to the end"},
    {"a_close_delimited_body_without_close_notify_is_refused_over_tls",
     [] { return WebAnswer::CloseDelimited(200, "to the end", Ending::CloseWithoutNotify); }, "", 200, "to the end",
     "the connection to {a} broke in the middle of the answer"},
    {"a_close_delimited_body_cut_by_a_reset_is_refused",
     [] { return WebAnswer::CloseDelimited(200, "partial").Pause(300).Then(Ending::Reset); },
     "the connection to {a} broke in the middle of the answer"},

    // --- heads
    {"interim_answers_are_passed_over",
     [] {
         // Two interim heads, one of them with a field of its own, come before the real one.
         // Skipping them must not extend to 101, which a later row expects as the final status.
         return WebAnswer::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                               Head("Content-Length: 5\r\n") + "final");
     },
     "", 200, "final"},
    {"an_endless_stream_of_interim_answers_counts_against_the_head_limit",
     [] {
         std::string text;
         // Each interim answer takes 25 bytes, so 5000 of them make 125000. None is large by
         // itself; the limit is reached only if the client adds them up across answers.
         for (int i = 0; i < 5000; ++i) text += "HTTP/1.1 100 Continue\r\n\r\n";
         // The connection stays open and silent afterwards, so the expected error has to come from
         // the size limit. A client without that limit would report a time-out instead.
         return WebAnswer::Raw(text).Then(Ending::Stall);
     },
     "the answer from {a} has oversized headers"},
    {"a_head_of_60000_bytes_is_read", [] { return WebAnswer::Raw(Head("X-Big: " + std::string(60000, 'b') + "\r\n")); },
     "", 200, ""},
    {"a_head_without_an_end_beyond_the_limit_is_refused",
     [] { return WebAnswer::Raw(Head("X-Big: " + kHuge + "\r\n")).Then(Ending::Stall); },
     "the answer from {a} has oversized headers"},
    {"a_head_ended_by_lf_lf_is_never_recognised", [] { return WebAnswer::Raw("HTTP/1.1 200 OK\nContent-Length: 0\n\n"); },
     "{a} closed the connection without answering"},
    {"a_close_before_any_answer_is_reported", [] { return WebAnswer::Raw(""); },
     "{a} closed the connection without answering"},
    {"a_tcp_close_before_any_answer_without_close_notify_is_a_broken_connection",
     [] { return WebAnswer::Raw("", Ending::CloseWithoutNotify); }, "{a} closed the connection without answering", 0, "",
     "the connection to {a} broke before it answered"},
    {"a_reset_before_any_answer_is_a_broken_connection", [] { return WebAnswer::Raw("", Ending::Reset); },
     "the connection to {a} broke before it answered"},
    {"an_answer_that_is_not_http_is_refused", [] { return WebAnswer::Raw("ICY 200 OK\r\n\r\n"); },
     "{a} did not answer with HTTP"},
    {"a_status_line_without_a_space_is_not_http", [] { return WebAnswer::Raw("HTTP/1.1\r\n\r\n"); },
     "{a} did not answer with HTTP"},
    {"a_status_line_without_a_number_is_malformed", [] { return WebAnswer::Raw("HTTP/1.1 abc OK\r\n\r\n"); },
     "{a} sent a malformed status line"},
    {"header_names_are_lower_cased_and_values_trimmed",
     [] { return WebAnswer::Raw(Head("Content-Length: 2\r\n  X-Odd-Name :  \t v a l \t\r\nno colon here\r\n") + "ok"); },
     "", 200, "ok", "", 20000, 8388608, "GET", {}, {"x-odd-name", "v a l"}},

    // --- time-outs
    {"silence_before_the_answer_times_out_in_whole_seconds", [] { return WebAnswer().Then(Ending::Stall); },
     "no answer from {a} within 1 s", 0, "", "=", 1500},
    {"silence_in_the_middle_of_the_body_times_out",
     [] { return WebAnswer::Raw(Head("Content-Length: 10\r\n") + "abc", Ending::Stall); },
     "no answer from {a} within 1 s", 0, "", "=", 1500},

    // --- statuses without a body and the body cap
    {"a_204_reads_no_body", [] { return WebAnswer::Raw("HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nbody"); }, "",
     204, ""},
    {"a_304_reads_no_body", [] { return WebAnswer::Raw("HTTP/1.1 304 Not Modified\r\n\r\n", Ending::Stall); }, "", 304,
     ""},
    {"an_answer_to_head_reads_no_body", [] { return WebAnswer::Raw(Head("Content-Length: 99\r\n"), Ending::Stall); }, "",
     200, "", "", 20000, 8388608, "HEAD"},
    {"a_101_ends_the_exchange_without_a_body", [] { return WebAnswer::Raw("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
     "", 101, ""},
    {"a_404_is_an_answer_like_any_other", [] { return WebAnswer::Status(404, "missing"); }, "", 404, "missing"},
    {"a_body_of_exactly_max_body_is_kept", [] { return WebAnswer::Status(200, "0123456789"); }, "", 200, "0123456789",
     "", 20000, 10},
    {"a_body_above_max_body_is_refused", [] { return WebAnswer::Status(200, "0123456789x"); },
     "the answer from {a} is larger than 10 bytes", 0, "", "=", 20000, 10},
    {"a_max_body_of_zero_refuses_any_body", [] { return WebAnswer::CloseDelimited(200, "x"); },
     "the answer from {a} is larger than 0 bytes", 0, "", "=", 20000, 0},
    {"a_max_body_of_zero_accepts_an_empty_body", [] { return WebAnswer::Status(200, ""); }, "", 200, "", "", 20000, 0},
};

std::string Expand(std::string text, const std::string& authority) {
    // The search restarts at the beginning after each replacement, so the authority must not
    // contain "{a}" itself or the loop would not end.
    for (auto at = text.find("{a}"); at != std::string::npos; at = text.find("{a}"))
        text.replace(at, 3, authority);
    return text;
}

// The parameter is a transport and an index into kCases, which makes each row one test per
// transport.
class Framing : public ::testing::TestWithParam<std::tuple<Transport, std::size_t>> {};

// Starts a server that gives the row's answer, fetches from it once and compares either the error
// or the whole result.
TEST_P(Framing, gives_the_specified_result) {
    const auto [transport, index] = GetParam();
    // A reference into the static table, so the handler below can use the row for as long as the
    // server runs.
    const FramingCase& c = kCases[index];
    auto server = testsupport::StartWebServer(transport, [&](const testkit::WebRequest&) { return c.answer(); });

    Http::Request request;
    request.url = server->Url("/case");
    request.method = c.method;
    request.io_timeout_ms = c.io_timeout_ms;
    request.max_body = c.max_body;
    request.headers = c.headers;
    Http::Response response;
    response.status = -7;  // must stay untouched on failure
    std::string error;
    const bool ok = Http::Fetch(request, response, error);

    // Must match the host and port in the request URL, because the client names the server in its
    // errors by that authority.
    const std::string authority = "127.0.0.1:" + std::to_string(server->port());
    // The TLS text applies only over TLS and only if it is not "="; otherwise the common text is
    // used. An empty TLS text is a valid choice and means success over TLS, even if the row fails
    // over plain TCP.
    const std::string expected_error =
        Expand(transport == Transport::Tls && c.tls_error != "=" ? c.tls_error : c.error, authority);
    // The expected text alone decides which kind of result is checked, so a row that should fail
    // cannot go without an error text.
    if (!expected_error.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, expected_error);
        EXPECT_EQ(response.status, -7);
        return;
    }
    // Stops here on failure, since the comparisons below would otherwise run against a response
    // that was not filled in.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // No redirect occurs in this table, so the final URL is the requested one.
    EXPECT_EQ(response.url, request.url);
    if (!c.expect_header.first.empty()) {
        EXPECT_EQ(response.Header(c.expect_header.first), c.expect_header.second);
    }
}

// The range runs from 0 up to, but not including, the number of rows. That number comes from the
// size of the array, so a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Combine(::testing::Values(Transport::Plain, Transport::Tls),
                       ::testing::Range<std::size_t>(0, sizeof kCases / sizeof kCases[0])),
    [](const auto& param_info) {
        // The row's name becomes part of the test name, so it must be unique and use only letters,
        // digits and underscores. One result is "a_204_reads_no_body_over_https".
        return std::string(kCases[std::get<1>(param_info.param)].name) + "_over_" +
               testsupport::TransportName(std::get<0>(param_info.param));
    });

}  // namespace
