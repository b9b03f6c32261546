// Where the game channels meet the join, the server link and the end of a run.
#include <mutex>

#include "game/command_channel.h"
#include "game/relay.h"
#include "runtime/end.h"
#include "runtime/session.h"

namespace Relay {

void InstallChannels() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        Session::UpdateHooks([](Session::Hooks& hooks) {
            hooks.run_session = RunSession;
            hooks.reset_relay = ResetQueues;
            hooks.send_notice = CommandChannel::SendNotice;
        });
        Core::SetCloser(Core::Closer::CloseCommandChannel, CommandChannel::Close);
        Core::SetCloser(Core::Closer::CloseRelay, Close);
        Core::SetRunEndWait(Core::RunEndWait::RelayAcceptThread, JoinAcceptThread);
    });
}

}  // namespace Relay
