/*
 * Runs one session with the server over TLS on a TCP socket. Run connects, completes the handshake
 * and enters RunConnected, where the peer joins and a loop passes each packet from ReceivePacket
 * to the peer. The socket and the welcome data sit behind locks and the status flags are atomics,
 * while the receive buffer has no lock and belongs to the reading thread. A failed packet read or
 * a failed Send goes to OnBroken, which either ends the session or marks the link broken, so that
 * the loop asks the peer to resume.
 */
#include "link/server_link.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "link/body.h"
#include "link/catalogue.h"
#include "link/compression.h"
#include "link/frame.h"
#include "link/little_endian.h"
#include "link/link_resume.h"
#include "link/peer_scope.h"
#include "link/server_frames.h"
#include "link/server_link_state.h"
#include "base/end.h"
#include "base/run_part.h"
#include "base/log.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace ServerLink {
namespace {

constexpr int kReceiveBufferBytes = 4194304;
constexpr std::size_t kSendBatchBytes = 65536;

using Detail::Link;

// Lets the peer hand on what it holds for the game before the thread may block. Without a
// registered peer it does nothing.
void BeforeWait() {
    if (Peer* peer = Link().peer.load()) peer->BeforeWait();
}

Session::State& State() { return Session::CurrentState(); }
bool Terminating() { return State().terminate.load(); }

// Only the number leaves the lock, ownership stays with the link. The number can be out of date as
// soon as this returns, which is why Leave compares it a second time.
Net::Socket CurrentSocket() {
    std::lock_guard<std::mutex> guard(Link().socket_lock);
    return Link().socket.get();
}

// Shuts the socket down without closing it, so the link still owns it and the number cannot be
// reused while another thread is using it.
void ShutDownSocket() {
    std::lock_guard<std::mutex> guard(Link().socket_lock);
    Net::Shutdown(Link().socket.get());
}

Net::OwnedSocket TakeSocket() { return ExchangeSocket(Net::OwnedSocket{}); }

// The detail is shown only if the session was not ending already, so the reason of an earlier end
// is kept. The flag is therefore set after the test, not before it.
void EndSession(const FrameVerdict& verdict) {
    Log::Write(verdict.category, verdict.log_line);
    if (!Terminating()) UiState::SetDisconnected(verdict.detail);
    State().terminate.store(true);
}

void ReportConnectFailure(Peer& peer, const std::string& text) {
    UiState::Set(UiState::ConnectFailed, text);
    peer.SendNotice(text);
}

// A join that the session's end cut short. The run's end (a stop) is said as such and shows no
// failure: the state of the end stands. Any other end of the session came from the game side
// (it closed or disconnected), which the game is told.
void ReportAbandonedJoin(Peer& peer, const std::string& when) {
    if (Core::HasEnded()) {
        Log::Core("the join was stopped " + when + ": the run is ending");
        return;
    }
    Log::Warn("the join was abandoned " + when +
              " - the session had already been ended (the game closed or disconnected); this is NOT a server or "
              "network fault");
    ReportConnectFailure(peer, "The game closed before the join finished");
}

// The detail text goes along only when the state is Disconnected; with another state the game gets
// the end kind and an empty tail, so that an unrelated text is not taken for the reason.
void SendEndNotice(Peer& peer) {
    std::string detail;
    const std::uint8_t code = UiState::Get(detail);
    if (code != UiState::Disconnected) detail.clear();
    Wire::PacketWriter body;
    body.WriteU8(static_cast<std::uint8_t>(State().end_kind.load()));
    body.WriteTail(detail);
    peer.SendToGame(Wire::Id::SessionClosed, body.Body());
}

// The address text of the current join takes precedence over the numeric address. The same key
// goes to the TLS connect and later to Resume, so both name the server alike.
std::string ServerKey(const std::string& address, int port) {
    const std::string& text = Session::CurrentJoin().address_text;
    return text.empty() ? address + ":" + std::to_string(port) : text;
}

void DropUndispatched(const Packet& packet) {
    Log::Debug("(TCP) no dispatcher for packet (" + std::to_string(packet.category) + ", " +
               std::to_string(packet.sub_code) + ")");
}

// From the TLS session up to the end of the session.
void RunConnected(Peer& peer, const std::string& address, int port, const std::string& server_key) {
    ::Session::LogJoin("TLS: up, certificate accepted");
    Link().tls_up.store(true);
    peer.RunJoin();

    bool has_token;
    std::uint32_t window;
    {
        std::lock_guard<std::mutex> guard(Link().welcome_lock);
        has_token = Link().welcome.has_token;
        window = Link().welcome.resume_window_s;
    }
    // This is decided only after the join, when the welcome data can be read. As long as
    // `resumable` is false, OnBroken ends the session, so a link that fails during the join is not
    // resumed.
    if (ResumeBlockReason(State().ending_logged.load(), State().end_kind.load() == Session::EndKind::Refused,
                          Terminating(), has_token) == 0) {
        Link().resumable.store(true);
        ::Session::LogJoin("link: the server offers session resume (window " + std::to_string(window) + " s)");
    }

    while (!Terminating()) {
        Packet packet;
        if (ReceivePacket(packet)) {
            peer.Dispatch(std::move(packet));
            continue;
        }
        // ReceivePacket returns false both for an ended session and for a broken link. Only the
        // second is worth a Resume; if that succeeds, the loop reads on from the new stream,
        // otherwise the session closes below.
        if (Link().broken.load() && !Terminating() && peer.Resume(address, port, server_key)) continue;
        break;
    }

    BeforeWait();
    // From here on a failing send must end the session: the loop that would have resumed a broken
    // link is no longer running.
    Link().resumable.store(false);
    // A link still broken at this point was not resumed. The state is set before SendEndNotice,
    // which reads it to tell the game the reason.
    if (Link().broken.load() && !Session::Ending()) {
        UiState::SetDisconnected("Connection to the server lost");
        State().terminate.store(true);
    }
    SendEndNotice(peer);
    // The orderly goodbye needs a working link and an end that was logged. In other cases Run just
    // closes the socket.
    if (State().ending_logged.load() && Link().tls_up.load() && !Link().broken.load()) Leave();
}

// TLS is closed before the socket it runs on. After Leave both are closed already, so this has to
// work on a closed session and an empty socket too.
void CloseAtEnd() {
    Link().tls.Close();
    TakeSocket().Reset();
}

}  // namespace

