// The shell's HTTP clients against the web server double on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "lib/http.h"
#include "lib/shared_client.h"
#include "testkit/web_server.h"

namespace {

using lib::http::ClientBuilder;
using lib::http::ErrorKind;
using lib::http::Request;
using testkit::WebAnswer;
using testkit::WebRequest;
using testkit::WebServer;

// Takes the builder by value, so a test can go on changing or copying its own builder afterwards.
// EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function that
// returns a client.
lib::http::Client Build(ClientBuilder b) {
    auto client = b.build();
    EXPECT_TRUE(client.ok());
    return client.value();
}

// The common starting point: 30 seconds in all and the launcher's user agent. Redirects, the idle
// limit and https_only stay at the builder's defaults, and a test sets on its copy what it is
// about.
ClientBuilder Plain() {
    ClientBuilder b;
    b.total_timeout_ms = 30000;
    lib::with_user_agent(b);
    return b;
}

TEST(HttpClient, sends_the_launcher_user_agent_and_the_request_as_built) {
    WebServer server([](const WebRequest&) { return WebAnswer::Status(201, "made", {{"X-Reply", "yes"}}); });
    auto client = Build(Plain());
    Request r("POST", server.Url("/v1/thing?q=1"));
    // The tab inside the value is deliberate: it is the one control character these tests expect
    // to pass, and it must reach the server unchanged.
    r.header("content-type", "application/json").header("Korvat-Install", "abc\tdef").body("{\"a\":1}");
    auto answer = client.send(r);
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "made");
    // Sent as X-Reply and looked up as x-reply, so the lookup must ignore letter case.
    EXPECT_EQ(answer->header("x-reply"), "yes");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/thing?q=1");
    EXPECT_EQ(seen[0].Header("User-Agent"), "Korvat-Launcher/1.4.2");
    EXPECT_EQ(seen[0].Header("Korvat-Install"), "abc\tdef");
    EXPECT_EQ(seen[0].Header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    // libcurl, for one, can add Expect: 100-continue to a request with a body and then wait for an
    // interim reply; the request must go out without it.
    EXPECT_FALSE(seen[0].HasHeader("Expect"));
}

TEST(HttpClient, a_header_value_outside_printable_ascii_is_refused_before_anything_is_sent) {
    WebServer server([](const WebRequest&) { return WebAnswer::Status(200, "x"); });
    auto client = Build(Plain());
    // Line breaks that would start a new header, DEL, UTF-8 bytes above 0x7f, a NUL and a low
    // control character. The NUL case passes its length of 3, since a plain literal would end at
    // the "a" and be accepted.
    for (std::string value : {std::string("id\r\nX-Injected: 1"), std::string("id\n"), std::string("a\x7f"),
                              std::string("caf\xc3\xa9"), std::string("a\0b", 3), std::string("\x01")}) {
        SCOPED_TRACE(value);
        Request r("GET", server.Url("/"));
        r.header("Korvat-Install", value);
        auto answer = client.send(r);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, ErrorKind::Invalid);
        // The error must say what is wrong without repeating the refused value.
        EXPECT_EQ(answer.error().text.find(value), std::string::npos);
    }
    // Checked after all the values. No connection at all means the check comes before the socket
    // is opened, not merely before the header is written.
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(HttpClient, a_reply_body_is_capped_and_one_byte_more_fails) {
    // 16 MiB, or 16777216 bytes. Plain() sets no cap, so this has to agree with the client's
    // default; "/over" serves 16777217 bytes.
    constexpr std::uint64_t cap = 16ull * 1024 * 1024;
    WebServer server([](const WebRequest& r) {
        return testkit::ServePattern(r, r.target == "/over" ? cap + 1 : cap);
    });
    auto client = Build(Plain());
    auto exact = client.send(Request("GET", server.Url("/exact")));
    ASSERT_TRUE(exact.ok()) << exact.error().text;
    EXPECT_EQ(exact->body.size(), cap);
    // The right length alone would not show misplaced chunks, so ten bytes at offset 1000 are
    // compared with the pattern for that same offset.
    EXPECT_EQ(exact->body.substr(1000, 10), testkit::PatternBytes(1000, 10));
    auto over = client.send(Request("GET", server.Url("/over")));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, ErrorKind::TooLarge);
}

