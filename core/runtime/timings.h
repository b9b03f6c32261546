// Every wait constant of the core, in one record whose defaults are the system's own values.
// Tests shorten them through Core::MutableTimings(); nothing else writes them.
//
// Each subsystem keeps its waits in its own section below.
#pragma once

namespace Core {

struct Timings {
    // --- runtime: instance lock and loopback ports
    int instance_lock_wait_ms = 2000;
    int port_reserve_attempts = 3;
    int port_reserve_delay_ms = 1500;
    // --- runtime: polling slices
    int poll_slice_ms = 100;
    // --- directory access: every request to the directory service
    int directory_connect_timeout_ms = 10000;
    int directory_io_timeout_ms = 20000;
    // --- link: server link and its TLS session
    int link_leave_io_timeout_ms = 500;     // close_notify and FIN when leaving the server
    int link_leave_close_wait_ms = 2000;    // the server's close after our leaving
    int link_stop_check_ms = 20;            // ServerLink::WaitUntilStopped
};

const Timings& GetTimings();
Timings& MutableTimings();
void ResetTimings();

}  // namespace Core
