// The join on the server link: the handshake (Hello, Identity, the authorization, the Welcome
// or a queue place, the check at join, the mod list), the small readers that later join steps
// share, and the join driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/packet.h"

namespace Join {

inline constexpr const char* kIdentity = "gllglm-rdsoan-g5";
inline constexpr const char* kConnectionLostNotice = "Connection lost during handshake";
inline constexpr const char* kAuthenticationFailed = "Authentication failed!";

// The Hello body: protocol number, the queue marker when the join may queue, the player name.
std::string HelloBody(bool may_queue, const std::string& player_name);

bool Handshake(std::string& mod_list);
bool ReadWelcome(const Packet& packet);
bool TakeRefusalReason(const Packet& packet, std::string& reason);
bool CheckRefused(const Packet& packet);
void DropConnection();
// Ends the join as refused with `message` (the interface, the game, the reason): how a protocol
// failure of the server ends a start-up join with exit code 1 rather than as a normal end.
void RefuseForProtocol(const std::string& message);
bool AwaitReply(Packet& out);
// The join's place in the server's queue, as the state messages show it. One per run (the run
// object owns it).
struct QueuePlace {
    std::mutex mutex;
    std::string text;  // guarded by the mutex
    std::atomic<bool> detail_active{false};
};
void OnQueueUpdate(const Packet& packet);
std::string QueuePlaceText(std::uint16_t position, std::uint16_t total, const std::string& note);
std::string QueuePlaceTextNow();
void ClearQueuePlaceText();
// "Waiting in the join queue", with ": " and the place when there is one.
std::string QueueDetail();
void SetQueueDetailActive(bool active);

// The driver on the server-link thread once TLS is up: handshake, content sync, the queue wait,
// the installation and the hold.
void Run();
// The mods are ready and the server has queued the join: true when it got its place and a Welcome.
bool WaitInQueue();
// True when the game attached; false when the session ended or the keep-alive failed.
bool HoldUntilGameAttaches();
// The join thread's work without a relay: the server link with the driver above.
void RunWithoutRelay(const std::string& address, std::uint16_t port);

}  // namespace Join
