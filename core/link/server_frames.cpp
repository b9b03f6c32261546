/*
 * Judges a server frame in two steps: CheckFrameLength before the payload is read, then one of the
 * two payload checks, which share CheckParsed once the header is parsed. Each step returns a
 * verdict with its log text and leaves logging, dropping and ending the session to the caller. The
 * caller also keeps the handshake limit and passes it in.
 */
#include "link/server_frames.h"

#include <stdexcept>

#include "link/catalogue.h"
#include "link/compression.h"
#include "link/frame.h"
#include "link/policy.h"

namespace ServerLink {

// Both bounds are inclusive: a length of 3 is a frame with an empty body, and 4096 still passes
// during the handshake. A caller that subtracts the header size from the length must make this
// check first, or the unsigned result would wrap.
FrameVerdict CheckFrameLength(std::uint32_t length, bool handshake_limit) {
    const std::uint32_t limit = handshake_limit ? kHandshakeFrameLimit : Wire::kMaxFrameLength;
    if (length < Wire::kFrameHeaderBytes)
        return {FrameVerdict::End, Log::Category::Error,
                "(TCP) Server frame size " + std::to_string(length) + " is shorter than the " +
                    std::to_string(Wire::kFrameHeaderBytes) + "-byte frame header, disconnecting",
                "Malformed frame from server"};
    if (length > limit)
        return {FrameVerdict::End, Log::Category::Error,
                "(TCP) Server frame size " + std::to_string(length) + " exceeds the " + std::to_string(limit) +
                    " byte limit, disconnecting",
                "Oversized frame from server"};
    return {};
}

namespace {

FrameVerdict Malformed(const Wire::PacketError& e) {
    return {FrameVerdict::End, Log::Category::Error, std::string("(TCP) Malformed frame from server: ") + e.what(),
            "Malformed frame from server"};
}

// The id, the compression and the body size of a packet whose header was read.
FrameVerdict CheckParsed(bool handshake_limit, Packet& packet) {
    const Wire::PacketId id = packet.Id();
    // An unknown id ends the session during the handshake, but later costs only that one packet.
    // The test also comes before PolicyFor, which would give an unknown id a limit.
    if (!Wire::IsKnownPacket(id)) {
        if (handshake_limit)
            return {FrameVerdict::End, Log::Category::Error,
                    "(TCP) Unknown packet (" + std::to_string(packet.category) + ", " + std::to_string(packet.sub_code) +
                        ") from server during handshake",
                    "Unknown packet from server during handshake"};
        return {FrameVerdict::Drop, Log::Category::Debug,
                "(TCP) Dropping unknown packet (" + std::to_string(packet.category) + ", " +
                    std::to_string(packet.sub_code) + ")",
                ""};
    }
    const auto policy = Wire::PolicyFor(id);
    if (packet.flags & Wire::kFlagCompressed) {
        try {
            // The limit goes into the decompression itself, so the policy bounds the output here
            // and not only in the size test below. A failure ends the session, whereas an
            // uncompressed body over the limit is merely dropped.
            packet.body = Wire::DecompressBody(packet.body, policy.max_body);
        } catch (const std::runtime_error& e) {
            return {FrameVerdict::End, Log::Category::Error,
                    std::string("(TCP) Corrupt compressed frame from server: ") + e.what(),
                    "Corrupt compressed frame from server"};
        }
        // The body is plain from here on; a flag left set would tell a consumer to decompress it
        // again.
        packet.flags = 0;
    }
    if (packet.body.size() > policy.max_body)
        return {FrameVerdict::Drop, Log::Category::Warn,
                "(TCP) Dropping oversized packet body (" + std::to_string(packet.body.size()) + " bytes)", ""};
    packet.arrival_us = 0;
    return {};
}

}  // namespace

FrameVerdict CheckFramePayload(std::span<const std::uint8_t> payload, bool handshake_limit, Packet& packet) {
    try {
        packet = Wire::ParseFrame(payload);
    } catch (const Wire::PacketError& e) {
        return Malformed(e);
    }
    return CheckParsed(handshake_limit, packet);
}

// The whole body must be in `packet.body` before this call, since CheckParsed decompresses and
// measures it.
FrameVerdict CheckFrameParts(std::span<const std::uint8_t, 3> header, bool handshake_limit, Packet& packet) {
    try {
        Wire::ParseFrameHeader(header, packet);
    } catch (const Wire::PacketError& e) {
        return Malformed(e);
    }
    return CheckParsed(handshake_limit, packet);
}

bool LiftsHandshakeLimit(const Packet& packet) {
    return packet.Is(Wire::Id::Welcome) || packet.Is(Wire::Id::QueuePosition);
}

}  // namespace ServerLink
