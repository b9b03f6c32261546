// The server link's frame rules over a stream of bytes from the server: lengths against the
// handshake and session limits, then each payload's form, id, compression and body size, read
// whole or as the link reads it (the header apart, the body in place).
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/policy.h"
#include "link/server_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool handshake_limit = true;
    size_t at = 0;
    while (size - at >= 4) {
        const uint32_t length = static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
                                static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
        at += 4;
        if (ServerLink::CheckFrameLength(length, handshake_limit).kind == ServerLink::FrameVerdict::End) return 0;
        if (size - at < length) return 0;
        Packet packet;
        const auto verdict = ServerLink::CheckFramePayload({data + at, length}, handshake_limit, packet);
        // The link reads the header apart and the body in place: the same verdict, the same packet.
        Packet parts;
        parts.body.assign(data + at + 3, data + at + length);
        const auto parted = ServerLink::CheckFrameParts(std::span<const uint8_t, 3>(data + at, 3), handshake_limit, parts);
        if (parted.kind != verdict.kind || parted.log_line != verdict.log_line || parted.detail != verdict.detail ||
            (verdict.kind == ServerLink::FrameVerdict::Deliver &&
             (parts.Id() != packet.Id() || parts.flags != packet.flags || parts.body != packet.body)))
            __builtin_trap();
        at += length;
        if (verdict.kind == ServerLink::FrameVerdict::End) return 0;
        if (verdict.kind == ServerLink::FrameVerdict::Drop) continue;
        // A delivered packet is known, decompressed and within its id's cap.
        if (!Wire::IsKnownPacket(packet.Id()) || packet.flags != 0 ||
            packet.body.size() > Wire::PolicyFor(packet.Id()).max_body)
            __builtin_trap();
        if (ServerLink::LiftsHandshakeLimit(packet)) handshake_limit = false;
    }
    return 0;
}
