#include "base/ports.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/named_lock.h"
#include "platform/process.h"
#include "base/end.h"
#include "base/log.h"
#include "base/options.h"
#include "base/owned_socket.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Ports {
namespace {

// The reserved listeners. A socket is taken out of its slot under the lock and closed outside
// it, so a channel that asks for its listener never waits on a close.
struct ReservedSlots {
    std::mutex lock;
    Net::OwnedSocket command;
    Net::OwnedSocket relay;
};
ReservedSlots g_reserved;

// Puts `socket` in the slot and hands back what the slot held, for the caller to close.
Net::OwnedSocket Exchange(Net::OwnedSocket& slot, Net::OwnedSocket socket) {
    std::lock_guard<std::mutex> guard(g_reserved.lock);
    std::swap(slot, socket);
    return socket;
}

Net::Socket Peek(const Net::OwnedSocket& slot) {
    std::lock_guard<std::mutex> guard(g_reserved.lock);
    return slot.get();
}

std::mutex g_lock_mutex;
platform::NamedLock g_instance_lock;  // guarded by g_lock_mutex

FailureKind KindOf(int error) {
    if (error == platform::sockerr::kAddressInUse) return FailureKind::AddressInUse;
    if (error == platform::sockerr::kAccessDenied) return FailureKind::AccessDenied;
    return FailureKind::Other;
}

void RecordFailure(Reservation& r, std::uint16_t port, const BindResult& b) {
    if (r.failed_port != 0) return;
    r.failed_port = port;
    r.kind = b.kind;
    r.error = b.error;
    r.step = b.step;
}

[[noreturn]] void EndSetup(int code, const std::string& text) {
    Log::Error(text);
    UiState::Set(UiState::ConnectFailed, text);
    Core::Finish(code, text);
}

}  // namespace

BindResult BindLoopback(std::uint16_t port) {
    BindResult out;
    Net::StartWinsock();
    // Closed on every way out but the listening one, which hands it to the caller.
    Net::OwnedSocket socket(Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream));
    if (!socket.valid()) {
        out.kind = FailureKind::Other;
        out.error = platform::LastSocketError();
        out.step = "socket";
        return out;
    }
    // Windows lets a listener take a port whose earlier connections still linger in TIME_WAIT;
    // Linux does so only with SO_REUSEADDR. It never lets two listeners share the port.
    platform::SetReuseAddress(socket.get());
    const char* step = nullptr;
    if (!platform::Bind(socket.get(), platform::LoopbackV4(port))) step = "bind";
    else if (!platform::Listen(socket.get(), -1)) step = "listen";
    if (step) {
        out.error = platform::LastSocketError();
        out.kind = KindOf(out.error);
        out.step = step;
        return out;
    }
    out.socket = std::move(socket);
    return out;
}

Reservation Reserve(const std::vector<std::uint16_t>& candidates, int attempts_first, int delay_ms) {
    Reservation r;
    bool first = true;
    for (std::uint16_t c : candidates) {
        if (c == 0 || c == 65535) continue;
        const int tries = first ? std::max(attempts_first, 1) : 1;
        first = false;
        for (int t = 0; t < tries; ++t) {
            if (t > 0 && !Core::SleepUnlessEnded(delay_ms)) return r;
            BindResult command = BindLoopback(c);
            if (!command.socket.valid()) {
                RecordFailure(r, c, command);
                if (command.kind == FailureKind::Other) break;
                continue;
            }
            // Closed unless its pair binds too.
            BindResult relay = BindLoopback(static_cast<std::uint16_t>(c + 1));
            if (relay.socket.valid()) {
                r.ok = true;
                r.command_port = c;
                r.command_socket = std::move(command.socket);
                r.relay_socket = std::move(relay.socket);
                return r;
            }
            RecordFailure(r, static_cast<std::uint16_t>(c + 1), relay);
            if (relay.kind == FailureKind::Other) break;
        }
    }
    return r;
}

