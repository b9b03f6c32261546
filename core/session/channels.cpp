// Where the game channels meet the join, the server link and the end of a run.
#include "session/channels.h"

#include "game/clock_sync.h"
#include "game/command_channel.h"
#include "game/relay.h"
#include "link/udp_link.h"
#include "base/end.h"
#include "session/rechecks.h"
#include "session/session.h"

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

// Every run (and every test's channels) puts these in place anew: a slot emptied after one run
// must not stay empty for the next.
void InstallChannels() {
    Session::UpdateHooks([](Session::Hooks& hooks) {
        hooks.run_session = RunSession;
        hooks.send_notice = CommandChannel::SendNotice;
    });
    Core::SetCloser(Core::Closer::CloseCommandChannel, CommandChannel::Close);
    Core::SetCloser(Core::Closer::CloseRelay, Close);
    Core::SetRunEndWait(Core::RunEndWait::RelayAcceptThread, JoinAcceptThread);
    // The datagram link: handing what arrives back to the delivery (the filter feeds it through
    // the session's side).
    UdpLink::Hooks udp;
    udp.dispatch = Dispatch;
    udp.send_to_game = SendToGame;
    udp.send_udp_state = CommandChannel::SendUdpState;
    udp.clock_reset = ClockSync::Reset;
    udp.clock_samples = ClockSync::AcceptedCount;
    UdpLink::SetHooks(std::move(udp));
}

}  // namespace Relay
