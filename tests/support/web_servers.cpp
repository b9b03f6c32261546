/*
 * Builds the web server doubles; the TLS path makes sure the test CA is in place before a server
 * exists, even when the caller brings a leaf from elsewhere.
 */
#include "support/web_servers.h"

#include "support/test_ca_trust.h"

namespace testsupport {

std::unique_ptr<testkit::WebServer> StartTlsServer(const std::string& cert_pem, const std::string& key_pem,
                                                   testkit::WebHandler handler) {
    TrustedTestCa();  // the core's trust is fixed by its first https connection
    testkit::WebServerOptions options;
    options.tls = true;
    options.cert_pem = cert_pem;
    options.key_pem = key_pem;
    return std::make_unique<testkit::WebServer>(std::move(handler), std::move(options));
}

std::unique_ptr<testkit::WebServer> StartWebServer(Transport transport, testkit::WebHandler handler) {
    if (transport == Transport::Plain) return std::make_unique<testkit::WebServer>(std::move(handler));
    // Issued once, at the first TLS request for a server, and reused by later ones; plain servers
    // return earlier and never set up the CA.
    static const testkit::PemPair leaf = TrustedTestCa().IssueLocalhost();
    return StartTlsServer(leaf.cert, leaf.key, std::move(handler));
}

}  // namespace testsupport