TEST(HttpClient, a_stop_cuts_a_request_that_would_wait_out_its_time_outs) {
    WebServer server([](const WebRequest&) {
        WebAnswer a;
        a.ending = WebAnswer::Ending::Stall;
        return a;
    });
    ClientBuilder b = Plain();
    // Ten minutes, so that the total time-out cannot be what ends the stalled request.
    b.total_timeout_ms = 600000;
    auto client = Build(b);
    std::stop_source stop;
    // Waits until the server has counted the request, so the stop arrives while send is blocked on
    // the answer and not before it has begun.
    std::thread stopper([&] {
        while (server.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    auto answer = client.send(Request("GET", server.Url("/")), stop.get_token());
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the whole process.
    stopper.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::Stopped);
}

TEST(HttpClient, the_idle_time_out_ends_a_body_that_stops_arriving) {
    WebServer server([](const WebRequest&) {
        // The head promises 100 bytes and 3 arrive, so the client has to wait for the other 97
        // while the connection stays open.
        return WebAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", WebAnswer::Ending::Stall);
    });
    ClientBuilder b = Plain();
    b.total_timeout_ms = 600000;
    // The total allows ten minutes, which leaves 300 ms without new bytes as the limit that ends
    // this request.
    b.idle_timeout_ms = 300;
    auto answer = Build(b).send(Request("GET", server.Url("/")));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
}

TEST(HttpClient, redirects_are_the_answer_unless_followed_and_sensitive_headers_never_travel_on) {
    // A second server has its own port and is therefore another origin, which is what makes the
    // Authorization header drop out on the hop.
    WebServer target([](const WebRequest&) { return WebAnswer::Status(200, "landed"); });
    const std::string to = target.Url("/landed");
    WebServer server([to](const WebRequest& r) {
        if (r.target == "/post") return WebAnswer::Redirect(302, to);
        return WebAnswer::Redirect(307, to);
    });

    // Not followed: the redirect itself is the answer.
    auto stay = Build(Plain()).send(Request("GET", server.Url("/get")));
    ASSERT_TRUE(stay.ok());
    EXPECT_EQ(stay->status, 307);
    EXPECT_EQ(stay->header("location"), to);
    // Read before the following client sends anything, so the two requests counted further down
    // are its PUT and its POST.
    EXPECT_EQ(target.RequestCount(), 0u);

    ClientBuilder b = Plain();
    b.max_redirects = 2;
    auto follow = Build(b);
    Request keep("PUT", server.Url("/put"));
    // The third argument marks the header as sensitive. The PUT goes to a path that answers 307,
    // so method and body have to be repeated while this header is left behind.
    keep.header("Authorization", "Bearer acc-secret", true).header("content-type", "text/plain").body("payload");
    auto kept = follow.send(keep);
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_EQ(kept->body, "landed");
    Request post("POST", server.Url("/post"));
    post.header("content-type", "text/plain").body("payload");
    ASSERT_TRUE(follow.send(post).ok());

    auto seen = target.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");  // 307 repeats the request
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_FALSE(seen[0].HasHeader("Authorization"));
    EXPECT_EQ(seen[1].method, "GET");  // 302 after a POST becomes a GET without the body
    EXPECT_EQ(seen[1].body, "");

    // Copies the builder that follows redirects and adds a rule that refuses each hop. A refused
    // hop is an error of kind Redirect, unlike a client that does not follow at all, which hands
    // back the 307 as its answer.
    ClientBuilder refuse = b;
    refuse.redirect_allowed = [](const std::string&, const std::string&) { return false; };
    auto refused = Build(refuse).send(Request("GET", server.Url("/get")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);
}

// A 307 or 308 repeats the body; one that is secret (a refresh token) goes to no other origin,
// whatever the redirect rule allows, and still follows a hop on its own origin.
TEST(HttpClient, a_secret_body_follows_no_redirect_to_another_origin) {
    WebServer other([](const WebRequest&) { return WebAnswer::Status(200, "elsewhere"); });
    const std::string away = other.Url("/taken");
    // The handler needs its own server's address, which exists only once the server is built.
    // Hence the capture by reference, read when a request arrives.
    WebServer server([away, &server](const WebRequest& r) {
        if (r.target == "/here") return WebAnswer::Redirect(308, server.Url("/landed"));
        if (r.target == "/landed") return WebAnswer::Status(200, "landed");
        return WebAnswer::Redirect(r.target == "/away-307" ? 307 : 308, away);
    });
    ClientBuilder b = Plain();
    b.max_redirects = 3;
    auto client = Build(b);
    // Both statuses repeat the body, so both must be refused. The builder sets no redirect rule,
    // so the refusal comes from the secret flag on the body.
    for (const char* path : {"/away-307", "/away-308"}) {
        SCOPED_TRACE(path);
        Request post("POST", server.Url(path));
        post.header("content-type", "application/json").body(R"({"refresh_token":"kvrt_secret"})", /*secret=*/true);
        auto refused = client.send(post);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);
    }
    EXPECT_EQ(other.RequestCount(), 0u);
    Request same("POST", server.Url("/here"));
    same.body("kvrt_secret", /*secret=*/true);
    auto kept = client.send(same);
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_EQ(kept->body, "landed");
    // The last request the server saw is the hop from "/here" to "/landed". The 308 kept the POST,
    // so the secret body must be there again.
    auto seen = server.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body, "kvrt_secret");
}

TEST(HttpClient, an_https_only_client_refuses_a_plain_address) {
    WebServer server([](const WebRequest&) { return WebAnswer::Status(200, "x"); });
    ClientBuilder b = Plain();
    // The server listens on plain http, so the request has to fail in the client; the zero count
    // below shows that it was not sent.
    b.https_only = true;
    auto answer = Build(b).send(Request("GET", server.Url("/")));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClient, an_unreachable_address_is_a_connect_failure) {
    // Port 1 on loopback, where nothing is expected to listen, so the connection is refused at
    // once rather than timing out.
    auto answer = Build(Plain()).send(Request("GET", "http://127.0.0.1:1/"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::Connect);
    EXPECT_FALSE(answer.error().text.empty());
}

TEST(HttpClient, describe_hides_sensitive_values) {
    Request r("POST", "https://example.invalid/x");
    // Hiding follows the flag, not the kind of header: Authorization is marked and disappears,
    // Korvat-Install is not marked and stays readable. Nothing is sent here.
    r.header("Authorization", "Bearer acc-secret", true).header("Korvat-Install", "0123456789abcdef");
    EXPECT_EQ(r.describe().find("acc-secret"), std::string::npos);
    EXPECT_NE(r.describe().find("0123456789abcdef"), std::string::npos);
}

TEST(HttpClient, an_invalid_user_agent_fails_the_build) {
    ClientBuilder b;
    // The line break is caught when the client is built, so no client with a broken user agent
    // ever gets as far as a request.
    b.with_user_agent_text("Korvat\r\nX: 1");
    EXPECT_FALSE(b.build().ok());
}

}  // namespace
