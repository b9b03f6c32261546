// Redirects: which are followed, how the method and the credentials change, and the limits.
#include <gtest/gtest.h>

#include "content/http_client.h"
#include "support/web_servers.h"

namespace {

using testkit::WebAnswer;
using testkit::WebRequest;
using testsupport::Transport;

// Runs each redirect test over http and https. Both servers of a cross-origin test share the
// transport, so the scheme stays the same there.
class Redirects : public ::testing::TestWithParam<Transport> {
protected:
    std::unique_ptr<testkit::WebServer> Serve(testkit::WebHandler handler) {
        return testsupport::StartWebServer(GetParam(), std::move(handler));
    }
    // Tests of this fixture that call Fetch without a qualifier get this version. The request is
    // taken by value, so the shorter time-out does not reach the caller's object.
    static bool Fetch(Http::Request request, Http::Response& response, std::string& error) {
        request.io_timeout_ms = 5000;
        return Http::Fetch(request, response, error);
    }
};

// "/chain/N" redirects (relatively) to "/chain/N-1"; "/chain/0" answers.
WebAnswer Chain(const WebRequest& request) {
    // Takes the number behind the last slash: "/chain/5" gives 5. A target that does not end in a
    // number makes stoi throw.
    const int n = std::stoi(request.target.substr(request.target.rfind('/') + 1));
    if (n == 0) return WebAnswer::Status(200, "done");
    // The bare number replaces the last path segment, so "4" in an answer to "/chain/5" leads to
    // "/chain/4".
    return WebAnswer::Redirect(302, std::to_string(n - 1));
}

// GET and HEAD follow all five statuses, other methods just 303. A followed 303 turns into a GET,
// even for HEAD; the other statuses keep the method. A redirect that is not followed is a
// successful result, not an error.
TEST_P(Redirects, every_redirect_status_is_followed_for_get_and_head_and_only_303_for_post) {
    struct Row {
        int status;
        const char* method;
        bool followed;
        // Empty for rows that are not followed, where no second request exists to compare.
        const char* second_method;
    };
    const Row rows[] = {
        {301, "GET", true, "GET"},   {302, "GET", true, "GET"},   {303, "GET", true, "GET"},
        {307, "GET", true, "GET"},   {308, "GET", true, "GET"},   {301, "HEAD", true, "HEAD"},
        {302, "HEAD", true, "HEAD"}, {303, "HEAD", true, "GET"},  {307, "HEAD", true, "HEAD"},
        {308, "HEAD", true, "HEAD"}, {301, "POST", false, ""},    {302, "POST", false, ""},
        {303, "POST", true, "GET"},  {307, "POST", false, ""},    {308, "POST", false, ""},
        {303, "PUT", true, "GET"},   {307, "DELETE", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.method);
        // A new server for each row, so the request list starts empty and its size can be compared
        // directly.
        auto server = Serve([&](const WebRequest& r) {
            if (r.target == "/start")
                return WebAnswer::Raw("HTTP/1.1 " + std::to_string(row.status) +
                                      " Moved\r\nLocation: /end\r\nContent-Length: 4\r\n\r\nbody");
            return WebAnswer::Status(200, "at the end");
        });
        Http::Request request;
        request.method = row.method;
        request.url = server->Url("/start");
        // Compares with std::string because == on two character pointers would compare addresses,
        // not text.
        request.body = row.method == std::string("GET") || row.method == std::string("HEAD") ? "" : "payload";
        Http::Response response;
        std::string error;
        ASSERT_TRUE(Fetch(request, response, error)) << error;
        const auto seen = server->Requests();
        if (!row.followed) {
            EXPECT_EQ(response.status, row.status);
            // The redirect did carry the four bytes "body", but they are not handed to the caller
            // when a Location is present.
            EXPECT_EQ(response.body, "");
            EXPECT_EQ(response.Header("location"), "/end");
            EXPECT_EQ(response.url, request.url);
            EXPECT_EQ(seen.size(), 1u);
            continue;
        }
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.url, server->Url("/end"));
        EXPECT_EQ(response.body, row.second_method == std::string("HEAD") ? "" : "at the end");
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, row.second_method);
        EXPECT_EQ(seen[1].target, "/end");
        // After a 303 the body goes, and the Content-Length with it, so a PUT with "payload" ends
        // as a plain GET. The other followed rows are GET or HEAD and had no body to begin with.
        if (row.status == 303) {
            EXPECT_EQ(seen[1].body, "");
            EXPECT_FALSE(seen[1].HasHeader("Content-Length"));
        } else {
            EXPECT_EQ(seen[1].body, seen[0].body);
        }
    }
}

