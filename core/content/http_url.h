// Absolute http and https URLs as the core's HTTP client requests them, and the resolution of a
// redirect's Location against the URL that answered.
#pragma once

#include <cstdint>
#include <string>

namespace Http {

struct Url {
    std::string scheme;         // "http" or "https", lower case
    std::string host;           // name or address literal; an IPv6 literal without brackets
    std::uint16_t port = 0;     // 80 or 443 unless the URL names one
    std::string target = "/";   // path and query, always starting with '/', never a fragment

    // The "Host" header and the name in messages: the host, bracketed when it holds ':', then
    // ":" + port unless the port is the scheme's default.
    std::string Authority() const;
    std::string Origin() const;  // scheme + "://" + Authority()
};

// Strict about the scheme, the port and the characters (no byte up to 0x20 and no 0x7F, so a
// server-supplied URL cannot add lines or words to the request); lenient otherwise. The output
// is written only on success.
bool ParseUrl(const std::string& text, Url& out);

// The absolute URL text of a redirect target. A scheme counts only at the very start of the
// location; dot segments are kept as they stand.
std::string ResolveLocation(const Url& current, const std::string& location);

}  // namespace Http
