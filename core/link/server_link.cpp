#include "link/server_link.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "link/body.h"
#include "link/catalogue.h"
#include "link/compression.h"
#include "link/frame.h"
#include "link/little_endian.h"
#include "link/link_resume.h"
#include "link/server_frames.h"
#include "base/end.h"
#include "base/log.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace ServerLink {
namespace {

constexpr int kReceiveBufferBytes = 4194304;
constexpr std::size_t kSendBatchBytes = 65536;

// The socket is handed over under this lock: the owner takes it to close it, other threads
// only shut it down while holding the lock, so a shut-down never meets a reused number.
std::mutex g_socket_lock;
Net::Socket g_socket = Net::kInvalidSocket;

Tls::Session g_tls;
std::atomic<bool> g_handshake_limit{true};
std::atomic<bool> g_tls_up{false};
std::atomic<bool> g_running{false};
std::atomic<bool> g_resumable{false};
std::atomic<bool> g_broken{false};
std::atomic<std::uint32_t> g_server_flags{0};
std::mutex g_welcome_lock;
WelcomeBody g_welcome;
std::mutex g_hooks_lock;
Hooks g_hooks;
std::atomic<void (*)()> g_before_wait{nullptr};

void BeforeWait() {
    if (auto* before_wait = g_before_wait.load()) before_wait();
}

// What the link thread has taken from the TLS stream but not yet used. One TLS read fetches up
// to a record's worth, so a run of small frames costs one call into TLS instead of two a frame.
// Only the link thread touches it; a new socket starts it empty.
struct ReceiveBuffer {
    static constexpr std::size_t kChunk = 65536;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kChunk);
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t Available() const { return end - begin; }
    bool HoldsWholeFrame() const { return Available() >= 4 && Available() >= 4ull + Wire::LoadU32(bytes.data() + begin); }
    void Clear() { begin = end = 0; }

    // Takes whatever application data is there without waiting; false with failed set on an
    // error of the stream.
    bool TryFill(bool& failed) {
        if (Available() > 0) return true;
        std::size_t got = 0;
        if (!g_tls.TryReadSome(bytes.data(), kChunk, got, failed)) return false;
        begin = 0;
        end = got;
        return true;
    }

    // Exactly n bytes: first what is held, then from the stream.
    bool Read(std::uint8_t* destination, std::size_t n) {
        const std::size_t held = std::min(n, Available());
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                  bytes.begin() + static_cast<std::ptrdiff_t>(begin + held), destination);
        begin += held;
        std::size_t done = held;
        while (done < n) {
            const std::size_t left = n - done;
            // A large rest goes straight into place instead of through the buffer.
            if (left >= kChunk) return g_tls.Read(destination + done, left);
            std::size_t got = 0;
            if (!g_tls.ReadSome(bytes.data(), kChunk, got)) return false;
            begin = 0;
            end = got;
            const std::size_t take = std::min(left, got);
            std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take), destination + done);
            begin = take;
            done += take;
        }
        return true;
    }
};
ReceiveBuffer g_receive;

Session::State& State() { return Session::CurrentState(); }
bool Terminating() { return State().terminate.load(); }

Net::Socket CurrentSocket() {
    std::lock_guard<std::mutex> guard(g_socket_lock);
    return g_socket;
}

void ShutDownSocket() {
    std::lock_guard<std::mutex> guard(g_socket_lock);
    Net::Shutdown(g_socket);
}

Net::Socket TakeSocket() { return ExchangeSocket(Net::kInvalidSocket); }

void EndSession(const FrameVerdict& verdict) {
    Log::Write(verdict.category, verdict.log_line);
    if (!Terminating()) UiState::SetDisconnected(verdict.detail);
    State().terminate.store(true);
}

void ReportConnectFailure(const Hooks& hooks, const std::string& text) {
    UiState::Set(UiState::ConnectFailed, text);
    if (hooks.send_notice) hooks.send_notice(text);
}

