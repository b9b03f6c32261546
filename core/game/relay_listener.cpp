// The relay listener: one thread per run that accepts the game's traffic connection, checks its
// token and hands its frames to the filter, one connection at a time.
#include <string>
#include <system_error>
#include <utility>

#include "game/loopback_auth.h"
#include "game/relay_state.h"
#include "link/loopback_frame.h"
#include "link/server_link.h"
#include "base/end.h"
#include "base/log.h"
#include "base/options.h"
#include "base/owned_socket.h"
#include "base/ports.h"
#include "base/session_calls.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Relay {

using Detail::RelayState;

namespace {

[[noreturn]] void EndRun(const std::string& message) {
    Log::Error(message);
    UiState::Set(UiState::ConnectFailed, message);
    Core::Finish(6, message);
}

std::string TrafficPortText() { return std::to_string(Core::CurrentOptions().port + 1); }

// The game's connection of one turn of the listener, once the relay's state names it. On every
// way out of the turn, an exception's too, the state forgets it before it is shut down and
// closed, so that no other thread can reach a number the system may hand out again.
class TurnConnection {
public:
    explicit TurnConnection(Net::OwnedSocket socket) : socket_(std::move(socket)) {}
    ~TurnConnection() { Drop(); }
    TurnConnection(const TurnConnection&) = delete;
    TurnConnection& operator=(const TurnConnection&) = delete;

    Net::Socket get() const { return socket_.get(); }
    // Forgets and closes it now (once; later calls do nothing).
    void Drop() { DropConnection(socket_.Release()); }

private:
    Net::OwnedSocket socket_;
};

// Accepts one connection: the socket, or none when the turn should start again (the run's end
// is checked by the caller).
Net::OwnedSocket AcceptOne(int& failures) {
    const Net::Socket listener = RelayState().listen_socket.load();
    if (listener == Net::kInvalidSocket) return {};
    if (Net::WaitReadable(listener, Core::GetTimings().channel_accept_wait_ms) != 1) return {};
    Net::OwnedSocket socket(platform::Accept(listener, nullptr));
    if (Core::HasEnded()) return {};
    if (!socket.valid()) {
        const int error = platform::LastSocketError();
        Log::Debug("(Relay) accept failed with error: " + std::to_string(error));
        if (++failures >= 50)
            EndRun("the loopback traffic channel stopped accepting connections (error " + std::to_string(error) +
                   "); multiplayer cannot work - closing");
        Core::SleepUnlessEnded(Core::GetTimings().channel_accept_retry_ms);
        return {};
    }
    failures = 0;
    return socket;
}

bool Authenticate(Net::Socket socket) {
    Net::SetIoTimeout(socket, 5000);
    if (!platform::SetNoDelay(socket))
        Log::Debug("(Relay) failed to set TCP_NODELAY: " + std::to_string(platform::LastSocketError()));
    Log::Debug("(Relay) Game Connected!");
    std::vector<std::uint8_t> payload;
    std::string error;
    bool ok = Loopback::ReadAuthFrame(socket, payload, error);
    if (!ok) Log::Debug("(Relay) failed to read the auth frame: " + error);
    ok = ok && Loopback::CheckAuthFrame(payload);
    if (!ok) {
        Log::Warn("(Relay) rejected a connection with a missing/invalid auth token");
        return false;
    }
    Log::Debug("(Relay) loopback auth OK");
    Net::SetIoTimeout(socket, 0);
    return true;
}

// Publishes the connection as the game's: the backlog and the kept client code go out first,
// under the same hold of the relay lock, so no writer can slip a newer frame in before them.
bool Publish(Net::Socket socket) {
    std::lock_guard<std::mutex> connection(RelayState().connection_lock);
    if (RelayState().connection != socket || Core::HasEnded()) return false;
    std::lock_guard<std::mutex> relay(RelayState().relay_lock);
    Detail::SetGameSocketLocked(socket);
    Detail::FlushQueuedLocked();
    Detail::FlushClientLuaLocked();
    return true;
}

void Serve(TurnConnection& connection) {
    const Net::Socket socket = connection.get();
    RelayState().traffic_up.store(true);
    // Frames that arrived together go to the server together; the batch is flushed before every
    // wait for the game, so a lone packet leaves at once.
    Wire::FrameReader reader(socket);
    GameBurst burst;
    try {
        for (;;) {
            if (!reader.HasWholeFrame()) burst.Flush();
            FilterGameFrame(reader.Next(), burst);
        }
    } catch (const std::exception& e) {
        burst.WriteLines();
        Log::Debug(std::string("(Relay) game traffic channel closed: ") + e.what());
    }
    burst.Flush();
    RelayState().traffic_up.store(false);
    // Shut down before taking the relay lock: a writer blocked sending to a game that stopped
    // reading holds that lock, and only the shutdown releases its send.
    Net::Shutdown(socket);
    {
        std::lock_guard<std::mutex> relay(RelayState().relay_lock);
        if (RelayState().game_socket == socket) Detail::SetGameSocketLocked(Net::kInvalidSocket);
    }
    connection.Drop();
    Core::CurrentSession().Terminate();
}

}  // namespace

