/*
 * Brings a broken server session back over a new TLS connection. ResumeLoop notes the old
 * certificate, closes the old link, then waits and calls TryResume until an attempt succeeds, the
 * server refuses, the window runs out or the session is terminated. TryResume connects, proves the
 * session with the stored client id and token, takes over the fresh Welcome and restarts the UDP
 * side. Both work on the shared link state, and the terminate flag is polled between the steps
 * because other threads may set it.
 */
#include "link/link_resume.h"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "link/body.h"
#include "link/catalogue.h"
#include "link/little_endian.h"
#include "link/server_link.h"
#include "link/server_link_state.h"
#include "link/udp_link.h"
#include "base/log.h"
#include "base/options.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace ServerLink {
namespace {

using Clock = std::chrono::steady_clock;

Session::State& State() { return Session::CurrentState(); }
bool Terminating() { return State().terminate.load(); }

// The certificate of the session being resumed, taken when its episode begins. A resume must
// meet the same server: the pin store may not hold it (lost or emptied meanwhile, or a
// first-use trust whose entry could not be written), and a connect that fell back to trusting
// on first use would hand the client id and the token to anyone. Replaced at every episode, so
// a pin of an earlier session never serves a later one.
void RememberSessionPin() {
    // Fetched before pin_lock is taken, so the lock covers just the assignment.
    const std::string fp = PeerFingerprint();
    Detail::LinkState& state = Detail::Link();
    std::lock_guard<std::mutex> guard(state.pin_lock);
    state.session_pin = fp;
}

std::string SessionPin() {
    Detail::LinkState& state = Detail::Link();
    std::lock_guard<std::mutex> guard(state.pin_lock);
    return state.session_pin;
}

// Common exit for an attempt that already owns a connection: closes it, leaves the reason in
// `text` and passes on the result, 1 to try again or 2 to end the episode.
int Fail(std::string& text, const std::string& why, int result) {
    CloseTlsAndSocket();
    text = why;
    return result;
}

// The protocol number as a u16, then the player's name as the tail; with no name set the body is
// just those two bytes.
std::vector<std::uint8_t> HelloBody() {
    Wire::PacketWriter body;
    body.WriteU16(Wire::Id::kProtocolNumber);
    const std::string& name = Core::CurrentOptions().name;
    if (!name.empty()) body.WriteTail(name);
    return body.Take();
}

}  // namespace

// The order decides which reason is reported when several hold: a session that was both refused
// and terminated gives 2, not 3.
int ResumeBlockReason(bool ending_logged, bool refused, bool terminate, bool has_token) {
    if (ending_logged) return 1;
    if (refused) return 2;
    if (terminate) return 3;
    if (!has_token) return 4;
    return 0;
}

int TryResume(const std::string& address, int port, const std::string& server_key, std::string& text, Peer& peer) {
    const auto& timings = Core::GetTimings();
    Net::OwnedSocket connected = Connect(address, port, timings.resume_connect_timeout_ms);
    // Returns without Fail, as there is no new connection to close yet.
    if (!connected.valid()) {
        text = "the server did not accept a connection";
        return 1;
    }
    // The link owns the new connection from here; the one it held before closes now.
    const Net::Socket s = connected.get();
    ExchangeSocket(std::move(connected)).Reset();
    if (Terminating()) return Fail(text, "the session ended", 1);
    DisableNagle(s);
    // Limits how long one stalled read or write can hold up the attempt. The TLS session gets the
    // same limit, and both are lifted once the resume has succeeded.
    Net::SetIoTimeout(s, timings.resume_io_timeout_ms);
    Tls::Session& tls = TlsSession();
    tls.SetIoTimeout(timings.resume_io_timeout_ms);

    // The resume meets the session's own certificate or nothing: never the pin store, which
    // may have been lost meanwhile, and never a first-use trust that would remember whoever
    // answered and hand it the next fresh join.
    const std::string pin = SessionPin();
    // Gives 2 rather than 1: the pin is set once per episode, so a further attempt would find it
    // just as empty.
    if (pin.empty())
        return Fail(text, "server certificate fingerprint mismatch (resumed session; " + server_key +
                              "; the session's certificate is unknown)", 2);
    std::string error;
    // The error text decides the result: a wording with "fingerprint mismatch" ends the episode,
    // and any other TLS failure allows another attempt. The wording of that error must therefore
    // stay in step with this search.
    if (!tls.Connect(s, server_key, error, pin))
        return Fail(text, error, error.find("fingerprint mismatch") != std::string::npos ? 2 : 1);
    SetHandshakeLimit(true);

    // Copied before StoreWelcome replaces it, because the token to present is the one from the
    // last Welcome.
    const WelcomeBody previous = Welcome();
    const std::uint32_t client_id = State().client_id.load();
    // Four bytes of client id leave 32 for the token, which must not be longer than that.
    std::uint8_t resume[36];
    Wire::StoreU32(resume, client_id);
    std::copy(previous.resume_token.begin(), previous.resume_token.end(), resume + 4);
    if (!WriteFrame(Wire::Id::Hello, HelloBody()) || !WriteFrame(Wire::Id::Resume, resume))
        return Fail(text, "the connection broke during the handshake", 1);

    Packet answer;
    bool timed_out = false;
    if (!ReceivePacketWithin(answer, timings.resume_answer_ms, timed_out))
        return Fail(text,
                    timed_out ? "no answer to Resume within " + std::to_string(timings.resume_answer_ms / 1000) + " s"
                              : "the connection broke during the handshake",
                    1);
    WelcomeBody fresh;
    // The refusal's body is plain text; ResumeLoop shows it to the player as the reason for the
    // disconnect.
    if (answer.Is(Wire::Id::ServerRefusal))
        return Fail(text, std::string(answer.body.begin(), answer.body.end()), 2);
    if (!answer.Is(Wire::Id::Welcome) || !ParseWelcome(answer.body, fresh))
        return Fail(text, "unexpected answer to Resume", 2);

    // The server may answer with another id. The shared state and the game must both learn it, or
    // they would go on using the old one.
    if (fresh.client_id != client_id) {
        State().client_id.store(fresh.client_id);
        std::uint8_t id[4];
        Wire::StoreU32(id, fresh.client_id);
        peer.SendToGame(Wire::Id::ClientId, id);
    }
    StoreWelcome(fresh);
    SetResumable(fresh.has_token);

    // Waits a limited number of turns for the UDP token to change. Each packet received uses up a
    // turn and is dispatched as usual, so nothing sent in the meantime is lost. If the token stays
    // the same, the resume still counts as a success and the previous one is kept.
    const std::string old_token = UdpLink::EndpointToken();
    for (int turn = 0; turn < timings.resume_token_turns && !Terminating() && UdpLink::EndpointToken() == old_token;
         ++turn) {
        Packet packet;
        if (ReceivePacketWithin(packet, timings.resume_token_turn_ms, timed_out)) {
            peer.Dispatch(std::move(packet));
            continue;
        }
        // A quiet turn is no failure; it just uses up one of the turns.
        if (timed_out) continue;
        return Fail(text, "the connection broke right after the resume", 1);
    }
    if (UdpLink::EndpointToken() == old_token) Log::Debug("(TCP) no new UDP key after the resume; keeping the previous one");

    Net::SetIoTimeout(s, 0);
    tls.SetIoTimeout(0);
    // The link counts as whole again only here, after the handshake and the token wait.
    SetBroken(false);
    // Drops the ping measured over the broken link.
    State().ping_ms.store(-1);
    UdpLink::ResetClock();
    UdpLink::RequestRebind();
    WriteFrame(Wire::Id::UdpReady, {});
    return 0;
}

