#include "link/loopback_frame.h"

#include <stdexcept>

#include "link/frame.h"
#include "link/little_endian.h"

namespace Wire {

void RecvExact(Net::Socket socket, std::uint8_t* destination, std::size_t count, const std::string& what) {
    std::size_t got = 0;
    while (got < count) {
        const long n = platform::Receive(socket, destination + got, count - got);
        if (n == 0) {
            if (got == 0) throw std::runtime_error("the game closed the connection");
            throw std::runtime_error("the game closed the connection in the middle of a " + what);
        }
        if (n < 0) {
            if (platform::LastSocketError() == platform::sockerr::kInterrupted) continue;
            throw std::runtime_error("reading the " + what + " from the game failed with error " +
                                     std::to_string(platform::LastSocketError()));
        }
        got += static_cast<std::size_t>(n);
    }
}

void ReadFrame(Net::Socket socket, std::vector<std::uint8_t>& buffer) {
    std::uint8_t length_bytes[4];
    RecvExact(socket, length_bytes, 4, "frame length");
    const std::uint32_t length = LoadU32(length_bytes);
    if (length > kMaxFrameLength)
        throw std::runtime_error("frame of " + std::to_string(length) + " bytes is over the " +
                                 std::to_string(kMaxFrameLength) + "-byte limit; dropping the connection");
    buffer.resize(length);
    if (length == 0) return;
    RecvExact(socket, buffer.data(), length, "frame");
}

}  // namespace Wire
