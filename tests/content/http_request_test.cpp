// What the client sends, and how streamed bodies reach the callbacks, over http and https.
#include <gtest/gtest.h>

#include <vector>

#include "content/http_client.h"
#include "base/launcher.h"
#include "support/web_servers.h"

namespace {

using testkit::WebAnswer;
using testkit::WebRequest;
using testsupport::Transport;

class Requests : public ::testing::TestWithParam<Transport> {
protected:
    std::unique_ptr<testkit::WebServer> Serve(testkit::WebHandler handler) {
        return testsupport::StartWebServer(GetParam(), std::move(handler));
    }
};

TEST_P(Requests, the_head_is_the_fixed_lines_then_the_callers_headers_in_order) {
    auto server = Serve([](const WebRequest&) { return WebAnswer::Status(200); });
    Http::Request request;
    // The fragment belongs to the client and is not sent: the request line below ends at "q=1".
    request.url = server->Url("/p?q=1#fragment");
    // The caller's headers are appended as they are, with their letter case, and replace none of
    // the fixed lines. The second Host therefore appears besides the first.
    request.headers = {{"X-B", "2"}, {"x-a", "1"}, {"Host", "duplicate, as the caller asked"}};
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
    ASSERT_EQ(server->RequestCount(), 1u);
    // The head is compared as one text, so any change in the fixed lines, their order or their
    // spelling shows up here. The recorded head stops before the last line's CRLF.
    EXPECT_EQ(server->Requests()[0].head,
              "GET /p?q=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"
              "User-Agent: Korvat-Launcher/" + LauncherVersion() + " (core)\r\n"
              "Accept: application/json, */*\r\n"
              "Accept-Encoding: identity\r\n"
              "Connection: close\r\n"
              "X-B: 2\r\n"
              "x-a: 1\r\n"
              "Host: duplicate, as the caller asked");
}

// The header is sent if there is a body, whatever the method, or if the method is exactly POST or
// PUT. Lower-case "post" without a body gets none, because method names are compared with their
// letter case.
TEST_P(Requests, a_content_length_is_sent_for_a_body_and_for_an_empty_post_or_put) {
    struct Row {
        const char* method;
        const char* body;
        const char* length;  // "" when none is sent
    };
    const Row rows[] = {{"GET", "", ""}, {"DELETE", "", ""}, {"POST", "", "0"}, {"PUT", "", "0"},
                        {"POST", "{\"a\":1}", "7"}, {"GET", "xy", "2"}, {"post", "", ""}};
    auto server = Serve([](const WebRequest&) { return WebAnswer::Status(200); });
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " '" + row.body + "'");
        // All rows share one server, so the count before the fetch is the index of the request it
        // is about to make.
        const std::size_t before = server->RequestCount();
        Http::Request request;
        request.method = row.method;
        request.url = server->Url("/m");
        request.body = row.body;
        Http::Response response;
        std::string error;
        ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
        const WebRequest seen = server->Requests().at(before);
        EXPECT_EQ(seen.method, row.method);
        EXPECT_EQ(seen.Header("Content-Length"), row.length);
        // Header gives an empty string for a missing header too, so its absence needs a check of
        // its own.
        EXPECT_EQ(seen.HasHeader("Content-Length"), *row.length != '\0');
        EXPECT_EQ(seen.body, row.body);
    }
}

// Collects what the streaming callbacks receive, for comparison after the fetch.
struct Recorder {
    std::string data;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    int responses = 0;
    int status_seen = 0;
    std::string length_seen;

    // The callbacks hold a pointer to this recorder, so it must stay in place, neither moved nor
    // destroyed, until the fetch is over.
    void Arm(Http::Request& request) {
        request.on_response = [this](int status, const Http::Response& response) {
            ++responses;
            status_seen = status;
            length_seen = response.Header("content-length");
            // Checks the order of calls: if data had come before the head, this would return false
            // and stop the download with an error.
            return data.empty();
        };
        request.on_data = [this](const char* bytes, std::uint64_t n) {
            data.append(bytes, n);
            return true;
        };
        // Returns nothing, so unlike the other two callbacks this one cannot stop the download.
        request.on_progress = [this](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); };
    }
};

TEST_P(Requests, a_2xx_body_streams_to_the_callbacks_past_max_body) {
    const std::uint64_t size = 300000;
    auto server = Serve([&](const WebRequest& r) { return testkit::ServePattern(r, size); });
    Http::Request request;
    request.url = server->Url("/big");
    // The limit protects the body held in memory. Streamed bytes go to on_data instead, so 300000
    // of them pass a limit of 10 and response.body stays empty.
    request.max_body = 10;  // no effect on a streamed body
    Recorder recorder;
    recorder.Arm(request);
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(recorder.responses, 1);
    EXPECT_EQ(recorder.status_seen, 200);
    EXPECT_EQ(recorder.length_seen, std::to_string(size));
    EXPECT_EQ(recorder.data, testkit::PatternBytes(0, size));
    ASSERT_FALSE(recorder.progress.empty());
    // The last report has to show the full size as both received and total, the total being the
    // announced Content-Length.
    EXPECT_EQ(recorder.progress.back(), std::make_pair(size, size));
    // The received count must grow strictly, so even a repeated final report would fail.
    for (std::size_t i = 1; i < recorder.progress.size(); ++i)
        EXPECT_LT(recorder.progress[i - 1].first, recorder.progress[i].first);
}

