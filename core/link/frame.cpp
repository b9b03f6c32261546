/*
 * Builds and takes apart the frames that carry packets. EncodeFrame and ParseFrame are wrappers
 * that own their buffers; AppendFrame and ParseFrameHeader do the layout work.
 */
#include "link/frame.h"

#include "link/little_endian.h"

namespace Wire {

std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> body, PacketId id, std::uint8_t flags) {
    std::vector<std::uint8_t> frame;
    frame.reserve(body.size() + 7);
    AppendFrame(frame, body, id, flags);
    return frame;
}

void AppendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body, PacketId id, std::uint8_t flags) {
    // An offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + 4);
    // The length leaves out its own four bytes: a 10-byte body gives 13, and 17 bytes on the wire.
    StoreU32(out.data() + at, static_cast<std::uint32_t>(body.size() + kFrameHeaderBytes));
    out.push_back(CategoryOf(id));
    out.push_back(SubCodeOf(id));
    out.push_back(flags);
    out.insert(out.end(), body.begin(), body.end());
}

Packet ParseFrame(std::span<const std::uint8_t> payload) {
    if (payload.size() < kFrameHeaderBytes) throw PacketError("frame payload shorter than cat+sub+flags");
    Packet p;
    ParseFrameHeader(payload.first<kFrameHeaderBytes>(), p);
    p.body.assign(payload.begin() + kFrameHeaderBytes, payload.end());
    return p;
}

void ParseFrameHeader(std::span<const std::uint8_t, kFrameHeaderBytes> header, Packet& packet) {
    // Tested before any field is written, so a refused header leaves the packet unchanged.
    if (header[2] > kFlagCompressed) throw PacketError("reserved flag bits set");
    packet.category = header[0];
    packet.sub_code = header[1];
    packet.flags = header[2];
}

}  // namespace Wire
