// What the game may send to the server: known ids, uncompressed bodies within the policy.
#include <string>

#include "game/relay_state.h"
#include "link/policy.h"
#include "link/server_link.h"
#include "base/log.h"
#include "base/session_state.h"

namespace Relay {

namespace {

void SentLine(std::size_t bytes) { Log::Debug("(Launcher->Server) Bytes sent: " + std::to_string(bytes)); }

// A line of the filter's own: after the lines of the frames that went before it.
void Warn(GameBurst* burst, const std::string& text) {
    if (burst) burst->WriteLines();
    Log::Warn(text);
}

void Filter(std::span<const std::uint8_t> frame, GameBurst* burst) {
    if (Session::CurrentState().terminate.load() || frame.empty()) return;
    if (frame.size() < 3) {
        Warn(burst, "(Relay) dropping malformed game frame: frame payload shorter than cat+sub+flags");
        return;
    }
    const std::uint8_t flags = frame[2];
    if (flags > 1) {
        Warn(burst, "(Relay) dropping malformed game frame: reserved flag bits set");
        return;
    }
    const Wire::PacketId id = Wire::MakeId(frame[0], frame[1]);
    if (!Wire::IsKnownPacket(id)) {
        Warn(burst, "(Relay) dropping unknown game packet (" + std::to_string(frame[0]) + ", " +
                  std::to_string(frame[1]) + ")");
        return;
    }
    // The game sends bodies as they are; only the launcher compresses on the way to the server.
    if (flags & Wire::kFlagCompressed) {
        Warn(burst, "(Relay) dropping compressed frame from the game");
        return;
    }
    const auto body = frame.subspan(3);
    const Wire::PacketPolicy policy = Wire::PolicyFor(id);
    if (body.size() > policy.max_body) {
        Warn(burst, "Dropping oversized packet (" + std::to_string(body.size()) + " bytes)");
        return;
    }
    if (policy.via_udp) {
        // A datagram that cannot go yet is simply not sent; nothing falls back to the TLS link.
        if (ServerSide* const server = Detail::RelayState().server.load()) server->SendDatagram(id, body);
    } else if (burst) {
        burst->Add(id, body);
    } else {
        ServerLink::Send(id, body);
    }
    if (body.size() > 1000) {
        if (burst) burst->NoteSent(body.size());
        else SentLine(body.size());
    }
}

}  // namespace

void FilterGameFrame(std::span<const std::uint8_t> frame) { Filter(frame, nullptr); }

void FilterGameFrame(std::span<const std::uint8_t> frame, GameBurst& burst) { Filter(frame, &burst); }

void GameBurst::WriteLines() {
    for (const std::size_t bytes : sent_) SentLine(bytes);
    sent_.clear();
}

bool GameBurst::Flush() {
    const bool sent = batch_.Flush();
    WriteLines();
    return sent;
}

}  // namespace Relay