namespace Detail {

LinkState& Link() { return Core::RunPart<LinkState>::Current(); }

// The first test makes sure that the four length bytes can be read at all. 4ull widens the sum to
// 64 bits: a length of 0xFFFFFFFF would otherwise wrap to 3 and look complete.
bool ReceiveBuffer::HoldsWholeFrame() const {
    return Available() >= 4 && Available() >= 4ull + Wire::LoadU32(bytes.data() + begin);
}

// Reads only when the buffer is empty, since new bytes are written from its start and would
// overwrite unread ones. False with `failed` unset means that nothing has arrived yet.
bool ReceiveBuffer::TryFill(Tls::Session& tls, bool& failed) {
    if (Available() > 0) return true;
    std::size_t got = 0;
    if (!tls.TryReadSome(bytes.data(), kChunk, got, failed)) return false;
    begin = 0;
    end = got;
    return true;
}

// When all n bytes are held, assign copies them in one step, without the zero-filling that resize
// would do first. Otherwise the vector gets its final size and Read fills it in place. After a
// failure its content is incomplete and must not be used.
bool ReceiveBuffer::ReadInto(Tls::Session& tls, std::vector<std::uint8_t>& destination, std::size_t n) {
    if (Available() >= n) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(begin);
        destination.assign(from, from + static_cast<std::ptrdiff_t>(n));
        begin += n;
        return true;
    }
    destination.resize(n);
    return Read(tls, destination.data(), n);
}

