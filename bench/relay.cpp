// Game traffic through the launcher against a plain relay over the same path, for 64-byte and
// 1 KiB packets: the median round trip (targets: at most 2 times the plain relay's for 64 B, 1.1
// times for 1 KiB) and the throughput of a stream (targets: at least 0.9 of the plain relay's
// for 64 B, 0.5 for 1 KiB). Each ratio is the median of turns on both paths: a turn takes its
// round trips one on each path in turn, then streams on one path and then the other.
//
// The launcher path: korvat-testkit-launcher runs as its own process (the shipped core with its
// threads, its log file and console output, nothing in-process shared with the bench), joins the
// game server double over TLS 1.3, and holds the join until the bench attaches as the game on
// the command channel; the bench then opens the relay channel with the run's token. Each packet
// goes game -> relay listener -> filter -> server link (TLS) -> the double, which sends it back
// (its echo step), and back through the link's receive loop and the delivery to the game.
//
// The plain path: socat listens on loopback and relays each connection to the same double's TLS
// port (TCP on the game's side, OPENSSL on the server's, no-delay on both), where the double
// runs the same echo step. Both paths thus carry the same frames over loopback TCP to a relay
// and over TLS to the same echo peer and back; what differs is only the relay, so the ratios are
// the launcher's own cost: framing and checking each packet, the compression attempt on bodies
// over 400 bytes, one TLS record per packet, and the hand-over between its threads.
//
// Bodies are random bytes (incompressible), so the launcher tries zstd on every 1 KiB body and
// sends it as it is, as it would for real game traffic that does not shrink. The game's side is
// a small client of the bench's own (one send per packet, no-delay, a buffered reader) used the
// same way on both paths; a stream keeps at most kWindowBytes in flight so that no queue on the
// way grows without bound.
//
//   bench_relay [rounds-scale] [--rounds N]   (a factor on the round trips and stream lengths,
//                                               default 1; N turns on each path, default 7)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "testkit/child_process.h"
#include "testkit/session_rig.h"
#include "testkit/game_client.h"
#include "testkit/game_server.h"
#include "testkit/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace steps = testkit::steps;

constexpr int kLimitMs = 30000;
constexpr std::size_t kWindowBytes = 256 * 1024;
constexpr std::uint8_t kTrafficCategory = 4, kTrafficSubCode = 2;

void Progress(const std::string& text) { std::fprintf(stderr, "bench_relay: %s\n", text.c_str()); }

// The game's side of the relay: whole frames out, one send each; frames in through a buffer.
class GamePeer {
public:
    ~GamePeer() { Close(); }

