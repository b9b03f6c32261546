// The upkeep's two small state machines, pure over the time passed in (whole milliseconds of
// the monotonic clock): when to say UdpHello again, and when silence on the datagram path
// means moving to a new local port or telling the player.
#pragma once

#include <cstdint>

namespace UdpLink {

// The hello schedule's gaps and the binding's lifetime; defaults are the system's values.
struct HelloTimes {
    std::int32_t first_gap_ms = 250;
    std::int32_t max_gap_ms = 4000;
    std::int32_t binding_lost_ms = 5000;
};

struct HelloRepeater {
    bool active = false;
    bool bound = false;
    std::uint32_t flags = 0;
    std::uint64_t start = 0;
    std::uint64_t last_evidence = 0;
    std::uint64_t last_pong = 0;
    std::uint64_t next_hello = 0;
    std::int32_t interval = 250;
    std::int32_t hellos = 0;
    HelloTimes times;

    void Init(std::uint64_t now, std::uint32_t server_flags);
    void OnAck(std::uint64_t t);
    void OnDatagram(std::uint64_t t);
    void OnPong(std::uint64_t t);
    // 0 nothing to do, 1 send a hello, 2 the binding was lost: say so and send a hello.
    int Step(std::uint64_t now);
};

struct SilenceTimes {
    std::int32_t move_after_ms = 6000;
    std::int32_t down_after_ms = 15000;
    std::uint32_t max_moves = 3;
};

struct SilenceWatch {
    bool active = false;
    bool reported = false;
    bool came_back = false;
    std::uint64_t start = 0;
    std::uint64_t last_heard = 0;
    std::uint64_t last_move = 0;
    std::uint32_t moves = 0;
    SilenceTimes times;

    void Init(std::uint64_t now);
    void Heard(std::uint64_t t);
    // 0 nothing, 1 move to a new local port, 2 report the silence, 3 report that it ended.
    int Step(std::uint64_t now);
};

// now - then, 0 when the clock reading is older than the event.
inline std::uint64_t Since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace UdpLink
