// What the game may send to the server: known ids, uncompressed bodies within the policy.
#include <string>

#include "game/relay_state.h"
#include "link/policy.h"
#include "link/server_link.h"
#include "base/log.h"
#include "base/session_state.h"

namespace Relay {

namespace {

void Filter(std::span<const std::uint8_t> frame, ServerLink::SendBatch* batch) {
    if (Session::CurrentState().terminate.load() || frame.empty()) return;
    if (frame.size() < 3) {
        Log::Warn("(Relay) dropping malformed game frame: frame payload shorter than cat+sub+flags");
        return;
    }
    const std::uint8_t flags = frame[2];
    if (flags > 1) {
        Log::Warn("(Relay) dropping malformed game frame: reserved flag bits set");
        return;
    }
    const Wire::PacketId id = Wire::MakeId(frame[0], frame[1]);
    if (!Wire::IsKnownPacket(id)) {
        Log::Warn("(Relay) dropping unknown game packet (" + std::to_string(frame[0]) + ", " +
                  std::to_string(frame[1]) + ")");
        return;
    }
    // The game sends bodies as they are; only the launcher compresses on the way to the server.
    if (flags & Wire::kFlagCompressed) {
        Log::Warn("(Relay) dropping compressed frame from the game");
        return;
    }
    const auto body = frame.subspan(3);
    const Wire::PacketPolicy policy = Wire::PolicyFor(id);
    if (body.size() > policy.max_body) {
        Log::Warn("Dropping oversized packet (" + std::to_string(body.size()) + " bytes)");
        return;
    }
    if (policy.via_udp) {
        // A datagram that cannot go yet is simply not sent; nothing falls back to the TLS link.
        if (ServerSide* const server = Detail::RelayState().server.load()) server->SendDatagram(id, body);
    } else if (batch) {
        batch->Add(id, body);
    } else {
        ServerLink::Send(id, body);
    }
    if (body.size() > 1000) Log::Debug("(Launcher->Server) Bytes sent: " + std::to_string(body.size()));
}

}  // namespace

void FilterGameFrame(std::span<const std::uint8_t> frame) { Filter(frame, nullptr); }

void FilterGameFrame(std::span<const std::uint8_t> frame, ServerLink::SendBatch& batch) { Filter(frame, &batch); }

}  // namespace Relay
