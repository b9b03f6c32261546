// Where the game channels meet the join: the joins of a whole run run the relay session and
// tell the player through the command channel.
#pragma once

#include <cstdint>
#include <string>

#include "session/session.h"

namespace Relay {

class ChannelRunner : public Session::Runner {
public:
    void RunSession(const std::string& address, std::uint16_t port) override;
    void SendNotice(const std::string& text) override;
};

}  // namespace Relay