// Blocks until n bytes are in place. With n = 10 and 4 bytes held, it copies the 4, reads a chunk,
// takes 6 from it and leaves `begin` at 6 for the next call. The buffer may be overwritten inside
// the loop because the loop is entered only once the held bytes are used up.
bool ReceiveBuffer::Read(Tls::Session& tls, std::uint8_t* destination, std::size_t n) {
    const std::size_t held = std::min(n, Available());
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
              bytes.begin() + static_cast<std::ptrdiff_t>(begin + held), destination);
    begin += held;
    std::size_t done = held;
    while (done < n) {
        const std::size_t left = n - done;
        // A rest of a whole TLS record or more goes straight into place: the buffer saves calls
        // only where one record holds several frames, and would copy the bytes once more.
        if (left >= kDirectRead) return tls.Read(destination + done, left);
        std::size_t got = 0;
        if (!tls.ReadSome(bytes.data(), kChunk, got)) return false;
        begin = 0;
        end = got;
        const std::size_t take = std::min(left, got);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take), destination + done);
        begin = take;
        done += take;
    }
    return true;
}

}  // namespace Detail

void Peer::Dispatch(Packet&& packet) { DropUndispatched(packet); }
bool Peer::Resume(const std::string&, int, const std::string&) { return false; }
void Peer::SendToGame(Wire::PacketId, std::span<const std::uint8_t>) {}
void Peer::SendNotice(const std::string&) {}

// The peer can be absent, because PeerScope names it only while Run is active; the packet is then
// logged and dropped.
void Dispatch(Packet&& packet) {
    if (Peer* peer = Link().peer.load())
        peer->Dispatch(std::move(packet));
    else
        DropUndispatched(packet);
}

// Returns an invalid socket on every failure, and the caller tells an abandoned connect from a
// failed one by the session's state. `report_failure` silences only the error line of a failed
// connect; the join log still gets its entry.
Net::OwnedSocket Connect(const std::string& address, int port, int timeout_ms, bool report_failure) {
    platform::SocketAddress target;
    if (port < 1 || port > 65535 || !platform::ParseNumericAddress(address, static_cast<std::uint16_t>(port), target)) {
        Log::Error("Client: could not build the server address for " + address);
        return {};
    }
    Net::OwnedSocket s(Net::OpenSocket(target.family(), platform::SockType::Stream));
    if (!s.valid()) {
        Log::Error("Client: socket failed! Error code: " + std::to_string(platform::LastSocketError()));
        return {};
    }
    // The receive buffer is sized before the connect because TCP settles its window scale during
    // the connection handshake, and a later increase might not take full effect.
    platform::SetBufferSizes(s.get(), kReceiveBufferBytes, 0);
    const bool v6 = target.family() == platform::Family::IPv6;
    ::Session::LogJoin("TCP: connecting to " + address + ":" + std::to_string(port) + (v6 ? " (IPv6)" : " (IPv4)"));
    // The connect waits in slices that look at the session's end, so that a stop ends a connect
    // to a silent address at once instead of after the system's own retries.
    int error = 0;
    // A timeout below 1 means no limit of our own: INT_MAX milliseconds is about 24 days.
    const bool ok = Net::ConnectWithTimeout(s.get(), target, timeout_ms < 1 ? INT_MAX : timeout_ms, error,
                                            [] { return Terminating() || Core::HasEnded(); });
    if (!ok) {
        if (error == platform::sockerr::kInterrupted && (Terminating() || Core::HasEnded())) {
            ::Session::LogJoin("TCP: connect abandoned BY US - the session was already ending");
            return {};
        }
        // The system's own number and words: 111 (Connection refused) here, 10061 on Windows.
        const std::string code = platform::SystemErrorForLog(error);
        if (report_failure) Log::Error("Client: connect failed! Error code: " + code);
        ::Session::LogJoin("TCP: connect FAILED, error code " + code +
                           (error == platform::sockerr::kTimedOut && timeout_ms > 0
                                ? " - no answer within " + std::to_string(timeout_ms / 1000) + " s"
                                : std::string()) +
                           " - the server did not accept a connection (down, wrong port, or blocked on the way)");
        return {};
    }
    ::Session::LogJoin("TCP: connected");
    return s;
}

