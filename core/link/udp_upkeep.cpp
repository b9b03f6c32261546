// The upkeep thread of the datagram link: hellos until the binding is proved, pings, route
// checks, and what silence on the path means.
#include <chrono>
#include <cstring>
#include <thread>

#include "link/catalogue.h"
#include "link/little_endian.h"
#include "link/server_link.h"
#include "link/udp_datagram.h"
#include "link/udp_link.h"
#include "link/udp_schedule.h"
#include "link/udp_state.h"
#include "base/log.h"
#include "base/session_state.h"
#include "base/timings.h"

namespace UdpLink {
namespace {

using Detail::Udp;

// The address is compared over its whole array, so bytes a family leaves unused must be filled
// alike in both records for equal routes to match.
bool SameRoute(const Net::RouteRecord& a, const Net::RouteRecord& b) {
    return a.interface_index == b.interface_index && a.family == b.family &&
           std::memcmp(a.local_address, b.local_address, sizeof a.local_address) == 0;
}

// Called when earlier measurements no longer describe the path: after a route change and once the
// path counts as down. A ping of -1 means unknown.
void ResetClockAndPing(Peer& peer) {
    Session::CurrentState().ping_ms.store(-1);
    peer.ClockReset();
}

// The 12-byte body holds the send time in microseconds in bytes 0 to 7 and the value 1 in bytes 8
// to 11.
void SendPing() {
    std::uint8_t body[12];
    Wire::StoreU64(body, Detail::NowMicros());
    Wire::StoreU32(body + 8, 1);
    SendDatagram(Wire::Id::Ping, body);
}

// Arrival stamps in milliseconds. Upkeep notices an arrival by a stamp that differs from its last
// copy, so several arrivals within one turn count as one.
struct Slots {
    std::uint64_t pong = 0, datagram = 0, ack = 0;
    static Slots Read() {
        return {Udp().last_pong_ms.load(), Udp().last_datagram_ms.load(), Udp().last_ack_ms.load()};
    }
};

}  // namespace

// Blocks its thread until the session's terminate flag is raised. Each turn first restarts the
// hello and silence state if the endpoint changed, then feeds in new arrivals, and only then
// decides on hellos, pings and messages, so a datagram that has just arrived can still prevent a
// false alarm.
void Upkeep(Peer& peer) {
    Session::State& state = Session::CurrentState();
    if (state.terminate.load()) return;
    const auto& timings = Core::GetTimings();
    HelloRepeater repeater;
    repeater.times = {timings.udp_hello_first_gap_ms, timings.udp_hello_max_gap_ms, timings.udp_binding_lost_ms};
    SilenceWatch watch;
    watch.times.move_after_ms = timings.udp_move_after_ms;
    watch.times.down_after_ms = timings.udp_down_after_ms;

    // Starting from the present stamps keeps arrivals from before this thread out of the count;
    // only a later change proves the path.
    Slots seen = Slots::Read();
    bool was_ready = false;
    std::string last_token;
    std::uint32_t last_flags = 0;
    bool binding_message_given = false;
    bool pong_silence_reported = false;
    bool route_known = false;
    Net::RouteRecord route;
    std::uint64_t next_route_check = 0;
    std::uint64_t next_ping = 0;

    while (!state.terminate.load()) {
        // Read before the clock, so an arrival recorded between these two lines waits for the next
        // turn instead of carrying a time later than now.
        const Slots now_slots = Slots::Read();
        const std::uint64_t now = Detail::NowMicros() / 1000;
        const std::string token = EndpointToken();
        const bool ready = state.client_id.load() != Session::kNoClientId && LocalPort() != 0 && UsableToken(token);
        const bool broken = ServerLink::IsBroken();
        std::uint32_t flags = ServerLink::ServerFlags();

        // Forgetting the route makes the first lookup after the return a new baseline rather than
        // a change. A pending rebound can be dropped because becoming ready restarts the hellos
        // anyway.
        if (!ready) {
            route_known = false;
            next_route_check = 0;
            Udp().rebound.exchange(false);
        } else {
            if (!broken && now >= next_route_check) {
                // Set before the lookup, so a failed one also waits the full interval; the last
                // known route then stays in place for the next comparison.
                next_route_check = now + static_cast<std::uint64_t>(timings.udp_route_check_ms);
                Net::RouteRecord fresh;
                if (peer.Route(fresh)) {
                    if (route_known && !SameRoute(route, fresh)) {
                        Log::Net("UDP: route to the server changed; moving to a new local port");
                        ResetClockAndPing(peer);
                        // The new path gets the full silence time of its own; the rebound handled
                        // below does not restart the watch.
                        watch.Init(now);
                        RequestRebind();
                    }
                    route = fresh;
                    route_known = true;
                }
            }
            const bool rebound = Udp().rebound.exchange(false);
            const bool changed = token != last_token || flags != last_flags;
            // A new port, token or set of flags needs its own proof of binding, so the hellos
            // start over and both messages may be given again. Setting next_ping to now sends a
            // ping in this same turn.
            if (!was_ready || rebound || changed) {
                repeater.Init(now, flags);
                binding_message_given = false;
                pong_silence_reported = false;
                next_ping = now;
            }
            // A rebound alone must not restart the silence count: the watch's own move to a new
            // port would otherwise keep putting off the moment the path is declared down.
            if (!was_ready || changed) watch.Init(now);
        }
        was_ready = ready;
        last_token = token;
        last_flags = flags;

        // Saved before the arrivals are fed in, so the line below is logged only in the turn that
        // goes from unbound to bound.
        const bool was_bound = repeater.bound;
        // The stamp is passed on rather than now, so silence is measured from the arrival and not
        // from the turn that noticed it.
        if (now_slots.pong != seen.pong) {
            seen.pong = now_slots.pong;
            repeater.OnPong(seen.pong);
            watch.Heard(seen.pong);
        }
        if (now_slots.datagram != seen.datagram) {
            seen.datagram = now_slots.datagram;
            repeater.OnDatagram(seen.datagram);
            watch.Heard(seen.datagram);
        }
        if (now_slots.ack != seen.ack) {
            seen.ack = now_slots.ack;
            repeater.OnAck(seen.ack);
            watch.Heard(seen.ack);
        }
        if (!was_bound && repeater.bound)
            Log::Debug("(UDP) endpoint bound: the server acknowledged it or its datagrams are arriving");

        if (ready && !broken) {
            // Any nonzero step means a hello is due; 2 also says that a binding was lost to
            // silence, which is why only that one is logged.
            const int step = repeater.Step(now);
            if (step == 2)
                Log::Debug("(UDP) nothing from the server for " + std::to_string(timings.udp_binding_lost_ms / 1000) +
                           " s; saying UdpHello again until it comes back");
            if (step != 0) SendHello();
        }

        if (now >= next_ping) {
            SendPing();
            const std::uint64_t samples = peer.ClockSamples();
            // Pings go out quickly until the clock has 8 samples: with 7 the fast gap still
            // applies, with 8 the slow one. While the link is not ready the gap is always the slow
            // one.
            const int gap = ready && samples < 8 ? timings.udp_ping_fast_ms : timings.udp_ping_slow_ms;
            next_ping = now + static_cast<std::uint64_t>(gap);
        }

        if (ready && !broken) {
            const std::uint64_t pong_quiet = Since(now, repeater.last_pong);
            const bool silent = repeater.active && pong_quiet >= static_cast<std::uint64_t>(timings.udp_pong_silence_ms);
            // Acts only when the state flips, so one silence gives one line and one extra hello,
            // however many turns it lasts.
            if (silent != pong_silence_reported) {
                pong_silence_reported = silent;
                if (silent) {
                    Log::Net("UDP path silent " + std::to_string(pong_quiet / 1000) + " s (no Pong); repeating UdpHello");
                    SendHello();
                } else {
                    Log::Debug("(UDP) Pongs are back");
                }
            }
            // Said once per restart of the hellos, after at least six without proof. Bit 0 of the
            // server's flags decides whether the missing answer points to loss or is normal.
            if (!binding_message_given && !repeater.bound && repeater.hellos >= 6) {
                binding_message_given = true;
                const bool acknowledges = (flags & 1u) != 0;
                Log::Net("UDP binding not confirmed yet; repeating UdpHello every " +
                         std::to_string(timings.udp_hello_max_gap_ms / 1000) + " s" +
                         (acknowledges ? " (the server acknowledges every binding and no acknowledgement came back: "
                                         "our Hellos or its replies are lost on the way)"
                                       : " (expected while no other player sends positions)"));
            }
            // Whole seconds, rounded down: 12999 ms reads as 12. Taken before Step so that the
            // text shows the silence the decision was based on.
            const std::string quiet = std::to_string(Since(now, watch.last_heard) / 1000);
            switch (watch.Step(now)) {
            case 1:
                Log::Net("UDP: nothing from the server for " + quiet +
                         " s; moving to a new local port (a VPN or NAT may be holding a mapping that drops its replies)");
                RequestRebind();
                break;
            case 2:
                ResetClockAndPing(peer);
                Log::Error("UDP: nothing from the server for " + quiet +
                           " s - other players' cars stand still and the ping is unknown. The server's datagrams do not "
                           "get back to this computer: a VPN, proxy or firewall on the way drops them. Let the launcher "
                           "or this server bypass the VPN.");
                // True reports the path as down, false below as working again.
                peer.SendUdpState(true, "Nothing from the server over UDP for " + quiet + " s");
                break;
            case 3:
                Log::Net("UDP: the server's datagrams arrive again");
                peer.SendUdpState(false, "The server's datagrams arrive again");
                break;
            default:
                break;
            }
        }
        // The turn length is also the resolution of every wait above and about the longest a
        // raised terminate flag goes unnoticed here.
        std::this_thread::sleep_for(std::chrono::milliseconds(timings.udp_upkeep_turn_ms));
    }
}

}  // namespace UdpLink
