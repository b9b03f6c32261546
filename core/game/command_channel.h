// The command channel: the game's control connection on 127.0.0.1:Port. The game proves itself
// with the run's token, then asks to join and leave servers, asks for the state, the ping and
// the server text, confirms mods and answers questions; the launcher tells it notices, the join
// target, the mod list and state changes. One game connection at a time, served on the core's
// main thread for the rest of the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/packet.h"
#include "base/net.h"

namespace CommandChannel {

inline constexpr std::uint16_t kProtocolReply = 25;

void Loop();
// One Serve under a guard against a fault of the processor, which CrashFilter decides on.
void ServeGuarded();
// Whether the guard takes a fault with this exception code: not once the run has ended, nor
// for a C++ exception (they travel on to start-up's handlers).
bool CrashFilter(std::uint32_t code);
void Serve();
Net::Socket Bind();
void HandleConnection(Net::Socket socket);

// Frames the packet (flags 0) and writes all of it to the game; dropped while no game has
// passed the token check. Any thread.
void Send(Wire::PacketId id, std::span<const std::uint8_t> body);
// The run's end: shuts the game's connection down and forgets it.
void Close();

// One frame from the game.
void Dispatch(std::span<const std::uint8_t> payload);
void SendNotice(const std::string& text);
// Throws Wire::PacketError for a name over 65535 bytes; nothing is sent then.
void SendModList(const std::vector<std::string>& names);
void SendJoinTarget();
std::string ServerNameFor(const std::string& server, const std::string& server_name, const std::string& host,
                          std::uint16_t port);
void SendUdpState(bool down, const std::string& text);
bool AskGameReady();

}  // namespace CommandChannel