// Small frames would otherwise wait for the acknowledgement of earlier ones. A failure costs only
// latency, so the link carries on.
void DisableNagle(Net::Socket socket) {
    if (!platform::SetNoDelay(socket))
        Log::Debug("(TCP) failed to set TCP_NODELAY: " + std::to_string(platform::LastSocketError()));
}

// Owns a session from the connect to the close and lets no exception out, so the caller learns of
// the outcome through the session and UI state. Each failing path sets `terminate`, which the
// other loops of the link look at.
void Run(const std::string& address, int port, Peer& peer) {
    // The peer serves this run of the link alone: it is gone from the state before Run returns.
    const Wire::PeerScope<Peer> scope(Link().peer, peer);
    try {
        Net::StartWinsock();
        Link().handshake_limit.store(true);
        Link().running.store(true);
        // The check is installed before the TLS connect, so that the session's end can cut the
        // handshake short as well as the later reads.
        Link().tls.SetAbortCheck([] { return Terminating() || Core::HasEnded(); });

        Net::OwnedSocket connected = Connect(address, port, Core::GetTimings().link_connect_timeout_ms, true);
        // The session's end is asked about first: a connect that was given up because of it also
        // yields an invalid socket, and would otherwise be reported as an unreachable server.
        if (!connected.valid() && Terminating()) {
            ReportAbandonedJoin(peer, "while connecting to the server");
        } else if (!connected.valid()) {
            ReportConnectFailure(peer, "Could not reach the server");
            State().terminate.store(true);
        } else {
            // The link owns it from here; the number stays in use until the link lets it go.
            const Net::Socket s = connected.get();
            // Puts the new socket in and closes whatever the link held before. The exchange also
            // empties the receive buffer, so the first read starts with this stream's bytes.
            ExchangeSocket(std::move(connected)).Reset();
            Log::Net("connected to " + address + ":" + std::to_string(port));
            DisableNagle(s);
            const std::string key = ServerKey(address, port);
            ::Session::LogJoin("TLS: starting the 1.3 handshake with " + key);
            std::string error;
            if (!Link().tls.Connect(s, key, error)) {
                if (Terminating()) {
                    ::Session::LogJoin("TLS: handshake aborted BY US - the session was already ending; the underlying report was \"" +
                                       error + "\"");
                    ReportAbandonedJoin(peer, "before TLS finished");
                } else {
                    ::Session::LogJoin("TLS: handshake FAILED - " + error);
                    Log::Error("TLS setup failed: " + error);
                    UiState::Set(UiState::ConnectFailed, error);
                    State().terminate.store(true);
                    peer.SendNotice(error);
                }
            } else {
                RunConnected(peer, address, port, key);
            }
        }
    } catch (const SessionFinishedException&) {
        // The run has ended; its end was recorded by whoever finished it.
        State().terminate.store(true);
    } catch (const std::exception& e) {
        Log::Error(std::string("(TCP) the server link failed: ") + e.what());
        State().terminate.store(true);
    } catch (...) {
        Log::Error("(TCP) the server link failed with an unknown error");
        State().terminate.store(true);
    }
    // However the thread leaves (a dispatch that threw skips the end of the receive loop), what
    // the dispatch held for the game goes out now: held frames would otherwise wait for the
    // next writer, which may be a later session's first packet.
    try {
        BeforeWait();
    } catch (...) {
        Log::Error("(TCP) handing on the packets held for the game failed");
    }
    try {
        CloseAtEnd();
    } catch (...) {
        Log::Error("(TCP) closing the server link failed");
    }
    Link().tls_up.store(false);
    // Cleared only after the close, because WaitUntilStopped takes it as the sign that the socket
    // has been dealt with.
    Link().running.store(false);
}

