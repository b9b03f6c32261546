// Every wait constant of the core, in one record whose defaults are the system's own values.
// Tests shorten them through Core::MutableTimings(); nothing else writes them.
//
// Each subsystem keeps its waits in its own section below.
#pragma once

#include <atomic>

namespace Core {

// One wait constant in milliseconds (or a count). Threads that live as long as the process
// (the presence thread) read the record while a test changes it, so each value is a relaxed
// atomic that reads and writes like an int.
class Timing {
public:
    constexpr Timing(int value) : value_(value) {}
    Timing(const Timing& other) : value_(other.get()) {}
    Timing& operator=(const Timing& other) { return *this = other.get(); }
    Timing& operator=(int value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator int() const { return get(); }
    int get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> value_;
};

struct Timings {
    // --- runtime: instance lock and loopback ports
    Timing instance_lock_wait_ms = 2000;
    Timing port_reserve_attempts = 3;
    Timing port_reserve_delay_ms = 1500;
    // --- runtime: polling slices
    Timing poll_slice_ms = 100;
    // --- directory access: every request to the directory service
    Timing directory_connect_timeout_ms = 10000;
    Timing directory_io_timeout_ms = 20000;
    // --- link: server link and its TLS session
    Timing link_leave_io_timeout_ms = 500;     // close_notify and FIN when leaving the server
    Timing link_leave_close_wait_ms = 2000;    // the server's close after our leaving
    Timing link_stop_check_ms = 20;            // ServerLink::WaitUntilStopped
    Timing link_tls_handshake_ms = 60000;     // the whole TLS handshake, as long as the join's silence bound
    Timing link_connect_timeout_ms = 10000;   // the join's TCP connect, as the delivery network's
    // --- game: start, process watch and exit diagnosis
    Timing game_failed_start_pause_ms = 5000;    // after every way of starting failed
    Timing game_steam_appear_ms = 120000;        // for the game to appear after asking Steam
    Timing game_stub_extension_ms = 30000;       // more time for each new launcher stub seen
    Timing game_stub_successor_ms = 30000;       // for the game after a stub exited
    Timing game_copy_successor_ms = 10000;       // for a copy that took over from a quick quit
    Timing game_quick_quit_ms = 15000;           // a code-0 quit before this may be a hand-over
    Timing game_early_stop_ms = 30000;           // an error exit before this points to beamng.log
    Timing game_follow_step_ms = 500;            // process snapshots while waiting for the game
    Timing game_copy_step_ms = 250;              // process snapshots while waiting for a copy
    Timing game_link_stop_ms = 3000;             // for the server link's thread at the game's end
    // --- join: handshake, check at join and the manifest transfer
    Timing handshake_silence_ms = 60000;       // no packet at all while waiting for the challenge/Welcome
    Timing join_reply_slice_ms = 30000;        // a quiet slice of a reply wait, then a Ping
    Timing manifest_silence_ms = 30000;        // a manifest transfer without progress
    Timing manifest_transfer_total_ms = 600000;  // a whole manifest transfer, however it is kept alive
    // --- game: folder watcher
    Timing watcher_quiet_ms = 2000;   // a burst of changes is reported after this much quiet
    Timing watcher_burst_ms = 15000;  // or at the first change this long after the burst began
    // --- runtime: rich presence
    Timing presence_idle_wake_ms = 5000;       // the presence thread's pass without a change
    Timing presence_handshake_wait_ms = 2000;  // for Discord's reply to the handshake
    Timing presence_handshake_step_ms = 50;
    // --- integrity: in-session re-checks
    Timing recheck_interval_ms = 60000;  // from the end of one re-check to a change-triggered one
    // --- game bridge: the command and relay channels
    Timing loopback_auth_deadline_ms = 5000;   // the whole first frame of a loopback connection
    Timing channel_accept_wait_ms = 200;       // one wait for a connection on a listening socket
    Timing channel_accept_retry_ms = 200;      // after a failed accept
    Timing command_restart_ms = 1000;          // before the command channel serves again
    Timing relay_backlog_warn_ms = 5000;       // frames queued for a game that has not connected
    Timing relay_link_close_wait_ms = 3000;    // the server link's own end after the session's end
    Timing game_answer_step_ms = 10;           // polls of the game's answer to the ready question
    // --- link: resume after a broken link
    Timing resume_connect_timeout_ms = 5000;      // each attempt's connect
    Timing resume_io_timeout_ms = 10000;          // every blocking read or write of an attempt
    Timing resume_answer_ms = 10000;              // the answer to Resume
    Timing resume_token_turns = 20;               // turns waiting for the new endpoint token
    Timing resume_token_turn_ms = 250;
    Timing resume_sleep_step_ms = 50;             // the back-off sleep's slices
    // --- link: datagram link and its upkeep
    Timing udp_socket_timeout_ms = 250;           // receive and send time-out of the datagram socket
    Timing udp_token_checks = 100;                // waiting for the endpoint token at the start
    Timing udp_token_check_ms = 50;
    Timing udp_retired_socket_ms = 1000;          // a retired socket stays open this long
    Timing udp_drop_report_ms = 5000;             // at most one report of dropped datagrams per this
    Timing udp_upkeep_turn_ms = 50;
    Timing udp_route_check_ms = 250;
    Timing udp_ping_fast_ms = 250;                // while the clock has fewer than 8 samples
    Timing udp_ping_slow_ms = 1000;
    Timing udp_hello_first_gap_ms = 250;          // the hello schedule's first gap, doubled up to the cap
    Timing udp_hello_max_gap_ms = 4000;
    Timing udp_binding_lost_ms = 5000;            // a bound endpoint without evidence this long
    Timing udp_pong_silence_ms = 3000;
    Timing udp_move_after_ms = 6000;              // silence before each move to a new local port
    Timing udp_down_after_ms = 15000;             // silence before udp_down
    // --- content: downloads of the server's mods, the queue wait and the hold
    Timing content_stall_ms = 60000;         // a download that receives nothing this long fails
    Timing content_keepalive_ms = 15000;     // Ping to the server while the delivery network sends
    Timing content_game_poll_ms = 10;        // for the game to confirm a mod it loaded
    Timing cdn_connect_timeout_ms = 10000;
    Timing cdn_io_timeout_ms = 20000;
    // A delivery-network body slower than this many bytes a second over a whole window is
    // abandoned for the server link (each read alone is bounded by the I/O time-out only).
    Timing cdn_min_bytes_per_s = 4096;
    Timing cdn_slow_window_ms = 30000;
    Timing join_hold_timeout_ms = 600000;    // for the game to attach to the held join
    Timing join_hold_keepalive_ms = 15000;   // Ping while the join holds the server
};

const Timings& GetTimings();
Timings& MutableTimings();
void ResetTimings();

}  // namespace Core
