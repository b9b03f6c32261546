// Certificate fingerprints: SHA-256 of the DER certificate as 64 lower-case hex digits.
#pragma once

#include <string>

namespace Tls {

// ':', space and tab are skipped; any other non-hex character gives an empty text; exactly 64
// hex digits are required. The result is lower case.
std::string ParseFingerprint(const std::string& text);
// Display form for log lines: upper-case pairs separated by ':'.
std::string FormatFingerprint(const std::string& hex);

}  // namespace Tls
