// The command channel's listener and connection: the token check, the take-over of the run's
// server by the game's first connection, and the frame loop.
#include "game/command_channel.h"

#include <charconv>
#include <mutex>
#include <string>

#include "game/loopback_auth.h"
#include "game/relay.h"
#include "link/frame.h"
#include "link/loopback_frame.h"
#include "base/end.h"
#include "base/log.h"
#include "base/options.h"
#include "base/owned_socket.h"
#include "base/ports.h"
#include "base/session_calls.h"
#include "base/session_state.h"
#include "base/text.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "platform/crash_guard.h"

namespace CommandChannel {
namespace {

// Taken before the send lock, never after it.
std::mutex g_connection_lock;
Net::Socket g_connection = Net::kInvalidSocket;
std::mutex g_send_lock;
Net::Socket g_send_socket = Net::kInvalidSocket;

std::string PortText() { return std::to_string(Core::CurrentOptions().port); }

[[noreturn]] void EndRun(const std::string& message) {
    Log::Error(message);
    UiState::Set(UiState::ConnectFailed, message);
    Core::Finish(6, message);
}

bool Authenticate(Net::Socket socket) {
    Net::SetIoTimeout(socket, 5000);
    std::vector<std::uint8_t> payload;
    std::string error;
    if (!Loopback::ReadAuthFrame(socket, payload, error)) {
        Log::Debug("(Command) failed to read the auth frame: " + error);
        return false;
    }
    if (!Loopback::CheckAuthFrame(payload)) {
        Log::Warn("(Command) rejected a connection with a missing/invalid auth token");
        return false;
    }
    Log::Debug("(Command) loopback auth OK");
    Net::SetIoTimeout(socket, 0);
    return true;
}

// The connection becomes the send socket; the first of the run takes the run's server. False
// when the connection was replaced or the run ended meanwhile.
bool Publish(Net::Socket socket, std::string& target, bool& target_taken) {
    std::lock_guard<std::mutex> connection(g_connection_lock);
    std::lock_guard<std::mutex> send(g_send_lock);
    if (g_connection != socket || Core::HasEnded()) return false;
    g_send_socket = socket;
    Core::Options& options = Core::CurrentOptions();
    if (!options.default_server_used) {
        options.default_server_used = true;
        target = options.server;
        target_taken = true;
    }
    return true;
}

void TakeOverRunServer(const std::string& target) {
    std::string host;
    std::uint16_t port = 0;
    if (!ParseHostPort(target, host, port)) {
        Log::Error("Invalid DefaultServer \"" + target + "\": expected host:port");
        return;
    }
    if (Core::CurrentSession().AttachGame(host, port)) {
        Log::Net("the game attached, finishing the join to " + target);
        return;
    }
    Log::Net("auto-connecting to default server " + target);
    Core::CurrentSession().Join(host, port);
}

void FrameLoop(Net::Socket socket) {
    std::vector<std::uint8_t> payload;
    try {
        for (;;) {
            Wire::ReadFrame(socket, payload);
            Dispatch(payload);
        }
    } catch (const SessionFinishedException&) {
        throw;
    } catch (const std::exception& e) {
        Log::Error(std::string("Error while receiving from game on the command channel: ") + e.what());
        Session::LogJoin(
            "the GAME dropped the command channel - the mod is no longer talking to the launcher (game closed, "
            "crashed, or restarted). Errors after this line are the session being torn down, not the cause");
    }
}

// Shuts the connection down and forgets it as the send socket: first the shutdown, which
// releases a sender blocked on a game that stopped reading (that sender holds the send lock),
// then the send lock. The socket itself is closed by its owner, Serve.
void Forget(Net::Socket socket) {
    Net::Shutdown(socket);
    std::lock_guard<std::mutex> send(g_send_lock);
    if (g_send_socket == socket) g_send_socket = Net::kInvalidSocket;
}

// Owns the connection: the run's end unwinds through here too, and must not leave it open.
void ServeConnection(Net::OwnedSocket socket) {
    Log::Game("attached to command channel");
    HandleConnection(socket.get());
    {
        std::lock_guard<std::mutex> connection(g_connection_lock);
        if (g_connection == socket.get()) g_connection = Net::kInvalidSocket;
    }
    socket.Reset();
    Log::Game("detached from command channel, waiting for it to reattach");
}

}  // namespace

void Loop() {
    while (!Core::HasEnded()) {
        ServeGuarded();
        if (Core::HasEnded()) return;
        Core::SleepUnlessEnded(Core::GetTimings().command_restart_ms);
    }
}

namespace {

// Upper-case hexadecimal without leading zeros.
std::string UpperHex(std::uint32_t value) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    std::string text(digits, end);
    for (char& c : text) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
    return text;
}

}  // namespace

