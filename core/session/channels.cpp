// Where the game channels meet the join, the server link and the end of a run.
#include "session/channels.h"

#include "game/command_channel.h"
#include "game/relay.h"
#include "link/udp_link.h"
#include "base/end.h"
#include "session/rechecks.h"

namespace Relay {
namespace {

class SessionServer final : public ServerSide {
public:
    bool SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body) override {
        UdpLink::SendDatagram(id, body);
        return true;
    }
    bool RouteManifestFrame(const Packet& packet) override { return Join::RouteManifestFrame(packet); }
};

}  // namespace

ServerSide& SessionSide() {
    static SessionServer side;
    return side;
}

void ChannelRunner::RunSession(const std::string& address, std::uint16_t port) { Relay::RunSession(address, port); }

void ChannelRunner::SendNotice(const std::string& text) { CommandChannel::SendNotice(text); }

// Every run (and every test's channels) puts these in place anew: a slot emptied after one run
// must not stay empty for the next.
void InstallChannels() {
    Core::SetCloser(Core::Closer::CloseCommandChannel, CommandChannel::Close);
    Core::SetCloser(Core::Closer::CloseRelay, Close);
    Core::SetRunEndWait(Core::RunEndWait::RelayAcceptThread, JoinAcceptThread);
}

}  // namespace Relay
