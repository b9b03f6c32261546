// Host-name resolution for every join and for the directory client.
#pragma once

#include <string>

namespace Net {

// The numeric address to connect to, IPv4 preferred. "" when sockets could not be started,
// "DNS" when the look-up failed; callers treat both as failures.
std::string ResolveHost(const std::string& host);

}  // namespace Net