// Brings the link back to its starting state, and must not run beside a link thread: the receive
// buffer is cleared without a lock. Storing an empty welcome also removes the old token, which
// could otherwise make the next session count as resumable.
void ResetState() {
    Session::JoinRecord& join = Session::CurrentJoin();
    join.address_text.clear();
    join.host.clear();
    join.port = 0;
    Link().handshake_limit.store(true);
    Link().resumable.store(false);
    Link().broken.store(false);
    Link().tls_up.store(false);
    StoreWelcome(WelcomeBody{});
    Link().tls.Close();
    Link().receive.Clear();
    // No link thread runs now, so nobody else can still own a socket that was left behind.
    TakeSocket().Reset();
}

// Leaves a working link alone and cuts one that is still connecting, still in its TLS handshake or
// broken.
void CutIfNotUp() {
    if (!Link().tls_up.load() || Link().broken.load()) Terminate();
}

// Shuts down the socket but neither closes it nor sets `terminate`. The reading thread notices
// through its failed read, and OnBroken then decides between the session's end and a resume.
void Terminate() {
    std::lock_guard<std::mutex> guard(Link().socket_lock);
    if (!Link().socket.valid()) return;
    Log::Debug("Terminating TCP Socket: " + std::to_string(Link().socket.get()));
    Net::Shutdown(Link().socket.get());
}

// Polls the flag, so it can overrun `ms` by about one check interval. It asks nobody to stop; the
// caller has to arrange that first. With `ms` at 0 it looks just once.
bool WaitUntilStopped(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Link().running.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(Core::GetTimings().link_stop_check_ms));
    }
    return true;
}

bool IsBroken() { return Link().broken.load(); }
bool IsRunning() { return Link().running.load(); }
bool IsTlsUp() { return Link().tls_up.load(); }
std::uint32_t ServerFlags() { return Link().server_flags.load(); }
std::string PeerFingerprint() { return Link().tls.PeerFingerprint(); }

// Reads the fields in order: client id in bytes 0 to 3, token in 4 to 35, window in 36 and 37,
// flags in 38 to 41. A body that ends earlier is still accepted and the rest keep their defaults;
// only one under 4 bytes fails.
bool ParseWelcome(std::span<const std::uint8_t> body, WelcomeBody& out) {
    out = WelcomeBody{};
    if (body.size() < 4) return false;
    out.client_id = Wire::LoadU32(body.data());
    if (body.size() < 36) return true;
    std::copy(body.begin() + 4, body.begin() + 36, out.resume_token.begin());
    // The token counts as present as soon as one of its bytes is not zero.
    for (std::uint8_t b : out.resume_token) out.has_token |= b != 0;
    if (body.size() < 38) return true;
    const std::uint16_t window = Wire::LoadU16(body.data() + 36);
    // A window of 0 keeps the default, and 900 is cut to 600 seconds.
    if (window != 0) out.resume_window_s = std::min<std::uint32_t>(window, 600);
    if (body.size() < 42) return true;
    out.server_flags = Wire::LoadU32(body.data() + 38);
    return true;
}

// The flags are also kept in an atomic, so ServerFlags can read them without taking the lock.
void StoreWelcome(const WelcomeBody& welcome) {
    std::lock_guard<std::mutex> guard(Link().welcome_lock);
    Link().welcome = welcome;
    Link().server_flags.store(welcome.server_flags);
}

WelcomeBody Welcome() {
    std::lock_guard<std::mutex> guard(Link().welcome_lock);
    return Link().welcome;
}

