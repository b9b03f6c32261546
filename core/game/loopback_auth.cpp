/*
 * Reads the first frame that the game sends on a loopback connection and checks the token in it. A
 * frame is a four-byte length followed by the payload: three leading bytes, then the token.
 * ReadAuthFrame only collects the payload; the caller must pass it to CheckAuthFrame before
 * relying on the connection. Both reads share one deadline.
 */
#include "game/loopback_auth.h"

#include <algorithm>
#include <chrono>

#include "link/little_endian.h"
#include "base/end.h"
#include "base/loopback_token.h"
#include "base/timings.h"

namespace Loopback {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `count` bytes before the deadline, waiting in slices so that the run's end
// cuts the wait as well.
bool ReadBefore(Net::Socket socket, std::uint8_t* out, std::size_t count, Clock::time_point deadline,
                const char* what, std::string& error) {
    std::size_t got = 0;
    while (got < count) {
        if (Core::HasEnded()) {
            error = "the run ended";
            return false;
        }
        // Worked out anew in each round, so a peer that sends single bytes cannot stretch the
        // wait. Less than a full millisecond rounds down to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = std::string("no complete ") + what + " within " +
                    std::to_string(Core::GetTimings().loopback_auth_deadline_ms) + " ms";
            return false;
        }
        // With 120 ms left and a slice of 50, a silent peer is waited for in steps of about 50, 50
        // and 20 ms. The minimum of 1 below prevents waits of zero length, which would spin.
        const int slice = static_cast<int>(std::min<long long>(left, Core::GetTimings().poll_slice_ms));
        const int ready = Net::WaitReadable(socket, std::max(slice, 1));
        if (ready < 0) {
            error = std::string("waiting for the ") + what + " failed with error " +
                    std::to_string(platform::LastSocketError());
            return false;
        }
        if (ready == 0) continue;
        const long n = platform::Receive(socket, out + got, count - got);
        if (n == 0) {
            error = got == 0 && std::string(what) == "frame length" ? "the game closed the connection"
                                                                     : std::string("the game closed the connection in the middle of a ") + what;
            return false;
        }
        if (n < 0) {
            const int e = platform::LastSocketError();
            // No data was lost in these cases, so the loop tries again, still bound by the
            // deadline.
            if (e == platform::sockerr::kInterrupted || e == platform::sockerr::kWouldBlock) continue;
            error = std::string("reading the ") + what + " from the game failed with error " + std::to_string(e);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool CheckAuthFrameAgainst(std::span<const std::uint8_t> payload, const std::string& token) {
    // Without this an empty token would match a payload of just the three leading bytes.
    if (token.empty()) return false;
    // The size test must come first, as the following tests read the bytes 0 to 2.
    if (payload.size() < 3 || payload[2] > 1) return false;
    if (payload[0] != 7 || payload[1] != 17) return false;
    const auto body = payload.subspan(3);
    if (body.size() != token.size()) return false;
    // Differences are gathered over the whole token instead of stopping at the first, so the time
    // taken does not show how many leading bytes were right.
    unsigned difference = 0;
    for (std::size_t i = 0; i < body.size(); ++i)
        difference |= static_cast<unsigned>(body[i] ^ static_cast<std::uint8_t>(token[i]));
    return difference == 0;
}

bool CheckAuthFrame(std::span<const std::uint8_t> payload) {
    return CheckAuthFrameAgainst(payload, LoopbackToken::Current());
}

bool ReadAuthFrame(Net::Socket socket, std::vector<std::uint8_t>& payload, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(Core::GetTimings().loopback_auth_deadline_ms);
    std::uint8_t length_bytes[4];
    if (!ReadBefore(socket, length_bytes, 4, deadline, "frame length", error)) return false;
    const std::uint32_t length = Wire::LoadU32(length_bytes);
    // Checked before the resize, so a length claimed by the peer cannot cause a large allocation.
    if (length > kMaxAuthFrameLength) {
        error = "a first frame of " + std::to_string(length) + " bytes is longer than a token frame";
        return false;
    }
    payload.resize(length);
    // An empty frame is read successfully here; CheckAuthFrame then refuses it as too short.
    if (length == 0) return true;
    return ReadBefore(socket, payload.data(), length, deadline, "frame", error);
}

}  // namespace Loopback