// The limit is not set here, so this pins the default of five. "/chain/5" needs exactly five hops
// to reach 0. From "/chain/6" five hops lead to "/chain/1", whose answer would be the sixth; the
// error names that URL, not the target of the refused hop.
TEST_P(Redirects, a_chain_of_five_is_followed_and_a_sixth_redirect_fails_naming_the_last_url) {
    auto server = Serve(Chain);
    Http::Request request;
    request.url = server->Url("/chain/5");
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Fetch(request, response, error)) << error;
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(response.url, server->Url("/chain/0"));

    request.url = server->Url("/chain/6");
    // Clears the result of the first fetch, so that a status of 0 afterwards shows the failed one
    // wrote none.
    response = {};
    EXPECT_FALSE(Fetch(request, response, error));
    EXPECT_EQ(error, "too many redirects (last: " + server->Url("/chain/1") + ")");
    EXPECT_EQ(response.status, 0);
}

TEST_P(Redirects, a_loop_ends_with_too_many_redirects) {
    auto server = Serve([](const WebRequest&) { return WebAnswer::Redirect(307, "/loop"); });
    Http::Request request;
    request.url = server->Url("/loop");
    request.max_redirects = 3;
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Fetch(request, response, error));
    EXPECT_EQ(error, "too many redirects (last: " + server->Url("/loop") + ")");
    // The first request and three followed redirects make four. The fourth answer is one redirect
    // too many, and no fifth request goes out.
    EXPECT_EQ(server->RequestCount(), 4u);
}

// Zero still allows the first request; it is the redirect in the answer that fails, so the error
// names the requested URL itself.
TEST_P(Redirects, with_max_redirects_zero_the_first_redirect_fails) {
    auto server = Serve(Chain);
    Http::Request request;
    request.url = server->Url("/chain/1");
    request.max_redirects = 0;
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Fetch(request, response, error));
    EXPECT_EQ(error, "too many redirects (last: " + request.url + ")");
}

// Two hops in one fetch: "/same" leads to "/cross" on the same server, which leads to the other
// server. The first hop must keep the credentials and the second must drop them.
TEST_P(Redirects, a_cross_origin_redirect_drops_the_credentials_in_any_letter_case_and_keeps_the_rest) {
    auto target = Serve([](const WebRequest&) { return WebAnswer::Status(200, "other"); });
    // Host name and port both differ from those of the first server, which makes this another
    // origin although both run on one machine.
    const std::string elsewhere = target->Url("/landing", "localhost");
    auto origin = Serve([&](const WebRequest& r) {
        if (r.target == "/same") return WebAnswer::Redirect(302, "/cross");
        return WebAnswer::Redirect(301, elsewhere);
    });
    Http::Request request;
    request.url = origin->Url("/same");
    request.headers = {{"AUTHORIZATION", "Bearer t"}, {"Cookie", "c=1"}, {"proxy-Authorization", "p"},
                       {"X-Keep", "kept"}};
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Fetch(request, response, error)) << error;
    EXPECT_EQ(response.body, "other");
    EXPECT_EQ(response.url, elsewhere);

    const auto first = origin->Requests();
    ASSERT_EQ(first.size(), 2u);
    // The header was sent as "AUTHORIZATION" and is found here, so the server's look-up ignores
    // letter case. The checks for absence below depend on that.
    EXPECT_EQ(first[1].Header("Authorization"), "Bearer t");  // same origin: kept
    EXPECT_EQ(first[1].Header("Cookie"), "c=1");
    const auto landed = target->Requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_FALSE(landed[0].HasHeader("Authorization"));
    EXPECT_FALSE(landed[0].HasHeader("Cookie"));
    EXPECT_FALSE(landed[0].HasHeader("Proxy-Authorization"));
    EXPECT_EQ(landed[0].Header("X-Keep"), "kept");
    // Host is built again for the new server and not carried over from the first request.
    EXPECT_EQ(landed[0].Header("Host"), "localhost:" + std::to_string(target->port()));
}

TEST_P(Redirects, a_scheme_inside_a_relative_location_does_not_make_it_absolute) {
    auto server = Serve([](const WebRequest& r) {
        // The "://" sits in the query, so the Location is still relative: "next" replaces "start"
        // under "/dir/". Searching the whole text for a scheme would take it for an absolute URL.
        if (r.target == "/dir/start") return WebAnswer::Redirect(302, "next?back=http://evil.invalid/x");
        return WebAnswer::Status(200, r.target);
    });
    Http::Request request;
    request.url = server->Url("/dir/start");
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Fetch(request, response, error)) << error;
    EXPECT_EQ(response.body, "/dir/next?back=http://evil.invalid/x");
}