std::string DescribeOwner(std::uint16_t port) {
    const platform::PortListener listener = platform::ListeningPortOwner(port);
    if (!listener.listening || !listener.pid_known) return {};
    const std::string pid = std::to_string(listener.pid);
    std::string name;
    switch (platform::ProcessImageName(listener.pid, name)) {
        case platform::ImageName::Named:
            return (name.empty() ? std::string("a process") : name) + " (pid " + pid + ")";
        case platform::ImageName::AccessDenied:
            return "pid " + pid + " (a system process or another user's, which Windows will not name)";
        case platform::ImageName::Gone:
            break;
    }
    return "pid " + pid +
           ", which is no longer running (a program it started, most likely BeamNG.drive, inherited the socket)";
}

std::string DescribeFailure(const Reservation& r) {
    const std::string port = std::to_string(r.failed_port);
    std::string text;
    if (r.kind == FailureKind::AddressInUse) {
        text = "port " + port + " is in use by another program";
        const std::string owner = DescribeOwner(r.failed_port);
        if (!owner.empty()) text += " - " + owner;
        text += " (check with: " + platform::PortOwnerCommand(r.failed_port) + ")";
    } else if (r.kind == FailureKind::AccessDenied) {
        text = "port " + port + " " + platform::PortAccessDeniedText();
    } else {
        text = "could not open the loopback port " + port + " (" + (r.step.empty() ? "socket" : r.step) +
               " failed with error " + platform::SystemErrorForLog(r.error) + ")";
    }
    return text +
           "; multiplayer cannot work without it. Close that program, or set another \"Port\" in Launcher.cfg and "
           "the same launcher port in the game's Korvat settings";
}

void Setup() {
    const int p = Core::CurrentOptions().port;
    if (p < 1 || p > 65534) {
        EndSetup(64, "Port " + std::to_string(p) +
                         " cannot be used: the command channel needs a port from 1 to 65534 and the relay the one "
                         "above it");
    }
    const Core::Timings& timings = Core::GetTimings();
    if (!InstanceLock::Acquire(p, timings.instance_lock_wait_ms)) {
        // A stop cut the wait: the run's end stands as recorded.
        if (Core::HasEnded()) return;
        EndSetup(5, "Another Korv-Launcher is already running on port " + std::to_string(p) + " - closing");
    }
    Reservation r = Reserve({static_cast<std::uint16_t>(p)}, timings.port_reserve_attempts,
                            timings.port_reserve_delay_ms);
    if (!r.ok) {
        if (Core::HasEnded()) return;
        EndSetup(6, DescribeFailure(r));
    }
    Exchange(g_reserved.command, std::move(r.command_socket)).Reset();
    Exchange(g_reserved.relay, std::move(r.relay_socket)).Reset();
    Log::Debug("loopback channels bound on 127.0.0.1:" + std::to_string(p) + " and " + std::to_string(p + 1));
}

void ReleaseReserved() {
    Exchange(g_reserved.command, {}).Reset();
    Exchange(g_reserved.relay, {}).Reset();
}

Net::Socket ReservedCommandSocket() { return Peek(g_reserved.command); }

void StoreCommandSocket(Net::OwnedSocket socket) {
    Exchange(g_reserved.command, std::move(socket)).Reset();
    // The end may have released the slots just before the store: nothing would close it then.
    if (Core::HasEnded()) Exchange(g_reserved.command, {}).Reset();
}
Net::Socket ReservedRelaySocket() { return Peek(g_reserved.relay); }

namespace InstanceLock {

std::string Name(int port) { return "Local\\Korvat-Launcher-" + std::to_string(port); }

bool Acquire(int port, int timeout_ms) {
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    g_instance_lock.Close();
    // A lock that cannot be made is no reason to refuse the run: it goes on unlocked.
    if (!g_instance_lock.Open(Name(port))) return true;
    // One try, then one more after each slice of the time-out, so that the last try comes at its end.
    const int slice = std::max(1, Core::GetTimings().poll_slice_ms.get());
    for (int waited = 0;; waited += slice) {
        if (g_instance_lock.TryAcquire()) return true;
        if (waited >= timeout_ms || !Core::SleepUnlessEnded(std::min(slice, timeout_ms - waited))) break;
    }
    g_instance_lock.Close();
    return false;
}

void Release() {
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    g_instance_lock.Close();
}

}  // namespace InstanceLock

}  // namespace Ports
