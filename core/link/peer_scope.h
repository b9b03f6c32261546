// Where a link's state names the peer of the link's current run: set for as long as the run
// lasts, and empty again on every way out of it, an exception's too.
#pragma once

#include <atomic>

namespace Wire {

template <class Peer>
class PeerScope {
public:
    PeerScope(std::atomic<Peer*>& slot, Peer& peer) : slot_(slot) { slot_.store(&peer); }
    ~PeerScope() { slot_.store(nullptr); }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    std::atomic<Peer*>& slot_;
};

}  // namespace Wire