void SendEndNotice(const Hooks& hooks) {
    std::string detail;
    const std::uint8_t code = UiState::Get(detail);
    if (code != UiState::Disconnected) detail.clear();
    Wire::PacketWriter body;
    body.WriteU8(static_cast<std::uint8_t>(State().end_kind.load()));
    body.WriteTail(detail);
    if (hooks.send_to_game) hooks.send_to_game(Wire::Id::SessionClosed, body.Body());
}

std::string ServerKey(const std::string& address, int port) {
    const std::string& text = Session::CurrentJoin().address_text;
    return text.empty() ? address + ":" + std::to_string(port) : text;
}

// From the TLS session up to the end of the session.
void DispatchWith(const Hooks& hooks, Packet&& packet) {
    if (hooks.dispatch)
        hooks.dispatch(std::move(packet));
    else
        Log::Debug("(TCP) no dispatcher for packet (" + std::to_string(packet.category) + ", " +
                   std::to_string(packet.sub_code) + ")");
}

void RunConnected(const Hooks& hooks, const std::string& address, int port, const std::string& server_key) {
    ::Session::LogJoin("TLS: up, certificate accepted");
    g_tls_up.store(true);
    if (hooks.run_join) hooks.run_join();

    bool has_token;
    std::uint32_t window;
    {
        std::lock_guard<std::mutex> guard(g_welcome_lock);
        has_token = g_welcome.has_token;
        window = g_welcome.resume_window_s;
    }
    if (ResumeBlockReason(State().ending_logged.load(), State().end_kind.load() == Session::EndKind::Refused,
                          Terminating(), has_token) == 0) {
        g_resumable.store(true);
        ::Session::LogJoin("link: the server offers session resume (window " + std::to_string(window) + " s)");
    }

    while (!Terminating()) {
        Packet packet;
        if (ReceivePacket(packet)) {
            DispatchWith(hooks, std::move(packet));
            continue;
        }
        if (g_broken.load() && !Terminating() && hooks.resume && hooks.resume(address, port, server_key)) continue;
        break;
    }

    BeforeWait();
    g_resumable.store(false);
    if (g_broken.load() && !Session::Ending()) {
        UiState::SetDisconnected("Connection to the server lost");
        State().terminate.store(true);
    }
    SendEndNotice(hooks);
    if (State().ending_logged.load() && g_tls_up.load() && !g_broken.load()) Leave();
}

void CloseAtEnd() {
    g_tls.Close();
    const Net::Socket s = TakeSocket();
    if (s != Net::kInvalidSocket && !Net::ShutdownAndClose(s))
        Log::Debug("(TCP) closing the server socket failed: error " + std::to_string(platform::LastSocketError()));
}

}  // namespace

void SetHooks(Hooks hooks) {
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    g_before_wait.store(hooks.before_wait);
    g_hooks = std::move(hooks);
}

Hooks CurrentHooks() {
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    return g_hooks;
}
void Dispatch(Packet&& packet) { DispatchWith(CurrentHooks(), std::move(packet)); }