// Chunks announce no overall length, so the total is reported as 0 and a caller must not divide by
// it. The received count covers decoded data, 3 + 4 = 7 bytes, without the chunk framing.
TEST_P(Requests, a_chunked_streamed_body_reports_a_total_of_zero) {
    auto server = Serve([](const WebRequest&) { return WebAnswer::Chunked(200, {"abc", "defg"}); });
    Http::Request request;
    request.url = server->Url("/chunks");
    Recorder recorder;
    recorder.Arm(request);
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
    EXPECT_EQ(recorder.data, "abcdefg");
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_EQ(recorder.progress.back(), std::make_pair(std::uint64_t{7}, std::uint64_t{0}));
}

// A false from either callback makes Fetch fail with the same text. If on_response refuses,
// on_data is not called at all; if on_data refuses, it is not called again.
TEST_P(Requests, a_refusing_callback_stops_the_download) {
    auto server = Serve([](const WebRequest&) { return WebAnswer::Status(200, "payload"); });
    for (const bool refuse_head : {true, false}) {
        SCOPED_TRACE(refuse_head ? "on_response" : "on_data");
        Http::Request request;
        request.url = server->Url("/x");
        int data_calls = 0;
        request.on_response = [&](int, const Http::Response&) { return !refuse_head; };
        request.on_data = [&](const char*, std::uint64_t) {
            ++data_calls;
            return false;
        };
        Http::Response response;
        std::string error;
        EXPECT_FALSE(Http::Fetch(request, response, error));
        EXPECT_EQ(error, "the download was stopped");
        EXPECT_EQ(data_calls, refuse_head ? 0 : 1);
    }
}

// An error body lands in response.body even though callbacks are set, so it cannot end up in the
// data of a download. A 2xx without a body, such as 204 or the answer to HEAD, calls nothing
// either.
TEST_P(Requests, answers_that_are_not_2xx_or_have_no_body_never_reach_the_callbacks) {
    struct Row {
        const char* method;
        std::function<WebAnswer()> answer;
        int status;
        const char* body;
    };
    const Row rows[] = {
        {"GET", [] { return WebAnswer::Status(404, "not here"); }, 404, "not here"},
        {"GET", [] { return WebAnswer::Status(500, "broken"); }, 500, "broken"},
        {"GET", [] { return WebAnswer::Raw("HTTP/1.1 204 No Content\r\n\r\n"); }, 204, ""},
        {"GET", [] { return WebAnswer::Raw("HTTP/1.1 304 Not Modified\r\n\r\n"); }, 304, ""},
        {"HEAD", [] { return WebAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"); }, 200, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        auto server = Serve([&](const WebRequest&) { return row.answer(); });
        Http::Request request;
        request.method = row.method;
        request.url = server->Url("/x");
        int calls = 0;
        // The comma expression counts the call and then returns true, so an unexpected call shows
        // up in the count rather than as a stopped download.
        request.on_response = [&](int, const Http::Response&) { return ++calls, true; };
        request.on_data = [&](const char*, std::uint64_t) { return ++calls, true; };
        request.on_progress = [&](std::uint64_t, std::uint64_t) { ++calls; };
        Http::Response response;
        std::string error;
        ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
        EXPECT_EQ(calls, 0);
    }
}

// Fetch does not judge ranges: a 200 with the whole file, a 206 with a wrong Content-Range and a
// 416 all count as success. A caller that resumes a download has to compare the status and
// Content-Range with what it asked for.
TEST_P(Requests, range_answers_come_back_as_the_server_gave_them) {
    using testkit::RangeMode;
    struct Row {
        RangeMode mode;
        int status;
        const char* body;
        // Empty where the answer carries no such header, as Header returns that for a missing
        // name.
        const char* content_range;
    };
    const Row rows[] = {
        {RangeMode::Honour, 206, "3456789", "bytes 3-9/10"},
        {RangeMode::Ignore, 200, "0123456789", ""},
        {RangeMode::WrongContentRange, 206, "3456789", "bytes 4-9/10"},
        {RangeMode::Unsatisfiable, 416, "", "bytes */10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        auto server = Serve([&](const WebRequest& r) { return testkit::ServeBytes(r, "0123456789", row.mode); });
        Http::Request request;
        request.url = server->Url("/file");
        // Asks for everything from offset 3, which is 7 of the 10 bytes: "3456789".
        request.headers = {{"Range", "bytes=3-"}};
        Http::Response response;
        std::string error;
        ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
        EXPECT_EQ(response.Header("content-range"), row.content_range);
        EXPECT_EQ(server->Requests().at(0).Header("Range"), "bytes=3-");
    }
}

INSTANTIATE_TEST_SUITE_P(Over, Requests, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& param_info) { return testsupport::TransportName(param_info.param); });

}  // namespace