// Runs one whole episode. Each failure result of TryResume is turned into either another round or
// an ended session; wherever the loop itself gives up, it sets terminate.
bool ResumeLoop(const std::string& address, int port, const std::string& server_key, Peer& peer) {
    const auto& timings = Core::GetTimings();
    // Read once at the start: a Welcome stored during the episode does not lengthen its window.
    const std::uint32_t window = Welcome().resume_window_s;
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(window);
    std::mt19937 twister(std::random_device{}());
    const Backoff backoff;

    Log::Net("connection to the server lost - trying to resume the session for up to " + std::to_string(window) + " s");
    UiState::Set(UiState::Reconnecting, "Connection to the server lost - reconnecting");
    // Must come before the close, while the TLS session whose certificate it records is still
    // there.
    RememberSessionPin();
    CloseTlsAndSocket();

    std::string last = "no attempt made";
    int attempts = 0;
    if (Terminating()) return false;
    for (;;) {
        // `attempts` still counts the attempts already made, so the first delay is asked for with
        // 0.
        const int delay = backoff.Delay(attempts, UniformFrom(twister));
        // Gives up at once when the next attempt could not start in time, instead of sleeping
        // first. With a 30 s window, 29.5 s gone and a delay of 600 ms, the start would fall at
        // 30.1 s. An attempt begun in time may still finish after the deadline.
        if (Clock::now() + std::chrono::milliseconds(delay) >= deadline) {
            Log::Warn("the server did not take the session back within " + std::to_string(window) +
                      " s (last attempt: " + last + ")");
            // Comes before terminate is set, since the test would otherwise suppress the message.
            // A session that something else is already ending keeps its own state.
            if (!Terminating()) UiState::SetDisconnected("Connection to the server lost");
            State().terminate.store(true);
            return false;
        }
        ++attempts;
        std::uint8_t notice[3];
        // One byte holds the number, so attempt 300 is sent as 255 instead of wrapping to 44; the
        // log and the interface show the real count.
        notice[0] = static_cast<std::uint8_t>(attempts > 255 ? 255 : attempts);
        Wire::StoreU16(notice + 1, static_cast<std::uint16_t>(delay));
        peer.SendToGame(Wire::Id::Reconnecting, notice);
        UiState::Set(UiState::Reconnecting, "Reconnecting to the server (attempt " + std::to_string(attempts) + ")");
        Session::LogJoin("link: resume attempt " + std::to_string(attempts) + " in " + std::to_string(delay) + " ms");

        // At least 1, because a step of 0 would never advance `slept` and the loop would not end.
        const int step = std::max(1, timings.resume_sleep_step_ms.get());
        // Sleeps in short steps so that a termination is noticed soon. The wait is rounded up to
        // whole steps: 250 ms in steps of 100 takes three sleeps.
        for (int slept = 0; slept < delay && !Terminating(); slept += step)
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        if (Terminating()) return false;

        std::string text;
        const int r = TryResume(address, port, server_key, text, peer);
        if (r == 0) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
            Log::Net("session resumed after " + std::to_string(seconds) + " s (attempt " + std::to_string(attempts) + ")");
            peer.SendToGame(Wire::Id::Resumed, {});
            UiState::Set(UiState::Done, "");
            return true;
        }
        if (r == 1) {
            Log::Debug("(TCP) resume attempt " + std::to_string(attempts) + " failed: " + text);
            // Kept for the final warning, which names why the last attempt failed.
            last = text;
        } else {
            Log::Warn("the server refused to resume the session: " + text);
            if (!Terminating()) UiState::SetDisconnected(text.empty() ? "Resume rejected" : text);
            State().terminate.store(true);
            return false;
        }
        if (Terminating()) return false;
    }
}

}  // namespace ServerLink
