/*
 * Fetches one page over plain HTTP and one over HTTPS, each from a small server that echoes the
 * request target. Both exchanges share one request and one response object, so the second also
 * shows that Fetch replaces the earlier body.
 */
#include <gtest/gtest.h>
#include "content/http_client.h"
#include "support/test_ca_trust.h"
#include "testkit/web_server.h"

TEST(HttpFetch, fetches_over_http_and_over_https_trusting_the_test_ca) {
    testkit::WebServer plain([](const testkit::WebRequest& r) { return testkit::WebAnswer::Status(200, "hi " + r.target); });
    Http::Request req;
    req.url = plain.Url("/x");
    Http::Response resp;
    std::string error;
    ASSERT_TRUE(Http::Fetch(req, resp, error)) << error;
    EXPECT_EQ(resp.body, "hi /x");
    const auto& ca = testsupport::TrustedTestCa();
    auto leaf = ca.IssueLocalhost();
    testkit::WebServerOptions o; o.tls = true; o.cert_pem = leaf.cert; o.key_pem = leaf.key;
    testkit::WebServer tls([](const testkit::WebRequest& r) { return testkit::WebAnswer::Status(200, "hi " + r.target); }, o);
    // The certificate was issued for localhost, so the URL has to use that name rather than the
    // address. The same name must reach the server in the TLS handshake.
    req.url = tls.Url("/y", "localhost");
    ASSERT_TRUE(Http::Fetch(req, resp, error)) << error;
    EXPECT_EQ(resp.body, "hi /y");
    EXPECT_EQ(tls.Requests().at(0).server_name, "localhost");
}
