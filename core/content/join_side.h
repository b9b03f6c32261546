// What content sync asks of the join around it: the link's replies, the command channel to the
// game, the join's flags and the game's user folder. The join driver passes its own to each call
// of content sync, which uses it only until the call returns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "link/packet.h"

namespace ContentSync {

class JoinSide {
public:
    virtual ~JoinSide() = default;

    // The next packet of the link, in receive slices with a Ping after each silent one, queue
    // updates handled on the way; false when the link failed.
    virtual bool AwaitReply(Packet& out) = 0;
    // The command channel: the game's server, the mod names, the readiness question, a notice.
    virtual void SendJoinTarget() = 0;
    virtual void SendModList(const std::vector<std::string>& names) = 0;
    virtual bool AskGameReady() = 0;
    virtual void SendNotice(const std::string& text) = 0;
    // The game reported the mod it loaded: takes the flag (true once, then cleared).
    virtual bool TakeGameConfirmed() = 0;
    // The game's user folder, resolved anew for every mod that is installed; empty when there is
    // none.
    virtual std::filesystem::path UserFolder() = 0;
};

}  // namespace ContentSync
