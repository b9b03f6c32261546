// OpenSSL's error queue as one line of text, for messages of every TLS user in the core.
#pragma once

#include <string>

namespace Tls {

// The oldest queued error (at most 256 bytes), then the queue is cleared; "connection closed"
// when OpenSSL reported nothing.
std::string LastErrorText();

}  // namespace Tls
