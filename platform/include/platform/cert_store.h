// The system's trusted root certificates, for the TLS clients that verify with OpenSSL.
// Windows reads the system store "ROOT"; POSIX answers none, as OpenSSL's default file and
// folder already are the system's roots there.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Each certificate's DER bytes; empty when the store cannot be opened.
std::vector<std::string> SystemRootCertificates();

}  // namespace platform
