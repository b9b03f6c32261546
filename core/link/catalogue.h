// Names of the packet ids that the launcher sends or reads itself. Every other known id is
// carried unchanged between the server and the game.
#pragma once

#include "link/packet.h"

namespace Wire::Id {

// Category 1, session control.
inline constexpr PacketId Hello = MakeId(1, 1);
// In a resume this is the one answer that lets the attempt go on. It replaces the stored Welcome,
// so the next resume works with its token and window.
inline constexpr PacketId Welcome = MakeId(1, 2);
inline constexpr PacketId Ping = MakeId(1, 3);
inline constexpr PacketId Pong = MakeId(1, 4);
inline constexpr PacketId EndpointToken = MakeId(1, 5);
inline constexpr PacketId UdpHello = MakeId(1, 6);
inline constexpr PacketId ServerText = MakeId(1, 7);
// Has no body when a resume sends it, as the last step, after the UDP side has been asked to
// rebind.
inline constexpr PacketId UdpReady = MakeId(1, 8);
inline constexpr PacketId CheckRequest = MakeId(1, 9);
inline constexpr PacketId IntegrityReport = MakeId(1, 10);
inline constexpr PacketId Identity = MakeId(1, 11);
inline constexpr PacketId ManifestRequest = MakeId(1, 12);
inline constexpr PacketId ManifestChunk = MakeId(1, 13);
inline constexpr PacketId ManifestEnd = MakeId(1, 14);
// The body is 36 bytes: the client id as a little-endian u32, then the resume token from offset 4.
// It follows directly after a repeated Hello.
inline constexpr PacketId Resume = MakeId(1, 15);
inline constexpr PacketId UdpHelloAck = MakeId(1, 16);
inline constexpr PacketId QueuePosition = MakeId(1, 17);
inline constexpr PacketId QueuePlaceGranted = MakeId(1, 18);
inline constexpr PacketId AuthChallenge = MakeId(1, 19);
inline constexpr PacketId Authorization = MakeId(1, 20);
inline constexpr PacketId UdpProbe = MakeId(1, 21);
inline constexpr PacketId UdpProbeReply = MakeId(1, 22);

// Category 2, session notices.
inline constexpr PacketId ServerRefusal = MakeId(2, 1);
inline constexpr PacketId PlayerCount = MakeId(2, 5);
inline constexpr PacketId SessionClosed = MakeId(2, 6);
// During a resume the game gets this when the fresh Welcome gives another id than before: four
// bytes, little-endian.
inline constexpr PacketId ClientId = MakeId(2, 7);
// Three bytes: the attempt number, held at 255, then the wait before that attempt in milliseconds
// as a little-endian u16. Attempt 2 after 500 ms is 02 F4 01.
inline constexpr PacketId Reconnecting = MakeId(2, 9);
// Has no body. It follows the Reconnecting notices once an attempt has succeeded.
inline constexpr PacketId Resumed = MakeId(2, 10);

// Category 3, content.
inline constexpr PacketId ModListRequest = MakeId(3, 1);
inline constexpr PacketId ModList = MakeId(3, 2);
inline constexpr PacketId FileRequest = MakeId(3, 3);
inline constexpr PacketId FileBegin = MakeId(3, 4);
inline constexpr PacketId FileRefused = MakeId(3, 5);
inline constexpr PacketId ModsSynced = MakeId(3, 6);
inline constexpr PacketId ClientLua = MakeId(3, 7);
inline constexpr PacketId ClientLuaMore = MakeId(3, 8);
inline constexpr PacketId ModsReadyWhileQueued = MakeId(3, 9);

// The protocol number that Hello carries.
inline constexpr std::uint16_t kProtocolNumber = 25;

}  // namespace Wire::Id
