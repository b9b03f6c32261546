// The game server double's half of the join handshake: Hello and Identity in, the authorization
// challenge with a host permit, the Welcome or a queue place, the check request at a level and
// the report, the reference manifest in chunks (as sent, or out of order, repeated, short,
// oversized, with queue places and pongs between them), the mod list and refusals. Bodies are
// built here with the double's own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/game_server.h"

namespace testkit {

namespace game_wire {
std::vector<std::uint8_t> Bytes(const std::string& text);
std::vector<std::uint8_t> U16(std::uint16_t v);
// {"host_permit": ..., "nonce": ...}
std::vector<std::uint8_t> ChallengeBody(const std::string& host_permit, const std::string& nonce);
std::vector<std::uint8_t> WelcomeBody(std::uint32_t client_id);
// With server flags: the client id, a resume token of zeros (no resume), window 0, the flags.
std::vector<std::uint8_t> WelcomeBody(std::uint32_t client_id, std::uint32_t server_flags);
std::vector<std::uint8_t> QueueBody(std::uint16_t position, std::uint16_t total, const std::string& note);
// Level byte, then (for a strict check) the manifest id.
std::vector<std::uint8_t> CheckRequestBody(std::uint8_t level, const std::string& manifest_id = "");
std::vector<std::uint8_t> ChunkBody(std::uint32_t index, std::uint32_t count, const std::string& data);
std::vector<std::uint8_t> ModListBody(std::uint8_t flags, const std::string& list);
// The stored bytes cut into chunks of at most `size` bytes (at least one chunk).
std::vector<std::string> SplitChunks(const std::string& bytes, std::size_t size);
}  // namespace game_wire

// Packet ids the handshake uses, as the double names them.
namespace hs {
inline const std::uint16_t Hello = game_wire::Id(1, 1);
inline const std::uint16_t Welcome = game_wire::Id(1, 2);
inline const std::uint16_t Ping = game_wire::Id(1, 3);
inline const std::uint16_t Pong = game_wire::Id(1, 4);
inline const std::uint16_t EndpointToken = game_wire::Id(1, 5);
inline const std::uint16_t UdpReady = game_wire::Id(1, 8);
inline const std::uint16_t CheckRequest = game_wire::Id(1, 9);
inline const std::uint16_t IntegrityReport = game_wire::Id(1, 10);
inline const std::uint16_t Identity = game_wire::Id(1, 11);
inline const std::uint16_t ManifestRequest = game_wire::Id(1, 12);
inline const std::uint16_t ManifestChunk = game_wire::Id(1, 13);
inline const std::uint16_t ManifestEnd = game_wire::Id(1, 14);
inline const std::uint16_t QueuePosition = game_wire::Id(1, 17);
inline const std::uint16_t AuthChallenge = game_wire::Id(1, 19);
inline const std::uint16_t Authorization = game_wire::Id(1, 20);
inline const std::uint16_t Refusal = game_wire::Id(2, 1);
inline const std::uint16_t ModListRequest = game_wire::Id(3, 1);
inline const std::uint16_t ModList = game_wire::Id(3, 2);
inline const std::uint16_t ModsSynced = game_wire::Id(3, 6);
}  // namespace hs

// One reply of the server to the launcher's ManifestRequest, in order.
struct ManifestReply {
    std::uint16_t id = 0;
    std::vector<std::uint8_t> body;
};
// Every chunk of `bytes` in order, then ManifestEnd naming `manifest_id`.
std::vector<ManifestReply> ManifestInOrder(const std::string& bytes, const std::string& manifest_id,
                                           std::size_t chunk_size = 32768);

// How a scripted handshake goes: what the server answers at each step of the join (the permit,
// the nonce, the queue place or the Welcome, the check, the manifest, the mod list).
struct HandshakePlan {
    std::string host_permit;
    std::string nonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    bool queue = false;  // answer the authorization with a queue place instead of the Welcome
    std::uint16_t queue_position = 3, queue_total = 7;
    std::string queue_note = "busy";
    std::uint32_t client_id = 42;
    // Welcome flags (bit 0: every datagram binding is acknowledged; bit 1: counter nonces); 0
    // sends the 4-byte Welcome.
    std::uint32_t server_flags = 0;
    // When set, sent over TLS once the handshake is through, as a server hands out the key of
    // its datagram side (by Handshake() only for a join with nothing to fetch and no queue).
    std::string endpoint_token;
    std::uint8_t check_level = 1;
    std::string manifest_id;  // for a strict check
    // When set, the launcher must ask for the manifest and gets these replies.
    bool serve_manifest = false;
    std::vector<ManifestReply> manifest_replies;
    std::uint8_t mod_list_flags = 0;
    std::string mod_list = "[]";
};

namespace steps {
// Reads one frame that must carry `id`; its body is recorded as usual.
GameStep ExpectBody(std::uint16_t id, std::vector<std::uint8_t>* body);
// Hello, Identity, the challenge, the Authorization, Welcome or the queue place, the check
// request, the manifest when planned, the report, the mod list request and the mod list; for an
// empty list without a queue place, the launcher's ModsSynced too; then the endpoint token when
// planned.
std::vector<GameStep> Handshake(const HandshakePlan& plan);
// Hello and Identity, then the challenge: the steps up to the launcher's Authorization.
std::vector<GameStep> UpToAuthorization(const HandshakePlan& plan);
GameStep Refuse(const std::string& reason);
}  // namespace steps

}  // namespace testkit
