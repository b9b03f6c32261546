/*
 * Reads length-prefixed frames from the game's socket in two ways. ReadFrame takes exactly one
 * frame with two reads, while FrameReader receives ahead into a buffer and cuts the frames out of
 * it. In both, the length is checked before memory is sized by it, and failures are thrown as
 * exceptions.
 */
#include "link/loopback_frame.h"

#include <algorithm>
#include <stdexcept>

#include "link/frame.h"
#include "link/little_endian.h"

namespace Wire {
namespace {

constexpr std::size_t kReaderChunk = 65536;

// Separates a close before any byte of the current part from one that cuts it short.
[[noreturn]] void ThrowClosed(bool nothing_yet, const std::string& what) {
    if (nothing_yet) throw std::runtime_error("the game closed the connection");
    throw std::runtime_error("the game closed the connection in the middle of a " + what);
}

[[noreturn]] void ThrowReadFailed(const std::string& what) {
    throw std::runtime_error("reading the " + what + " from the game failed with error " +
                             std::to_string(platform::LastSocketError()));
}

void CheckLength(std::uint32_t length) {
    if (length > kMaxFrameLength)
        throw std::runtime_error("frame of " + std::to_string(length) + " bytes is over the " +
                                 std::to_string(kMaxFrameLength) + "-byte limit; dropping the connection");
}

}  // namespace

void RecvExact(Net::Socket socket, std::uint8_t* destination, std::size_t count, const std::string& what) {
    std::size_t got = 0;
    while (got < count) {
        const long n = platform::Receive(socket, destination + got, count - got);
        if (n == 0) ThrowClosed(got == 0, what);
        if (n < 0) {
            // A signal interrupted the call and nothing was lost, so the read is repeated.
            if (platform::LastSocketError() == platform::sockerr::kInterrupted) continue;
            ThrowReadFailed(what);
        }
        got += static_cast<std::size_t>(n);
    }
}

void ReadFrame(Net::Socket socket, std::vector<std::uint8_t>& buffer) {
    std::uint8_t length_bytes[4];
    RecvExact(socket, length_bytes, 4, "frame length");
    const std::uint32_t length = LoadU32(length_bytes);
    CheckLength(length);
    buffer.resize(length);
    if (length == 0) return;
    RecvExact(socket, buffer.data(), length, "frame");
}

std::span<const std::uint8_t> FrameReader::Next() {
    if (Held() < 4) Fill(4, 0, "frame length");
    const std::uint32_t length = LoadU32(buffer_.data() + begin_);
    CheckLength(length);
    // The 4 length bytes count as held before, so a close right after them is reported as in
    // ReadFrame, where the payload is a read of its own.
    if (Held() < 4ull + length) Fill(4ull + length, 4, "frame");
    const std::span<const std::uint8_t> payload(buffer_.data() + begin_ + 4, length);
    // Only the offset moves. The bytes stay in place until a later Fill, which keeps the returned
    // view valid.
    begin_ += 4ull + length;
    return payload;
}

bool FrameReader::HasWholeFrame() const {
    // The sum is 64-bit because this length is unchecked: in 32 bits, 0xFFFFFFFE + 4 would wrap to
    // 2 and pass for a whole frame.
    return Held() >= 4 && Held() >= 4ull + LoadU32(buffer_.data() + begin_);
}

void FrameReader::Fill(std::size_t want, std::size_t before, const char* what) {
    // Room for the whole frame after what is held; the held bytes move to the front first.
    if (buffer_.size() - begin_ < want) {
        // With 65536 bytes of buffer, 6 held at offset 65530 and 104 wanted, moving those 6 to the
        // front makes room without growing.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
                  buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
        if (buffer_.size() < want) buffer_.resize(std::max(want, kReaderChunk));
    }
    while (Held() < want) {
        // Asks for all the free space, not just what is missing, so following frames may arrive in
        // the same call.
        const long n = platform::Receive(socket_, buffer_.data() + end_, buffer_.size() - end_);
        if (n == 0) ThrowClosed(Held() == before, what);
        if (n < 0) {
            if (platform::LastSocketError() == platform::sockerr::kInterrupted) continue;
            ThrowReadFailed(what);
        }
        end_ += static_cast<std::size_t>(n);
    }
}

}  // namespace Wire