bool CrashFilter(std::uint32_t code) { return !Core::HasEnded() && code != platform::kMicrosoftCppExceptionCode; }

// A fault of the processor inside the channel (an access violation) ends this serve instead of
// the run, and the loop serves again; the program's own exceptions pass through to start-up's
// handlers. On POSIX the guard has nothing to take: a fault ends the process there.
void ServeGuarded() {
    std::uint32_t code = 0;
    if (platform::RunCrashGuarded([](void*) { Serve(); }, nullptr, CrashFilter, code)) return;
    Log::Error("the command channel crashed (exception 0x" + UpperHex(code) + "); starting it again");
}

Net::Socket Bind() {
    const Net::Socket reserved = Ports::ReservedCommandSocket();
    if (reserved != Net::kInvalidSocket) return reserved;
    Ports::BindResult bound = Ports::BindLoopback(static_cast<std::uint16_t>(Core::CurrentOptions().port));
    if (!bound.socket.valid())
        EndRun("could not bind the command channel on port " + PortText() + " (" + bound.step + " failed with error " +
               std::to_string(bound.error) + "); multiplayer cannot work - closing");
    // The shipped run always reserved one. The fall-back goes into the same slot, so that the
    // run's end closes it (and so wakes the accept loop) as it closes the reserved socket.
    const Net::Socket listener = bound.socket.get();
    Ports::StoreCommandSocket(std::move(bound.socket));
    return listener;
}

void Serve() {
    Log::Debug("Command channel starting, port: " + PortText());
    const Net::Socket listener = Bind();
    int failures = 0;
    while (!Core::HasEnded()) {
        if (Net::WaitReadable(listener, Core::GetTimings().channel_accept_wait_ms) != 1) continue;
        Net::OwnedSocket socket(platform::Accept(listener, nullptr));
        if (Core::HasEnded()) return;
        if (!socket.valid()) {
            const int error = platform::LastSocketError();
            Log::Error("(Command) accept failed with error: " + std::to_string(error));
            if (++failures >= 50)
                EndRun("the command channel stopped accepting connections (error " + std::to_string(error) +
                       "); multiplayer cannot work - closing");
            Core::SleepUnlessEnded(Core::GetTimings().channel_accept_retry_ms);
            continue;
        }
        Net::MakeNonInheritable(socket.get());
        {
            std::lock_guard<std::mutex> connection(g_connection_lock);
            if (Core::HasEnded()) return;
            g_connection = socket.get();
        }
        ServeConnection(std::move(socket));
        failures = 0;
    }
}

void HandleConnection(Net::Socket socket) {
    if (!Authenticate(socket)) return;
    // Only after the token check: an unproven local connection must not clear what the player
    // is shown. Not while a launcher join is waiting for the game either.
    if (!Core::CurrentSession().IsHoldingForGame()) UiState::ResetSession();
    std::string target;
    bool target_taken = false;
    if (!Publish(socket, target, target_taken)) return;
    if (target_taken && !target.empty()) TakeOverRunServer(target);
    FrameLoop(socket);
    Log::Debug("(Command) Connection closing");
    Relay::TakeClientLuaFlag();
    Forget(socket);
    Core::CurrentSession().Terminate();
    Core::CurrentSession().WaitPrevious();
}

void Send(Wire::PacketId id, std::span<const std::uint8_t> body) {
    const auto frame = Wire::EncodeFrame(body, id, 0);
    std::lock_guard<std::mutex> send(g_send_lock);
    if (g_send_socket == Net::kInvalidSocket) return;
    int error = 0;
    if (!Net::SendAll(g_send_socket, frame.data(), frame.size(), error))
        Log::Debug("(Command) send failed with error: " + std::to_string(error));
}

void Close() {
    std::lock_guard<std::mutex> connection(g_connection_lock);
    if (g_connection == Net::kInvalidSocket) return;
    Forget(g_connection);
    // Serve, which owns the socket, closes it once HandleConnection returns.
    g_connection = Net::kInvalidSocket;
}

}  // namespace CommandChannel
