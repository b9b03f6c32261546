// What content sync calls in the join and the command channel around it. The join driver
// installs them before it runs content sync; an unset member is skipped (a question to the game
// then answers false).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "link/packet.h"

namespace ContentSync {

struct SyncHooks {
    // The next packet of the link, in receive slices with a Ping after each silent one, queue
    // updates handled on the way; false when the link failed.
    std::function<bool(Packet& out)> await_reply;
    // The command channel: the game's server, the mod names, the readiness question, a notice.
    std::function<void()> send_join_target;
    std::function<void(const std::vector<std::string>& names)> send_mod_list;
    std::function<bool()> ask_game_ready;
    std::function<void(const std::string& text)> send_notice;
    // The game reported the mod it loaded: takes the flag (true once, then cleared).
    std::function<bool()> take_game_confirmed;
    // The game's user folder, resolved anew for every mod that is installed.
    std::function<std::filesystem::path()> user_folder;
};
// Installs the members of one owner (the join, the command channel), leaving the others.
void UpdateSyncHooks(const std::function<void(SyncHooks&)>& edit);
const SyncHooks& CurrentSyncHooks();

}  // namespace ContentSync
