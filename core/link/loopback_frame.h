// Frames on the loopback channels with the game: read straight from the socket, at most
// 1048576 bytes after the length field. Errors are std::runtime_error (a read error ends that
// connection of the game), unlike the codec's PacketError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/net.h"

namespace Wire {

// Reads one frame payload into `buffer` (resized to the length, reused from frame to frame).
// A length of 0 to 2 is returned as it is; ParseFrame refuses it.
void ReadFrame(Net::Socket socket, std::vector<std::uint8_t>& buffer);
// Exactly `count` bytes, looping over partial receives.
void RecvExact(Net::Socket socket, std::uint8_t* destination, std::size_t count, const std::string& what);

// The frames of one connection, read through a buffer of its own: each receive takes whatever
// the game has sent so far, so a burst of small frames costs one system call instead of two a
// frame. Same limit and same errors as ReadFrame.
class FrameReader {
public:
    explicit FrameReader(Net::Socket socket) : socket_(socket) {}
    // The next frame payload, valid until the next call; waits only when no whole frame is held.
    std::span<const std::uint8_t> Next();
    // A whole frame is held: Next returns it without waiting.
    bool HasWholeFrame() const;

private:
    // Receives until `want` bytes are held; `before` of them were held before this read began.
    void Fill(std::size_t want, std::size_t before, const char* what);
    std::size_t Held() const { return end_ - begin_; }

    Net::Socket socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace Wire
