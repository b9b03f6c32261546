// Where the game channels meet the join: the joins of a whole run run the relay session and
// tell the player through the command channel, and the relay reaches the session through its
// side of it.
#pragma once

#include <cstdint>
#include <string>

#include "game/relay.h"
#include "session/session.h"

namespace Relay {

class ChannelRunner : public Session::Runner {
public:
    void RunSession(const std::string& address, std::uint16_t port) override;
    void SendNotice(const std::string& text) override;
};

// Datagrams go out on the datagram link, the game-file checks' frames to the session's
// re-checks. It holds nothing of a run, so the one object serves every run of the process.
ServerSide& SessionSide();

}  // namespace Relay