TEST_P(Redirects, a_location_with_a_space_or_a_control_byte_is_unusable_and_never_requested) {
    // The values hold a space, a tab, a DEL byte and a CR without LF. Put into a request line
    // unchanged, a space would end the target early.
    for (const std::string location : {"/a b", "/a\tHost: evil", "/a\x7f", "/x\rInjected: 1"}) {
        SCOPED_TRACE(location);
        auto server = Serve([&](const WebRequest&) {
            return WebAnswer::Raw("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        });
        Http::Request request;
        request.url = server->Url("/start");
        Http::Response response;
        std::string error;
        EXPECT_FALSE(Fetch(request, response, error));
        // The error quotes the resolved URL with the offending byte still in it, as the Location
        // was received.
        EXPECT_EQ(error, "redirected to an unusable URL: " + server->Url(location));
        // The one request is the one for "/start"; the unusable URL leads to no second request.
        EXPECT_EQ(server->RequestCount(), 1u);
    }
}

// An absolute URL is recognised as such even with a scheme the client does not speak, so the error
// shows it unchanged instead of resolving it against the server.
TEST_P(Redirects, a_location_with_another_scheme_is_unusable) {
    auto server = Serve([](const WebRequest&) { return WebAnswer::Redirect(302, "ftp://127.0.0.1/file"); });
    Http::Request request;
    request.url = server->Url("/start");
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Fetch(request, response, error));
    EXPECT_EQ(error, "redirected to an unusable URL: ftp://127.0.0.1/file");
}

// Without a Location there is nowhere to go, so the status and, unlike in the table of followed
// redirects, the body reach the caller.
TEST_P(Redirects, a_redirect_status_without_a_location_is_the_final_answer_with_its_body) {
    auto server = Serve([](const WebRequest&) { return WebAnswer::Status(302, "no location"); });
    Http::Request request;
    request.url = server->Url("/start");
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Fetch(request, response, error)) << error;
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "no location");
}

// A Location that begins with "//" brings its own host and port and takes only the scheme from the
// current URL.
TEST_P(Redirects, a_scheme_relative_location_keeps_the_scheme) {
    auto target = Serve([](const WebRequest&) { return WebAnswer::Status(200, "kept the scheme"); });
    const std::string location = "//localhost:" + std::to_string(target->port()) + "/p";
    auto origin = Serve([&](const WebRequest&) { return WebAnswer::Redirect(308, location); });
    Http::Request request;
    request.url = origin->Url("/start");
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Fetch(request, response, error)) << error;
    EXPECT_EQ(response.body, "kept the scheme");
    // The transport's name is also its URL scheme, so over TLS the expected URL is "https:"
    // followed by "//localhost:" and the port.
    EXPECT_EQ(response.url, std::string(testsupport::TransportName(GetParam())) + ":" + location);
}

INSTANTIATE_TEST_SUITE_P(Over, Redirects, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& param_info) { return testsupport::TransportName(param_info.param); });

TEST(RedirectsAcrossSchemes, a_redirect_from_https_to_http_is_refused_even_within_the_limit) {
    // Started first, because its URL has to be known before the other server can redirect to it.
    auto plain = testsupport::StartWebServer(Transport::Plain, [](const WebRequest&) { return WebAnswer::Status(200); });
    const std::string down = plain->Url("/down");
    auto secure = testsupport::StartWebServer(Transport::Tls, [&](const WebRequest&) { return WebAnswer::Redirect(301, down); });
    Http::Request request;
    request.url = secure->Url("/start");
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Http::Fetch(request, response, error));
    EXPECT_EQ(error, "refusing a redirect from https to http (" + down + ")");
    // No request arrived, so the refusal comes before anything is sent in the clear.
    EXPECT_EQ(plain->RequestCount(), 0u);
}

// Moving up to https is allowed, yet it counts as another origin, so the Authorization header must
// not travel along.
TEST(RedirectsAcrossSchemes, a_redirect_from_http_to_https_is_followed_without_the_credentials) {
    auto secure = testsupport::StartWebServer(Transport::Tls, [](const WebRequest&) { return WebAnswer::Status(200, "up"); });
    const std::string up = secure->Url("/up");
    auto plain = testsupport::StartWebServer(Transport::Plain, [&](const WebRequest&) { return WebAnswer::Redirect(302, up); });
    Http::Request request;
    request.url = plain->Url("/start");
    request.headers = {{"Authorization", "secret"}};
    Http::Response response;
    std::string error;
    ASSERT_TRUE(Http::Fetch(request, response, error)) << error;
    EXPECT_EQ(response.body, "up");
    ASSERT_EQ(secure->RequestCount(), 1u);
    EXPECT_FALSE(secure->Requests()[0].HasHeader("Authorization"));
}

}  // namespace
