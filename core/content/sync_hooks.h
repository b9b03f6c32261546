// What content sync calls in the join and the command channel around it. The join driver
// installs them before it runs content sync; an unset member is skipped (a question to the game
// then answers false).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/packet.h"

namespace ContentSync {

struct SyncHooks {
    // The next packet of the link, in receive slices with a Ping after each silent one, queue
    // updates handled on the way; false when the link failed.
    std::function<bool(Packet& out)> await_reply;
    // Ends the session as refused by the server with its reason text.
    std::function<void(const std::string& reason)> refuse;
    // The command channel: the game's server, the mod names, the readiness question, a notice.
    std::function<void()> send_join_target;
    std::function<void(const std::vector<std::string>& names)> send_mod_list;
    std::function<bool()> ask_game_ready;
    std::function<void(const std::string& text)> send_notice;
    // The game reported the mod it loaded: takes the flag (true once, then cleared).
    std::function<bool()> take_game_confirmed;
};
void SetSyncHooks(SyncHooks hooks);
const SyncHooks& CurrentSyncHooks();

}  // namespace ContentSync