// Returns the next packet that passes the checks, blocking as long as it takes. False means that
// the session is ending or that the link broke; the caller tells them apart by the `broken` flag.
bool ReceivePacket(Packet& out) {
    for (;;) {
        if (Terminating()) return false;
        // While a whole frame is buffered the reads below do not wait, so the peer can go on
        // collecting packets. It is told to hand them on only when the next read might block.
        if (!Link().receive.HoldsWholeFrame()) BeforeWait();
        std::uint8_t length_bytes[4];
        if (!Link().receive.Read(Link().tls, length_bytes, 4)) {
            OnBroken("Socket Closed Code 3");
            return false;
        }
        const std::uint32_t length = Wire::LoadU32(length_bytes);
        // Read once per frame, so that the length and the id are judged by the same rule even if
        // the flag changes in between.
        const bool limited = Link().handshake_limit.load();
        FrameVerdict verdict = CheckFrameLength(length, limited);
        if (verdict.kind == FrameVerdict::End) {
            EndSession(verdict);
            return false;
        }
        // The header apart and the body straight into the packet: no copy of the payload on the
        // way. The length check above leaves at least the header's three bytes.
        std::uint8_t header[Wire::kFrameHeaderBytes];
        if (!Link().receive.Read(Link().tls, header, sizeof header) ||
            !Link().receive.ReadInto(Link().tls, out.body, length - Wire::kFrameHeaderBytes)) {
            OnBroken("Socket Closed Code 5");
            return false;
        }
        verdict = CheckFrameParts(header, limited, out);
        if (verdict.kind == FrameVerdict::End) {
            EndSession(verdict);
            return false;
        }
        // The frame was consumed in full, so the stream stands at the next length field and the
        // loop can go on.
        if (verdict.kind == FrameVerdict::Drop) {
            Log::Write(verdict.category, verdict.log_line);
            continue;
        }
        if (LiftsHandshakeLimit(out)) Link().handshake_limit.store(false);
        return true;
    }
}

// The time limit covers only the arrival of the first bytes. Once some are there, ReceivePacket
// takes over and waits for the rest of the frame without a limit, so a frame that starts in time
// may finish late. `timed_out` separates a quiet link, which stays usable, from a failed one.
bool ReceivePacketWithin(Packet& out, int ms, bool& timed_out) {
    timed_out = false;
    if (!Link().receive.HoldsWholeFrame()) BeforeWait();
    // A readable socket is not yet a frame: TLS records of its own (session tickets) wake the
    // wait too, so the wait goes on until application bytes are there or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        bool failed = false;
        if (Link().receive.TryFill(Link().tls, failed)) break;
        if (failed) {
            OnBroken("Socket Closed Code 6");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            return false;
        }
        if (!Link().tls.WaitReadable(static_cast<int>(left), failed)) {
            if (!failed) {
                timed_out = true;
                return false;
            }
            OnBroken("Socket Closed Code 6");
            return false;
        }
    }
    return ReceivePacket(out);
}

// Does not go through OnBroken: a failure here ends the session even if it is resumable.
bool ReadExact(void* destination, std::size_t n) {
    std::string reason;
    if (!Link().tls.IsOpen())
        reason = "Invalid Socket";
    else if (!Link().receive.Read(Link().tls, static_cast<std::uint8_t*>(destination), n))
        reason = "Socket Closed Code 1";
    else
        return true;
    if (!Session::Ending()) UiState::SetDisconnected(reason);
    State().terminate.store(true);
    return false;
}

