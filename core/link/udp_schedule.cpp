/*
 * Turns event times into decisions: Step returns a code and the caller does the sending, moving or
 * reporting. Each machine is idle until Init, is fed by its event methods and then polled with
 * Step. Events from before the current start do not count as evidence.
 */
#include "link/udp_schedule.h"

#include <algorithm>

namespace UdpLink {

void HelloRepeater::Init(std::uint64_t now, std::uint32_t server_flags) {
    active = true;
    bound = false;
    last_evidence = 0;
    flags = server_flags;
    start = last_pong = next_hello = now;
    interval = times.first_gap_ms;
    hellos = 0;
}

void HelloRepeater::OnAck(std::uint64_t t) {
    // Acknowledgements and pongs bind only when bit 0 of the server flags is set; other datagrams
    // bind regardless.
    if ((flags & 1u) && active && t >= start) {
        bound = true;
        last_evidence = std::max(last_evidence, t);
    }
}

void HelloRepeater::OnDatagram(std::uint64_t t) {
    if (active && t >= start) {
        bound = true;
        last_evidence = std::max(last_evidence, t);
    }
}

void HelloRepeater::OnPong(std::uint64_t t) {
    if (!active) return;
    last_pong = std::max(last_pong, t);
    if ((flags & 1u) && t >= start) {
        bound = true;
        last_evidence = std::max(last_evidence, t);
    }
}

int HelloRepeater::Step(std::uint64_t now) {
    if (!active) return 0;
    int result = 1;
    if (bound) {
        if (Since(now, last_evidence) < static_cast<std::uint64_t>(times.binding_lost_ms)) return 0;
        bound = false;
        // Moving start forward keeps older evidence from binding again, and next_hello = now lets
        // this same call return 2.
        start = next_hello = now;
        interval = times.first_gap_ms;
        hellos = 0;
        result = 2;
    }
    if (now < next_hello) return 0;
    ++hellos;
    next_hello = now + static_cast<std::uint64_t>(interval);
    // With the defaults and no evidence, hellos fall at 0, 250, 750, 1750, 3750 and 7750 ms, then
    // every 4000.
    interval = std::min(interval * 2, times.max_gap_ms);
    return result;
}

void SilenceWatch::Init(std::uint64_t now) {
    active = true;
    start = last_heard = now;
    last_move = 0;
    moves = 0;
}

void SilenceWatch::Heard(std::uint64_t t) {
    if (!active || t < start) return;
    last_heard = std::max(last_heard, t);
    // Hearing the server restores the full allowance of moves.
    moves = 0;
    if (reported) {
        reported = false;
        came_back = true;
    }
}

int SilenceWatch::Step(std::uint64_t now) {
    if (!active) return 0;
    if (came_back) {
        came_back = false;
        return 3;
    }
    if (!reported && Since(now, last_heard) >= static_cast<std::uint64_t>(times.down_after_ms)) {
        reported = true;
        return 2;
    }
    if (moves >= times.max_moves) return 0;
    // With the defaults and silence from 0, moves come at 6000, 12000 and 18000 ms, with the
    // report at 15000 between them.
    if (now < std::max(last_heard, last_move) + static_cast<std::uint64_t>(times.move_after_ms)) return 0;
    last_move = now;
    ++moves;
    return 1;
}

}  // namespace UdpLink
