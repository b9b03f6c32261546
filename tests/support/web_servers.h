// Web server doubles for the tests of the core's HTTP users, plain or TLS. A TLS server carries
// a leaf for localhost and 127.0.0.1 from the test CA that the core trusts (test_ca_trust.h).
#pragma once

#include <memory>
#include <string>

#include "testkit/web_server.h"

namespace testsupport {

enum class Transport { Plain, Tls };

std::unique_ptr<testkit::WebServer> StartWebServer(Transport transport, testkit::WebHandler handler);
// A TLS server with the given leaf (for example one from another CA, or for another name).
std::unique_ptr<testkit::WebServer> StartTlsServer(const std::string& cert_pem, const std::string& key_pem,
                                                   testkit::WebHandler handler);
inline const char* TransportName(Transport t) { return t == Transport::Plain ? "http" : "https"; }

}  // namespace testsupport