// `stall_ms` limits the silence between two arrivals, not the whole read: with 5000, a sender that
// delivers something every 4 seconds is never cut off. Each arrival restarts the clock.
bool ReadExactWithin(void* destination, std::size_t n, int stall_ms, bool& stalled) {
    stalled = false;
    auto* out = static_cast<std::uint8_t*>(destination);
    // Buffered bytes come earlier in the stream than anything TLS still has, so they must be used
    // first.
    const std::size_t held = std::min(n, Link().receive.Available());
    std::copy(Link().receive.bytes.begin() + static_cast<std::ptrdiff_t>(Link().receive.begin),
              Link().receive.bytes.begin() + static_cast<std::ptrdiff_t>(Link().receive.begin + held), out);
    Link().receive.begin += held;
    std::size_t done = held;
    auto last_data = std::chrono::steady_clock::now();
    std::string reason;
    while (done < n) {
        bool failed = false;
        std::size_t got = 0;
        if (Link().tls.TryReadSome(out + done, n - done, got, failed)) {
            done += got;
            last_data = std::chrono::steady_clock::now();
            continue;
        }
        if (failed || !Link().tls.IsOpen()) {
            reason = "Socket Closed Code 1";
            break;
        }
        // Leaves without a reason and with `stalled` false, since the session's own end is the
        // cause.
        if (Terminating()) break;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_data).count();
        if (quiet >= stall_ms) {
            stalled = true;
            break;
        }
        // Waits in short slices so that the session's end is noticed. With a poll slice of 100, a
        // limit of 250 and 200 ms of silence, the wait is 50 ms; it is at least 1.
        const int slice = std::max(1, std::min<int>(Core::GetTimings().poll_slice_ms, static_cast<int>(stall_ms - quiet)));
        if (!Link().tls.WaitReadable(slice, failed) && failed) {
            reason = "Socket Closed Code 1";
            break;
        }
    }
    if (done == n) return true;
    // A stall sets no text here, as `reason` is empty then; the caller sees it in `stalled`. The
    // session ends in either case.
    if (!reason.empty() && !Session::Ending()) UiState::SetDisconnected(reason);
    State().terminate.store(true);
    return false;
}

namespace {

// What every send goes through: refused without a report while the link is broken; a closed
// session or a failed write breaks the link.
template <typename Write>
bool Checked(Write&& write) {
    if (Link().broken.load()) return false;
    if (!Link().tls.IsOpen()) {
        OnBroken("Invalid Socket");
        return false;
    }
    if (!write()) {
        OnBroken("Socket Closed Code 2");
        return false;
    }
    return true;
}

}  // namespace

bool Send(Wire::PacketId id, std::span<const std::uint8_t> body) {
    return Checked([&] { return WriteFrame(id, body); });
}

