// The two loopback ports of a run and the single-instance lock of its port. The game reaches the
// command channel on the configured port P and the relay on P+1; start-up binds both at once so
// that a port that cannot be used is reported with its cause before anything else starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/owned_socket.h"

namespace Ports {

enum class FailureKind : int { Ok = 0, AddressInUse = 1, AccessDenied = 2, Other = 3 };

struct BindResult {
    Net::OwnedSocket socket;  // the listener; not valid when a step failed
    FailureKind kind = FailureKind::Ok;
    int error = 0;      // Windows Sockets error number
    std::string step;   // "socket", "bind" or "listen"; empty when none failed
};

struct Reservation {
    bool ok = false;
    std::uint16_t command_port = 0;
    Net::OwnedSocket command_socket;
    Net::OwnedSocket relay_socket;
    // The first failure seen.
    std::uint16_t failed_port = 0;
    FailureKind kind = FailureKind::Other;
    int error = 0;
    std::string step;
};

// Validates the port of the options, takes the instance lock and reserves P and P+1, or ends
// the run (64, 5 or 6). A stop while it waits cuts the wait and leaves the run's end as it is.
void Setup();

// A listening TCP socket on 127.0.0.1:port, not inherited by child processes.
BindResult BindLoopback(std::uint16_t port);
Reservation Reserve(const std::vector<std::uint16_t>& candidates, int attempts_first, int delay_ms);
std::string DescribeFailure(const Reservation& reservation);
// "name (pid N)" for the process that listens on the port, or an empty text.
std::string DescribeOwner(std::uint16_t port);

// Closes the reserved sockets (command first, then relay), each taken out of its slot once.
void ReleaseReserved();
// The reserved listening sockets, which their slots own; the channels listen on them without
// taking them out.
Net::Socket ReservedCommandSocket();
// A command socket that the channel had to bind itself, kept in the reserved slot so that the
// run's end (ReleaseReserved) closes it like the reserved one; a run already over closes it now.
void StoreCommandSocket(Net::OwnedSocket socket);
Net::Socket ReservedRelaySocket();

namespace InstanceLock {
// True when the lock of this port is held (or cannot be made at all: the run goes on unlocked);
// false when another holder kept it for the whole time-out.
bool Acquire(int port, int timeout_ms);
void Release();
// The lock's name for a port: "Local\Korvat-Launcher-" + port.
std::string Name(int port);
}  // namespace InstanceLock

}  // namespace Ports
