// Where the game channels meet the join, the server link and the end of a run.
#include "game/command_channel.h"
#include "game/relay.h"
#include "link/udp_link.h"
#include "base/end.h"
#include "session/session.h"

namespace Relay {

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
    // The datagram link: fed by the filter, and handing what arrives back to the delivery.
    UpdateHooks([](Hooks& hooks) {
        hooks.send_datagram = [](Wire::PacketId id, std::span<const std::uint8_t> body) {
            UdpLink::SendDatagram(id, body);
            return true;
        };
    });
}

}  // namespace Relay
