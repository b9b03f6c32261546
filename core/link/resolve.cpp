/*
 * Turns a host name into the text of one numeric address, through a look-up that the end of the
 * session can cut short. Failure comes back as a marker string, not as an exception.
 */
#include "link/resolve.h"

#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/session_state.h"
#include "base/timings.h"

namespace Net {

std::string ResolveHost(const std::string& host) {
    if (!StartWinsock()) {
        Log::Error("Winsock did not start: error " + std::to_string(platform::LastSocketError()));
        return {};
    }
    std::vector<platform::SocketAddress> found;
    int error = 0;
    // A stop leaves an unanswered look-up behind instead of waiting out the resolver's retries.
    const auto stopping = [] { return Session::Ending(); };
    if (!platform::ResolveLeavable(host, 0, platform::Family::Unspecified, platform::SockType::Stream, found, error,
                                   stopping, Core::GetTimings().poll_slice_ms)) {
        // The two cases differ only in the log: the caller gets "DNS" for an abandoned look-up as
        // well.
        if (error == platform::sockerr::kInterrupted)
            Log::Debug("the look-up of " + host + " was left behind: the run is ending");
        else
            Log::Error("DNS lookup failed! on " + host);
        return "DNS";
    }
    // front() needs at least one entry, so this relies on a successful look-up having filled the
    // list. The first entry stands unless the loop finds an IPv4 one.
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
