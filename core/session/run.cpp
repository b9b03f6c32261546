#include "session/run.h"

#include "base/end.h"
#include "base/log.h"
#include "base/ports.h"
#include "base/run_part.h"
#include "base/session_calls.h"
#include "base/session_state.h"
#include "content/sync_state.h"
#include "game/relay_state.h"
#include "link/server_link_state.h"
#include "link/udp_state.h"
#include "session/channels.h"
#include "session/core_main.h"
#include "session/join.h"
#include "session/joins.h"
#include "session/manifest_transfer.h"
#include "session/presence.h"
#include "session/rechecks.h"

namespace Core {

struct Run::Parts {
    // What the layers below the session call up to, handed over first so that it goes last.
    Session::LowerCalls session_calls;
    OwnedPart<Core::SessionCallsSlot> calls_slot{session_calls};
    OwnedPart<Session::Records> session;
    OwnedPart<ServerLink::Detail::LinkState> server_link;
    OwnedPart<UdpLink::Detail::LinkState> udp_link;
    OwnedPart<ContentSync::Detail::SyncState> content_sync;
    OwnedPart<Relay::Detail::State> relay;
    // What the run's joins run through: the game's channels and the re-checks. Declared before
    // the joins, so that they go after them.
    Relay::ChannelRunner channels;
    Join::Rechecks rechecks;
    OwnedPart<Join::QueuePlace> queue_place;
    OwnedPart<Join::ManifestTransfer> manifest_transfer;
    OwnedPart<Join::Verification> verification;
    OwnedPart<Session::Joins> joins{channels, rechecks};
};

Run::Run() : parts_(std::make_unique<Parts>()) {}

int Run::Execute(int argc, char** argv) {
    int result;
    if (HasEnded()) {
        result = ExitCode();
    } else {
        try {
            result = Main(argc, argv);
        } catch (const SessionFinishedException& e) {
            result = e.code();
        } catch (...) {
            result = 1;
        }
    }
    if (!HasEnded()) End(result, "session ended");
    return result;
}

Run::~Run() {
    // Another thread may have ended the run; its closers must finish before the joins below.
    WaitEndClosed();
    RunEndWaits();
    // Nothing of the run outlives it: the presence thread and the log file go with it.
    Presence::Shutdown();
    Log::Close();
    // The lock is released by the thread that took it, as a Windows mutex requires.
    Ports::InstanceLock::Release();
    // Every thread of the run is joined: its parts' state goes last.
    parts_.reset();
}

}  // namespace Core