Net::Socket Connect(const std::string& address, int port, int timeout_ms) {
    platform::SocketAddress target;
    if (port < 1 || port > 65535 || !platform::ParseNumericAddress(address, static_cast<std::uint16_t>(port), target)) {
        Log::Error("Client: could not build the server address for " + address);
        return Net::kInvalidSocket;
    }
    const Net::Socket s = Net::OpenSocket(target.family(), platform::SockType::Stream);
    if (s == Net::kInvalidSocket) {
        Log::Error("Client: socket failed! Error code: " + std::to_string(platform::LastSocketError()));
        return Net::kInvalidSocket;
    }
    platform::SetBufferSizes(s, kReceiveBufferBytes, 0);
    const bool v6 = target.family() == platform::Family::IPv6;
    ::Session::LogJoin("TCP: connecting to " + address + ":" + std::to_string(port) + (v6 ? " (IPv6)" : " (IPv4)"));
    // The connect waits in slices that look at the session's end, so that a stop ends a connect
    // to a silent address at once instead of after the system's own retries.
    int error = 0;
    const bool ok = Net::ConnectWithTimeout(s, target, timeout_ms < 1 ? INT_MAX : timeout_ms, error,
                                            [] { return Terminating() || Core::HasEnded(); });
    if (!ok) {
        if (timeout_ms < 1) Log::Error("Client: connect failed! Error code: " + std::to_string(error));
        ::Session::LogJoin("TCP: connect FAILED, error code " + std::to_string(error) +
                           " - the server did not accept a connection (down, wrong port, or blocked on the way)");
        Net::ShutdownAndClose(s);
        return Net::kInvalidSocket;
    }
    ::Session::LogJoin("TCP: connected");
    return s;
}

void DisableNagle(Net::Socket socket) {
    if (!platform::SetNoDelay(socket))
        Log::Debug("(TCP) failed to set TCP_NODELAY: " + std::to_string(platform::LastSocketError()));
}

