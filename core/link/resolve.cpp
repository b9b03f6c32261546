#include "link/resolve.h"

#include <vector>

#include "base/log.h"
#include "base/net.h"

namespace Net {

std::string ResolveHost(const std::string& host) {
    if (!StartWinsock()) {
        Log::Error("Winsock did not start: error " + std::to_string(platform::LastSocketError()));
        return {};
    }
    std::vector<platform::SocketAddress> found;
    int error = 0;
    if (!platform::Resolve(host, 0, platform::Family::Unspecified, platform::SockType::Stream, found, error)) {
        Log::Error("DNS lookup failed! on " + host);
        return "DNS";
    }
    const platform::SocketAddress* chosen = &found.front();
    for (const auto& a : found) {
        if (a.family() == platform::Family::IPv4) {
            chosen = &a;
            break;
        }
    }
    std::string text = chosen->host_text();
    if (text.empty()) {
        Log::Error("DNS lookup failed! on " + host);
        return "DNS";
    }
    return text;
}

}  // namespace Net