// Compresses if the sending rule says so and writes header and body in one call. It skips the
// tests in Checked, so it also writes while `broken` is set, and a direct caller has to handle a
// failure itself.
bool WriteFrame(Wire::PacketId id, std::span<const std::uint8_t> body) {
    // Each sending thread keeps its buffers from frame to frame; one that a large frame grew is
    // let go after it, so that no thread holds a megabyte for the rest of the run.
    constexpr std::size_t kKeptBytes = 64 * 1024;
    thread_local std::vector<std::uint8_t> compressed, frame;
    const std::uint8_t flags = Wire::ApplySendingRule(body, compressed);
    frame.clear();
    Wire::AppendFrame(frame, flags ? std::span<const std::uint8_t>(compressed) : body, id, flags);
    const bool written = Link().tls.Write(frame.data(), frame.size());
    if (frame.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(frame);
    if (compressed.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(compressed);
    return written;
}

// True means that the frame was taken, not that it was sent: it may wait in the batch until Flush.
// On a broken or closed link nothing is added.
bool SendBatch::Add(Wire::PacketId id, std::span<const std::uint8_t> body) {
    const bool held = Checked([&] {
        const std::uint8_t flags = Wire::ApplySendingRule(body, compressed_);
        Wire::AppendFrame(bytes_, flags ? std::span<const std::uint8_t>(compressed_) : body, id, flags);
        return true;
    });
    // About four full TLS records: enough to take the per-write costs off a burst, small enough
    // that the first packet of a long burst does not wait long for the last.
    return held && (bytes_.size() < kSendBatchBytes || Flush());
}

bool SendBatch::Flush() {
    if (bytes_.empty()) return true;
    // The held frames are lost with a link that broke meanwhile, as a Send at this moment would be.
    const bool sent = Checked([&] { return Link().tls.Write(bytes_.data(), bytes_.size()); });
    bytes_.clear();
    return sent;
}

// Decides what a failure means. Without a resumable session, or once the session is ending or
// refused, it sets `terminate`; otherwise it only marks the link broken and the receive loop goes
// on to resume.
void OnBroken(const std::string& reason) {
    if (!Link().resumable.load() || Session::Ending() || State().end_kind.load() == Session::EndKind::Refused) {
        if (!Session::Ending()) UiState::SetDisconnected(reason);
        State().terminate.store(true);
        return;
    }
    // A sender and the receiver can both notice the same break. The exchange lets just the first
    // one log it and shut the socket down.
    if (Link().broken.exchange(true)) return;
    Log::Warn("(TCP) the link to the server broke (" + reason + ")");
    ::Session::LogJoin("link: broken (" + reason + ") - the session is resumable, not ending it");
    // Wakes a receiver that is still blocked in a read, when a sender found the break, so that
    // RunConnected gets to its resume step.
    ShutDownSocket();
}

// Says goodbye first, then waits for the server to close its side, then frees the session and the
// socket. Closing at once could make the system reset the connection and lose data still on its
// way.
void Leave() {
    const Net::Socket s = CurrentSocket();
    if (s == Net::kInvalidSocket) return;
    const auto& timings = Core::GetTimings();
    const auto start = std::chrono::steady_clock::now();
    // Both layers get the short timeout before the shutdown, so that a server that no longer reads
    // cannot hold up the end.
    Link().tls.SetIoTimeout(timings.link_leave_io_timeout_ms);
    Net::SetIoTimeout(s, timings.link_leave_io_timeout_ms);
    const bool sent = Link().tls.Shutdown();
    // The socket may have been exchanged during the shutdown; waiting on the old number could then
    // touch another connection.
    if (CurrentSocket() == s) {
        const int r = Net::RecvWithTimeout(s, timings.link_leave_close_wait_ms);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const std::string what = sent ? "close_notify and FIN" : "FIN (no close_notify: the TLS layer had failed)";
        if (r == 0)
            ::Session::LogJoin("link: left the server the orderly way (" + what + "; it closed its side after " +
                               std::to_string(elapsed) + " ms)");
        else if (r == 1)
            Log::Debug("(TCP) the connection failed while leaving (" + what + " sent, after " + std::to_string(elapsed) +
                       " ms)");
        else
            Log::Warn("(TCP) the server did not close the connection within " +
                      std::to_string(timings.link_leave_close_wait_ms / 1000) + " s of our leaving; closing it anyway");
    }
    // The TLS object outlives this connection, so the short timeout is taken back for its next
    // use.
    Link().tls.SetIoTimeout(0);
    Link().tls.Close();
    TakeSocket().Reset();
}

void CloseTlsAndSocket() {
    Link().tls.Close();
    TakeSocket().Reset();
}

Tls::Session& TlsSession() { return Link().tls; }

// Swaps under the lock and returns the previous socket, which the caller now owns and must close.
// The buffer is cleared outside the lock, so no other thread may be reading when a valid socket is
// put in.
Net::OwnedSocket ExchangeSocket(Net::OwnedSocket socket) {
    // Bytes of the previous stream never belong to the next one.
    if (socket.valid()) Link().receive.Clear();
    std::lock_guard<std::mutex> guard(Link().socket_lock);
    std::swap(Link().socket, socket);
    return socket;
}

void SetResumable(bool resumable) { Link().resumable.store(resumable); }
// Sets the flag alone: unlike OnBroken it logs nothing and does not touch the socket. While it is
// true, Send and SendBatch refuse their frames.
void SetBroken(bool broken) { Link().broken.store(broken); }
void SetHandshakeLimit(bool limited) { Link().handshake_limit.store(limited); }

}  // namespace ServerLink