bool TrafficUp() { return RelayState().traffic_up.load(); }

void AcceptLoop() {
    if (Core::HasEnded()) return;
    RelayState().listen_socket.store(Ports::ReservedRelaySocket());
    if (RelayState().listen_socket.load() == Net::kInvalidSocket) {
        if (Core::HasEnded()) return;
        EndRun("could not bind the loopback traffic channel on port " + TrafficPortText() +
               "; multiplayer cannot work - closing");
    }
    int failures = 0;
    while (!Core::HasEnded()) {
        Net::OwnedSocket accepted = AcceptOne(failures);
        if (!accepted.valid()) continue;
        Net::MakeNonInheritable(accepted.get());
        {
            std::lock_guard<std::mutex> lock(RelayState().connection_lock);
            if (Core::HasEnded()) return;
            RelayState().connection = accepted.get();
        }
        TurnConnection connection(std::move(accepted));
        if (!Authenticate(connection.get())) continue;
        if (!Publish(connection.get())) continue;
        Serve(connection);
    }
}

void AcceptThread() {
    // Nothing may leave a thread body.
    try {
        AcceptLoop();
    } catch (const SessionFinishedException&) {
        // The run's end is already recorded.
    } catch (const std::exception& e) {
        Log::Error(std::string("(Relay) the traffic channel stopped on an error: ") + e.what());
    } catch (...) {
        Log::Error("(Relay) the traffic channel stopped on an unknown error");
    }
}

void StartAcceptThread(ServerSide& server) {
    std::lock_guard<std::mutex> lock(RelayState().thread_lock);
    if (RelayState().accept_thread.joinable()) return;
    // A run starts for a game that has not asked for clock service yet: a game of an earlier run
    // in this process must not leave the stamps on for the next one.
    RelayState().clock_service.store(false);
    RelayState().server.store(&server);
    try {
        RelayState().accept_thread = std::thread(AcceptThread);
    } catch (...) {
        // No listener: nothing holds the session's side (std::system_error goes on to the caller).
        RelayState().server.store(nullptr);
        throw;
    }
}

void JoinAcceptThread() {
    std::lock_guard<std::mutex> lock(RelayState().thread_lock);
    if (RelayState().accept_thread.joinable()) {
        if (RelayState().accept_thread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        RelayState().accept_thread.join();
    }
    RelayState().accept_thread = std::thread();
    RelayState().listen_socket.store(Net::kInvalidSocket);
    // The listener's run is over: the session's side is not reached any more.
    RelayState().server.store(nullptr);
}

void Close() {
    std::lock_guard<std::mutex> connection(RelayState().connection_lock);
    const Net::Socket socket = RelayState().connection;
    if (socket == Net::kInvalidSocket) return;
    // The shutdown releases the listener's read and any writer blocked in a send, so that the
    // relay lock below can be had. The listener closes the socket itself once its read returns:
    // closing it here would let the system hand the number to a new socket while the listener
    // still reads from it.
    Net::Shutdown(socket);
    {
        std::lock_guard<std::mutex> relay(RelayState().relay_lock);
        if (RelayState().game_socket == socket) Detail::SetGameSocketLocked(Net::kInvalidSocket);
    }
    RelayState().connection = Net::kInvalidSocket;
}

void DropConnection(Net::Socket socket) {
    if (socket == Net::kInvalidSocket) return;
    {
        std::lock_guard<std::mutex> lock(RelayState().connection_lock);
        if (RelayState().connection == socket) RelayState().connection = Net::kInvalidSocket;
    }
    // The listener's own socket: it is closed here whether Close already forgot it or not.
    Net::ShutdownAndClose(socket);
}

}  // namespace Relay