    bool Connect(std::uint16_t port, const std::string& token) {
        platform::SocketsStartup();
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
        while (Clock::now() < deadline) {
            socket_ = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
            if (socket_ != platform::kInvalidSocket && platform::Connect(socket_, platform::LoopbackV4(port))) {
                platform::SetNoDelay(socket_);
                return token.empty() || Send(testkit::client_wire::Frame(7, 17, testkit::client_wire::Text(token)));
            }
            Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool Send(const std::vector<std::uint8_t>& frame) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const long n = platform::Send(socket_, frame.data() + sent, frame.size() - sent);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next game-traffic frame (others, such as the launcher's notices, are passed over);
    // `body` points into the buffer until the next call.
    bool ReadTraffic(std::span<const std::uint8_t>& body) {
        for (;;) {
            if (!Fill(4)) return false;
            const std::uint32_t length = testkit::client_wire::LoadU32(in_.data() + begin_);
            if (length < 3 || !Fill(4 + length)) return false;
            const std::uint8_t* p = in_.data() + begin_;
            begin_ += 4 + length;
            if (p[4] == kTrafficCategory) {
                body = std::span<const std::uint8_t>(p + 7, length - 3);
                return true;
            }
        }
    }

    void Close() {
        if (socket_ == platform::kInvalidSocket) return;
        platform::ShutdownSocket(socket_, platform::ShutdownHow::Both);
        platform::CloseSocket(socket_);
        socket_ = platform::kInvalidSocket;
    }

private:
    bool Fill(std::size_t want) {
        if (end_ - begin_ >= want) return true;
        if (begin_ > 0) {
            std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (in_.size() < std::max<std::size_t>(want, 1 << 18)) in_.resize(std::max<std::size_t>(want, 1 << 18));
        while (end_ < want) {
            const int ready = platform::PollOne(socket_, platform::kPollIn, kLimitMs);
            if (ready <= 0) return false;
            const long n = platform::Receive(socket_, in_.data() + end_, in_.size() - end_);
            if (n <= 0) return false;
            end_ += static_cast<std::size_t>(n);
        }
        return true;
    }

    platform::SocketHandle socket_ = platform::kInvalidSocket;
    std::vector<std::uint8_t> in_;
    std::size_t begin_ = 0, end_ = 0;
};

std::vector<std::uint8_t> TrafficFrame(std::size_t size) {
    std::vector<std::uint8_t> body(size);
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    return testkit::client_wire::Frame(kTrafficCategory, kTrafficSubCode, body);
}

// One round trip in µs; -1 when the echo failed or differed.
double RoundTripUs(GamePeer& peer, const std::vector<std::uint8_t>& frame) {
    const std::span<const std::uint8_t> sent(frame.data() + 7, frame.size() - 7);
    const auto start = Clock::now();
    std::span<const std::uint8_t> body;
    if (!peer.Send(frame) || !peer.ReadTraffic(body)) return -1;
    const auto took = Clock::now() - start;
    if (!std::equal(body.begin(), body.end(), sent.begin(), sent.end())) return -1;
    return std::chrono::duration<double, std::micro>(took).count();
}

// The median of `rounds` round trips on each of two paths, after a warm-up, one round trip on
// each path in turn: a round trip lasts a few hundred µs, mostly the wake-ups of the threads on
// the way, and how long those take changes with the machine from moment to moment; taking turns
// at each round trip lets both paths see the same moments. False when an echo failed or differed.
bool MedianRoundTripsInTurn(GamePeer& a, GamePeer& b, const std::vector<std::uint8_t>& frame, int rounds,
                            double& a_us, double& b_us) {
    std::vector<double> a_all, b_all;
    a_all.reserve(static_cast<std::size_t>(rounds));
    b_all.reserve(static_cast<std::size_t>(rounds));
    for (int i = -rounds / 10; i < rounds; ++i) {
        const double ta = RoundTripUs(a, frame);
        const double tb = RoundTripUs(b, frame);
        if (ta < 0 || tb < 0) {
            a_us = ta < 0 ? -1 : 0;
            b_us = tb < 0 ? -1 : 0;
            return false;
        }
        if (i < 0) continue;
        a_all.push_back(ta);
        b_all.push_back(tb);
    }
    a_us = bench::Median(std::move(a_all));
    b_us = bench::Median(std::move(b_all));
    return true;
}

// Packets per second of a stream of `count` packets, sent by one thread while this one reads
// the echoes; -1 when the stream broke.
double StreamPacketsPerSecond(GamePeer& peer, const std::vector<std::uint8_t>& frame, std::size_t count) {
    const std::size_t window = std::max<std::size_t>(1, kWindowBytes / frame.size());
    std::atomic<std::size_t> received{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::thread sender([&] {
        try {
            for (std::size_t i = 0; i < count && !failed.load(); ++i) {
                while (i - received.load() >= window && !failed.load()) std::this_thread::yield();
                if (!peer.Send(frame)) failed = true;
            }
        } catch (...) {
            failed = true;
        }
    });
    const std::size_t body_size = frame.size() - 7;
    for (std::size_t i = 0; i < count; ++i) {
        std::span<const std::uint8_t> body;
        if (!peer.ReadTraffic(body) || body.size() != body_size) {
            failed = true;
            break;
        }
        received.store(i + 1);
    }
    const auto took = Clock::now() - start;
    sender.join();
    if (failed.load()) return -1;
    return static_cast<double>(count) / std::chrono::duration<double>(took).count();
}

struct Figures {
    double rtt_us = -1;
    double packets_per_s = -1;
};

// One turn on both paths: their round trips taken in turn, then the stream of each.
bool Measure(GamePeer& ours, GamePeer& plain, std::size_t size, int rounds, std::size_t count, Figures& o,
             Figures& p) {
    const auto frame = TrafficFrame(size);
    if (!MedianRoundTripsInTurn(ours, plain, frame, rounds, o.rtt_us, p.rtt_us)) return false;
    o.packets_per_s = StreamPacketsPerSecond(ours, frame, count);
    p.packets_per_s = o.packets_per_s < 0 ? -1 : StreamPacketsPerSecond(plain, frame, count);
    return o.packets_per_s >= 0 && p.packets_per_s >= 0;
}

// The launcher's run, joined and held, with the bench attached as the game on both channels.
class LauncherPath {
public:
    explicit LauncherPath(const fs::path& root) : rig_(root) {}
    ~LauncherPath() {
        relay_.Close();
        command_.Close();
        if (started_) {
            run_.Signal(platform::ProcessSignal::Interrupt);
            run_.Wait(10000);
        }
    }

    bool Start() {
        auto script = steps::Handshake(rig_.Plan());
        script.push_back(steps::Echo(kTrafficCategory));
        rig_.server().AddConnection(script);
        started_ = run_.Start(rig_.Launcher(), rig_.Arguments(rig_.ServerText(), true));
        if (!started_ || !run_.WaitForStderr("holding the server until the game attaches", kLimitMs)) {
            Progress("the launcher did not hold the join:\n" + run_.Stderr());
            return false;
        }
        if (!rig_.ConnectCommand(command_) ||
            !run_.WaitForStderr("the game attached, finishing the join to " + rig_.ServerText(), kLimitMs)) {
            Progress("the game did not attach:\n" + run_.Stderr());
            return false;
        }
        const std::string token = testkit::client_wire::ReadTokenFile(rig_.user() / "current");
        if (!relay_.Connect(static_cast<std::uint16_t>(rig_.port() + 1), token)) {
            Progress("the relay channel did not open");
            return false;
        }
        return true;
    }

    GamePeer& peer() { return relay_; }
    std::string log() const { return run_.Stderr(); }

private:
    korvat_test::SessionRig rig_;
    korvat_test::ChildProcess run_;
    testkit::LoopbackClient command_;
    GamePeer relay_;
    bool started_ = false;
};

// socat between the game's loopback TCP and the double's TLS port.
class SocatPath {
public:
    SocatPath() : server_({ca_.IssueLocalhost()}) {}
    ~SocatPath() {
        peer_.Close();
        server_.Stop();
    }

    bool Start() {
        server_.AddConnection({steps::Echo(kTrafficCategory)});
        const int port = korvat_test::FreePortPair();
        const std::vector<std::string> args = {
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay",
            "OPENSSL:127.0.0.1:" + std::to_string(server_.port()) + ",verify=0,nodelay"};
        if (!socat_.Start("/usr/bin/socat", args)) {
            Progress("socat did not start (is it installed?)");
            return false;
        }
        if (!peer_.Connect(static_cast<std::uint16_t>(port), "")) {
            Progress("socat did not take the connection:\n" + socat_.Stderr());
            return false;
        }
        return true;
    }

    GamePeer& peer() { return peer_; }

private:
    testkit::TestCa ca_;
    testkit::GameServer server_;
    korvat_test::ChildProcess socat_;
    GamePeer peer_;
};

void Row(const std::string& measure, double value, const std::string& target = "", const char* verdict = "") {
    std::printf("relay\t%s\t%.2f\t%s\t%s\n", measure.c_str(), value, target.c_str(), verdict);
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    int turns = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            turns = std::max(1, std::atoi(argv[++i]));
        else
            scale = std::max(0.01, std::atof(argv[i]));
    }
    const auto root = fs::temp_directory_path() / ("korvat-bench-relay-" + std::to_string(platform::CurrentProcessId()));
    fs::create_directories(root);
    int code = 0;
    {
        LauncherPath launcher(root);
        SocatPath socat;
        if (!launcher.Start() || !socat.Start()) {
            std::printf("relay\t(set-up failed)\t\t\tFAILED\n");
            code = 1;
        } else {
            struct Size {
                const char* name;
                std::size_t bytes;
                std::size_t stream;
                double rtt_goal;   // the launcher's round trip at most this many times socat's
                double rate_goal;  // the launcher's stream at least this share of socat's
            } sizes[] = {{"64 B", 64, 200000, 2.0, 0.9}, {"1 KiB", 1024, 100000, 1.1, 0.5}};
            const int rounds = std::max(50, static_cast<int>(3000 * scale));
            for (const auto& size : sizes) {
                const auto count = std::max<std::size_t>(1000, static_cast<std::size_t>(size.stream * scale));
                Progress(std::string(size.name) + ": " + std::to_string(turns) + " turns of " + std::to_string(rounds) +
                         " round trips and a stream of " + std::to_string(count) + " packets on each path");
                // The two paths take turns (at each round trip, and stream after stream), so a
                // change in the machine's load touches both; each figure is the median of the
                // turns' ratios.
                std::vector<double> ours_rtt, plain_rtt, ours_rate, plain_rate, rtt_ratios, rate_ratios;
                const char* broke = nullptr;
                for (int turn = 0; turn < turns && !broke; ++turn) {
                    Figures o, p;
                    if (!Measure(launcher.peer(), socat.peer(), size.bytes, rounds, count, o, p)) {
                        broke = o.rtt_us < 0 || o.packets_per_s < 0 ? "launcher" : "socat";
                        break;
                    }
                    ours_rtt.push_back(o.rtt_us);
                    plain_rtt.push_back(p.rtt_us);
                    ours_rate.push_back(o.packets_per_s);
                    plain_rate.push_back(p.packets_per_s);
                    rtt_ratios.push_back(o.rtt_us / p.rtt_us);
                    rate_ratios.push_back(o.packets_per_s / p.packets_per_s);
                }
                const std::string name = size.name;
                if (broke) {
                    std::printf("relay\t%s (%s path broke)\t\t\tFAILED\n", name.c_str(), broke);
                    code = 1;
                    break;
                }
                const double rtt_ratio = bench::Median(rtt_ratios);
                const double rate_ratio = bench::Median(rate_ratios);
                char rtt_target[16], rate_target[16];
                std::snprintf(rtt_target, sizeof rtt_target, "<= %.2f", size.rtt_goal);
                std::snprintf(rate_target, sizeof rate_target, ">= %.2f", size.rate_goal);
                Row(name + " median round trip launcher us", bench::Median(ours_rtt));
                Row(name + " median round trip socat us", bench::Median(plain_rtt));
                Row(name + " round trip launcher/socat", rtt_ratio, rtt_target, rtt_ratio <= size.rtt_goal ? "ok" : "MISS");
                Row(name + " stream launcher packets/s", bench::Median(ours_rate));
                Row(name + " stream socat packets/s", bench::Median(plain_rate));
                Row(name + " stream launcher MB/s", bench::Median(ours_rate) * static_cast<double>(size.bytes) / 1e6);
                Row(name + " stream launcher/socat packets/s", rate_ratio, rate_target,
                    rate_ratio >= size.rate_goal ? "ok" : "MISS");
                std::fflush(stdout);
            }
        }
        if (code != 0) Progress("the launcher's log:\n" + launcher.log());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return code;
}
