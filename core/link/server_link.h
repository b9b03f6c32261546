// The launcher's one TCP connection to the game server, under TLS 1.3 with certificate
// pinning. One link per run of the core: ServerLink::Run is the link thread's body for one join;
// any thread sends through ServerLink::Send.
//
// The link thread owns the socket: only it closes it. Other threads that must cut the link
// shut the socket down, which releases every read or write blocked on it; closing it from
// another thread would let the system hand the same number to a new socket at once while the
// link thread still uses it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/packet.h"
#include "link/tls_session.h"
#include "base/net.h"
#include "base/owned_socket.h"

namespace ServerLink {

struct WelcomeBody {
    std::uint32_t client_id = 0;
    bool has_token = false;  // at least one token byte is not zero: the server offers resume
    std::array<std::uint8_t, 32> resume_token{};
    std::uint32_t resume_window_s = 30;
    std::uint32_t server_flags = 0;
};

// What the link calls in the subsystems around it, handed to Run by the caller above and kept
// for as long as that run of the link lasts. A member left as it is here does nothing (a packet
// with no dispatcher is dropped with a Debug line).
class Peer {
public:
    virtual ~Peer() = default;
    // The join driver: handshake, content sync, queue and hold, on the link thread once TLS is
    // up; returns when the join is done or failed.
    virtual void RunJoin() {}
    // Every server packet of the receive loop, handled before the next one is read.
    virtual void Dispatch(Packet&& packet);
    // One resume episode after the link broke: true when the link is up again.
    virtual bool Resume(const std::string& address, int port, const std::string& server_key);
    // A packet to the game (the end notice SessionClosed).
    virtual void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body);
    // A notice the player must see in the game.
    virtual void SendNotice(const std::string& text);
    // Called on the link thread before it waits for the server: whatever the dispatch of the
    // packets so far held back goes out now.
    virtual void BeforeWait() {}
};
// Hands one server packet to the peer of the link's current run, as the receive loop does (the
// join driver's hold reads the link while it waits, so a server that closes or talks meanwhile
// is not left unread). The link thread only.
void Dispatch(Packet&& packet);

// A connected socket, or one that is not valid. A time-out below 1 sets no deadline of ours;
// either way the connect waits in slices and is abandoned once the session is ending (no
// failure: nothing but the join's own line). `report_failure` adds an Error line for a failed
// connect.
Net::OwnedSocket Connect(const std::string& address, int port, int timeout_ms, bool report_failure = false);
void DisableNagle(Net::Socket socket);

// The link thread's body for one join; `peer` serves this run of the link and must outlive it.
void Run(const std::string& address, int port, Peer& peer);
void ResetState();
void CutIfNotUp();
// Shuts the socket down from any thread; the link thread closes it as it ends.
void Terminate();
bool WaitUntilStopped(int ms);
bool IsBroken();
bool IsRunning();
bool IsTlsUp();
std::uint32_t ServerFlags();
std::string PeerFingerprint();
bool ParseWelcome(std::span<const std::uint8_t> body, WelcomeBody& out);
void StoreWelcome(const WelcomeBody& welcome);
WelcomeBody Welcome();

// Link thread only.
bool ReceivePacket(Packet& out);
bool ReceivePacketWithin(Packet& out, int ms, bool& timed_out);
bool ReadExact(void* destination, std::size_t n);
// The same, but a stream that delivers nothing for stall_ms ends the read (stalled set); every
// wait is a slice that looks at the terminate flag. Either failure sets terminate.
bool ReadExactWithin(void* destination, std::size_t n, int stall_ms, bool& stalled);

// Any thread.
bool Send(Wire::PacketId id, std::span<const std::uint8_t> body);
bool WriteFrame(Wire::PacketId id, std::span<const std::uint8_t> body);

// Frames of one sending thread written to the stream together: Add frames them as Send would
// (the same refusals and the same sending rule), Flush writes them in one go. A writer that
// knows more frames follow at once (the relay with a burst of the game's packets in hand) thus
// pays one TLS record and one system call for the burst instead of one for each packet; it must
// flush before it waits for anything. Frames of other threads may go between two flushes.
class SendBatch {
public:
    // False, as from Send, when the frame cannot go; a batch that has grown past its limit is
    // flushed here.
    bool Add(Wire::PacketId id, std::span<const std::uint8_t> body);
    // True when nothing was held or everything went out; a failed write breaks the link as a
    // failed Send does.
    bool Flush();
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> compressed_;
};

void OnBroken(const std::string& reason);
// The link thread only (the socket's owner): the orderly leave, and the plain close.
void Leave();
void CloseTlsAndSocket();

// For link resume, on the link thread: the TLS session, the socket hand-over (the link takes
// `socket` and gives the previous one back to the caller, whose holder closes it), and the
// resume flags.
Tls::Session& TlsSession();
Net::OwnedSocket ExchangeSocket(Net::OwnedSocket socket);
void SetResumable(bool resumable);
void SetBroken(bool broken);
// A new connection starts with the handshake's frame limit again.
void SetHandshakeLimit(bool limited);

}  // namespace ServerLink