void Run(const std::string& address, int port) {
    try {
        Net::StartWinsock();
        g_handshake_limit.store(true);
        g_running.store(true);
        g_tls.SetAbortCheck([] { return Terminating() || Core::HasEnded(); });
        const Hooks hooks = CurrentHooks();

        const Net::Socket s = Connect(address, port, 0);
        if (s == Net::kInvalidSocket) {
            ReportConnectFailure(hooks, "Could not reach the server");
            State().terminate.store(true);
        } else {
            ExchangeSocket(s);
            Log::Net("connected to " + address + ":" + std::to_string(port));
            DisableNagle(s);
            const std::string key = ServerKey(address, port);
            ::Session::LogJoin("TLS: starting the 1.3 handshake with " + key);
            std::string error;
            if (!g_tls.Connect(s, key, error)) {
                if (Terminating()) {
                    ::Session::LogJoin("TLS: handshake aborted BY US - the session was already ending; the underlying report was \"" +
                                       error + "\"");
                    Log::Warn("the join was abandoned before TLS finished - the session had already been ended (the game "
                              "closed or disconnected); this is NOT a server or network fault");
                    ReportConnectFailure(hooks, "The game closed before the join finished");
                } else {
                    ::Session::LogJoin("TLS: handshake FAILED - " + error);
                    Log::Error("TLS setup failed: " + error);
                    UiState::Set(UiState::ConnectFailed, error);
                    State().terminate.store(true);
                    if (hooks.send_notice) hooks.send_notice(error);
                }
            } else {
                RunConnected(hooks, address, port, key);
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
    g_tls_up.store(false);
    g_running.store(false);
}

void ResetState() {
    Session::JoinRecord& join = Session::CurrentJoin();
    join.address_text.clear();
    join.host.clear();
    join.port = 0;
    g_handshake_limit.store(true);
    g_resumable.store(false);
    g_broken.store(false);
    g_tls_up.store(false);
    StoreWelcome(WelcomeBody{});
    g_tls.Close();
    g_receive.Clear();
    // No link thread runs now, so nobody else can still own a socket that was left behind.
    Net::ShutdownAndClose(TakeSocket());
}

void CutIfNotUp() {
    if (!g_tls_up.load() || g_broken.load()) Terminate();
}

void Terminate() {
    std::lock_guard<std::mutex> guard(g_socket_lock);
    if (g_socket == Net::kInvalidSocket) return;
    Log::Debug("Terminating TCP Socket: " + std::to_string(g_socket));
    Net::Shutdown(g_socket);
}

bool WaitUntilStopped(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (g_running.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(Core::GetTimings().link_stop_check_ms));
    }
    return true;
}

bool IsBroken() { return g_broken.load(); }
bool IsRunning() { return g_running.load(); }
bool IsTlsUp() { return g_tls_up.load(); }
std::uint32_t ServerFlags() { return g_server_flags.load(); }
std::string PeerFingerprint() { return g_tls.PeerFingerprint(); }

bool ParseWelcome(std::span<const std::uint8_t> body, WelcomeBody& out) {
    out = WelcomeBody{};
    if (body.size() < 4) return false;
    out.client_id = Wire::LoadU32(body.data());
    if (body.size() < 36) return true;
    std::copy(body.begin() + 4, body.begin() + 36, out.resume_token.begin());
    for (std::uint8_t b : out.resume_token) out.has_token |= b != 0;
    if (body.size() < 38) return true;
    const std::uint16_t window = Wire::LoadU16(body.data() + 36);
    if (window != 0) out.resume_window_s = std::min<std::uint32_t>(window, 600);
    if (body.size() < 42) return true;
    out.server_flags = Wire::LoadU32(body.data() + 38);
    return true;
}

void StoreWelcome(const WelcomeBody& welcome) {
    std::lock_guard<std::mutex> guard(g_welcome_lock);
    g_welcome = welcome;
    g_server_flags.store(welcome.server_flags);
}

WelcomeBody Welcome() {
    std::lock_guard<std::mutex> guard(g_welcome_lock);
    return g_welcome;
}

bool ReceivePacket(Packet& out) {
    // The link thread's one payload buffer, reused from frame to frame.
    thread_local std::vector<std::uint8_t> payload;
    for (;;) {
        if (Terminating()) return false;
        if (!g_receive.HoldsWholeFrame()) BeforeWait();
        std::uint8_t length_bytes[4];
        if (!g_receive.Read(length_bytes, 4)) {
            OnBroken("Socket Closed Code 3");
            return false;
        }
        const std::uint32_t length = Wire::LoadU32(length_bytes);
        const bool limited = g_handshake_limit.load();
        FrameVerdict verdict = CheckFrameLength(length, limited);
        if (verdict.kind == FrameVerdict::End) {
            EndSession(verdict);
            return false;
        }
        payload.resize(length);
        if (!g_receive.Read(payload.data(), length)) {
            OnBroken("Socket Closed Code 5");
            return false;
        }
        verdict = CheckFramePayload(payload, limited, out);
        if (verdict.kind == FrameVerdict::End) {
            EndSession(verdict);
            return false;
        }
        if (verdict.kind == FrameVerdict::Drop) {
            Log::Write(verdict.category, verdict.log_line);
            continue;
        }
        if (LiftsHandshakeLimit(out)) g_handshake_limit.store(false);
        return true;
    }
}

bool ReceivePacketWithin(Packet& out, int ms, bool& timed_out) {
    timed_out = false;
    if (!g_receive.HoldsWholeFrame()) BeforeWait();
    // A readable socket is not yet a frame: TLS records of its own (session tickets) wake the
    // wait too, so the wait goes on until application bytes are there or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        bool failed = false;
        if (g_receive.TryFill(failed)) break;
        if (failed) {
            OnBroken("Socket Closed Code 6");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            return false;
        }
        if (!g_tls.WaitReadable(static_cast<int>(left), failed)) {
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

bool ReadExact(void* destination, std::size_t n) {
    std::string reason;
    if (!g_tls.IsOpen())
        reason = "Invalid Socket";
    else if (!g_receive.Read(static_cast<std::uint8_t*>(destination), n))
        reason = "Socket Closed Code 1";
    else
        return true;
    if (!Session::Ending()) UiState::SetDisconnected(reason);
    State().terminate.store(true);
    return false;
}

bool ReadExactWithin(void* destination, std::size_t n, int stall_ms, bool& stalled) {
    stalled = false;
    auto* out = static_cast<std::uint8_t*>(destination);
    const std::size_t held = std::min(n, g_receive.Available());
    std::copy(g_receive.bytes.begin() + static_cast<std::ptrdiff_t>(g_receive.begin),
              g_receive.bytes.begin() + static_cast<std::ptrdiff_t>(g_receive.begin + held), out);
    g_receive.begin += held;
    std::size_t done = held;
    auto last_data = std::chrono::steady_clock::now();
    std::string reason;
    while (done < n) {
        bool failed = false;
        std::size_t got = 0;
        if (g_tls.TryReadSome(out + done, n - done, got, failed)) {
            done += got;
            last_data = std::chrono::steady_clock::now();
            continue;
        }
        if (failed || !g_tls.IsOpen()) {
            reason = "Socket Closed Code 1";
            break;
        }
        if (Terminating()) break;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_data).count();
        if (quiet >= stall_ms) {
            stalled = true;
            break;
        }
        const int slice = std::max(1, std::min<int>(Core::GetTimings().poll_slice_ms, static_cast<int>(stall_ms - quiet)));
        if (!g_tls.WaitReadable(slice, failed) && failed) {
            reason = "Socket Closed Code 1";
            break;
        }
    }
    if (done == n) return true;
    if (!reason.empty() && !Session::Ending()) UiState::SetDisconnected(reason);
    State().terminate.store(true);
    return false;
}

namespace {

// What every send goes through: refused without a report while the link is broken; a closed
// session or a failed write breaks the link.
template <typename Write>
bool Checked(Write&& write) {
    if (g_broken.load()) return false;
    if (!g_tls.IsOpen()) {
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

bool WriteFrame(Wire::PacketId id, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> compressed;
    const std::uint8_t flags = Wire::ApplySendingRule(body, compressed);
    const auto frame = Wire::EncodeFrame(flags ? std::span<const std::uint8_t>(compressed) : body, id, flags);
    return g_tls.Write(frame.data(), frame.size());
}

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
    const bool sent = Checked([&] { return g_tls.Write(bytes_.data(), bytes_.size()); });
    bytes_.clear();
    return sent;
}

void OnBroken(const std::string& reason) {
    if (!g_resumable.load() || Session::Ending() || State().end_kind.load() == Session::EndKind::Refused) {
        if (!Session::Ending()) UiState::SetDisconnected(reason);
        State().terminate.store(true);
        return;
    }
    if (g_broken.exchange(true)) return;
    Log::Warn("(TCP) the link to the server broke (" + reason + ")");
    ::Session::LogJoin("link: broken (" + reason + ") - the session is resumable, not ending it");
    ShutDownSocket();
}

void Leave() {
    const Net::Socket s = CurrentSocket();
    if (s == Net::kInvalidSocket) return;
    const auto& timings = Core::GetTimings();
    const auto start = std::chrono::steady_clock::now();
    g_tls.SetIoTimeout(timings.link_leave_io_timeout_ms);
    Net::SetIoTimeout(s, timings.link_leave_io_timeout_ms);
    const bool sent = g_tls.Shutdown();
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
    g_tls.SetIoTimeout(0);
    g_tls.Close();
    Net::CloseSocket(TakeSocket());
}

void CloseTlsAndSocket() {
    g_tls.Close();
    Net::ShutdownAndClose(TakeSocket());
}

Tls::Session& TlsSession() { return g_tls; }

Net::Socket ExchangeSocket(Net::Socket socket) {
    // Bytes of the previous stream never belong to the next one.
    if (socket != Net::kInvalidSocket) g_receive.Clear();
    std::lock_guard<std::mutex> guard(g_socket_lock);
    const Net::Socket previous = g_socket;
    g_socket = socket;
    return previous;
}

void SetResumable(bool resumable) { g_resumable.store(resumable); }
void SetBroken(bool broken) { g_broken.store(broken); }
void SetHandshakeLimit(bool limited) { g_handshake_limit.store(limited); }

}  // namespace ServerLink
