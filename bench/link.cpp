// Frames per second of ServerLink::Send to the game server double and of the link's receive
// loop, against a plain blocking OpenSSL client over the same loopback, for 64-byte, 1 KiB and
// 64 KiB bodies. Prints each ratio (ours / plain) with its goal, as the median of rounds that
// take turns; a send of a body over 400 bytes is judged against a plain client that makes the
// sending rule's zstd attempt too, so that the figure is the cost of what is around it.
//
// The two ends of a round, the double's connection and the sender or reader under test, each
// run on a processor of their own, the same two in every round. Left to the scheduler, the
// pair landed differently from round to round, and the rate of either side swung by half
// between rounds with nothing else changed (64 KiB received: 9 000 to 17 800 frames/s), which
// no number of rounds steadied; pinned, the rates still follow the machine but the ratios agree.
//
//   bench_link [ROW] [--rounds N]   (ROW: only the rows whose name holds it; default 7 rounds)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "link/compression.h"
#include "link/server_link.h"
#include "support/link_peers.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/options.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "base/session_state.h"
#include "testkit/game_server.h"
#include "testkit/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace steps = testkit::steps;

struct Rate {
    double frames_per_s = 0;
    double bytes_per_s = 0;
};

Rate RateOf(std::size_t frames, std::size_t body, Clock::duration took) {
    const double s = std::chrono::duration<double>(took).count();
    return {frames / s, frames * static_cast<double>(body) / s};
}

std::vector<std::uint8_t> Body(std::size_t size, bool compressible) {
    std::vector<std::uint8_t> out(size);
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = compressible ? static_cast<std::uint8_t>("position 12.5 7.25 0.0 "[i % 23]) : static_cast<std::uint8_t>(rng());
    return out;
}

// One whole link thread against the server, from a fresh session to its end.
void RunLink(const testkit::GameServer& server, korvat_test::ServerLinkPeer& peer) {
    auto& state = Session::CurrentState();
    state.terminate = false;
    state.ending_logged = false;
    state.end_kind = Session::EndKind::Ended;
    ServerLink::ResetState();
    std::thread link([&] { ServerLink::Run("127.0.0.1", server.port(), peer); });
    link.join();
}

// The launcher ends the session itself, so the link leaves the server in order.
void EndSession() {
    Session::CurrentState().ending_logged = true;
    Session::CurrentState().terminate = true;
}

// The processors of a round's two ends: the last two, when the machine has a third for the rest.
struct Placement {
    bool pinned = false;
    unsigned peer = 0;
    unsigned measured = 0;
};

const Placement& Cpus() {
    static const Placement placement = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n >= 3 ? Placement{true, n - 1, n - 2} : Placement{};
    }();
    return placement;
}

void PinMeasured() {
    if (Cpus().pinned) platform::PinCurrentThread(Cpus().measured);
}

// The first step of the double's script: its connection's thread goes to the peer's processor.
testkit::GameStep PinPeer() {
    return [](testkit::GameConnection&) {
        if (Cpus().pinned) platform::PinCurrentThread(Cpus().peer);
        return true;
    };
}

// Runs the plain client on a thread of its own on the measured processor, as the link's own
// thread is for ours; what it throws is thrown here.
Clock::duration OnMeasuredCpu(const std::function<Clock::duration()>& run) {
    Clock::duration took{};
    std::exception_ptr failure;
    std::thread measured([&] {
        try {
            PinMeasured();
            took = run();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    measured.join();
    if (failure) std::rethrow_exception(failure);
    return took;
}

void WaitFor(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---- ours ---------------------------------------------------------------------------------

Clock::duration OursSend(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames) {
    testkit::GameServer server({ca.Issue()});
    server.AddConnection({PinPeer(), steps::Exchange({}, frames, false)});
    Clock::duration took{};
    korvat_test::ServerLinkPeer hooks;
    hooks.run_join = [&] {
        PinMeasured();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < frames; ++i)
            if (!ServerLink::Send(Wire::MakeId(4, 1), body)) break;
        WaitFor([&] { return server.ReceivedCount() >= frames; });
        took = Clock::now() - start;
        EndSession();
    };
    RunLink(server, hooks);
    return took;
}

Clock::duration OursReceive(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames) {
    testkit::GameServer server({ca.Issue()});
    auto welcome = testkit::game_wire::Frame(testkit::game_wire::Id(1, 2), testkit::game_wire::U32(1));
    server.AddConnection({PinPeer(), steps::SendRaw(welcome),
                          steps::Repeat(testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), body), frames)});
    Clock::time_point start;
    Clock::duration took{};
    std::size_t got = 0;
    korvat_test::ServerLinkPeer hooks;
    hooks.run_join = [&] {
        PinMeasured();
        start = Clock::now();
    };
    hooks.dispatch = [&](Packet&& p) {
        if (!p.Is(Wire::MakeId(4, 1))) return;
        if (++got == frames) {
            took = Clock::now() - start;
            EndSession();
        }
    };
    RunLink(server, hooks);
    return took;
}

// ---- plain OpenSSL ------------------------------------------------------------------------

struct PlainClient {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    platform::SocketHandle s = platform::kInvalidSocket;

    explicit PlainClient(std::uint16_t port) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, 262144);
        s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        platform::SetBufferSizes(s, 4194304, 0);
        platform::Connect(s, platform::LoopbackV4(port));
        platform::SetNoDelay(s);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, static_cast<int>(s));
        if (SSL_connect(ssl) != 1) std::fprintf(stderr, "plain handshake failed\n");
    }
    ~PlainClient() {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        platform::ShutdownSocket(s, platform::ShutdownHow::Both);
        platform::CloseSocket(s);
    }
    bool ReadExact(std::uint8_t* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            std::size_t k = 0;
            if (SSL_read_ex(ssl, p + got, n - got, &k) != 1) return false;
            got += k;
        }
        return true;
    }
};

// With `attempt`, the client makes the sending rule's zstd attempt itself (level 3 with a context
// kept for the connection, the body sent compressed only when that makes it smaller), so both
// ends put the same bytes on the wire and the ratio against it is the cost of everything around
// the attempt. Taking the attempt's time measured alone off ours instead would count too little:
// inside a sender, between TLS writes, the attempt takes about twice its time in a loop of its
// own (its tables and the TLS state evict each other from the caches).
Clock::duration PlainSend(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames,
                          bool attempt) {
    testkit::GameServer server({ca.Issue()});
    server.AddConnection({PinPeer(), steps::Exchange({}, frames, false)});
    return OnMeasuredCpu([&] {
        PlainClient client(server.port());
        ZSTD_CCtx* zstd = ZSTD_createCCtx();
        std::vector<std::uint8_t> compressed(4 + ZSTD_compressBound(body.size()));
        const auto start = Clock::now();
        for (std::size_t i = 0; i < frames; ++i) {
            std::span<const std::uint8_t> sent = body;
            std::uint8_t flags = 0;
            if (attempt && body.size() > Wire::kCompressAbove) {
                const std::size_t n = ZSTD_compressCCtx(zstd, compressed.data() + 4, compressed.size() - 4, body.data(),
                                                        body.size(), 3);
                if (!ZSTD_isError(n) && 4 + n < body.size()) {
                    const auto raw = testkit::game_wire::U32(static_cast<std::uint32_t>(body.size()));
                    std::copy(raw.begin(), raw.end(), compressed.begin());
                    sent = std::span<const std::uint8_t>(compressed.data(), 4 + n);
                    flags = 1;
                }
            }
            // A frame built per send, as any sender of varying packets does.
            const auto frame = testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), sent, flags);
            std::size_t k = 0;
            if (SSL_write_ex(client.ssl, frame.data(), frame.size(), &k) != 1) break;
        }
        WaitFor([&] { return server.ReceivedCount() >= frames; });
        const auto took = Clock::now() - start;
        ZSTD_freeCCtx(zstd);
        return took;
    });
}

Clock::duration PlainReceive(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames) {
    testkit::GameServer server({ca.Issue()});
    auto welcome = testkit::game_wire::Frame(testkit::game_wire::Id(1, 2), testkit::game_wire::U32(1));
    server.AddConnection({PinPeer(), steps::SendRaw(welcome),
                          steps::Repeat(testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), body), frames)});
    return OnMeasuredCpu([&] {
        PlainClient client(server.port());
        const auto start = Clock::now();
        std::vector<std::uint8_t> payload;
        std::size_t got = 0;
        while (got < frames + 1) {
            std::uint8_t length[4];
            if (!client.ReadExact(length, 4)) break;
            const std::uint32_t n =
                length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::uint32_t>(length[3]) << 24;
            std::vector<std::uint8_t> packet(n);  // each packet owns its bytes, as ours does
            if (!client.ReadExact(packet.data(), n)) break;
            ++got;
        }
        return Clock::now() - start;
    });
}

struct Options {
    std::string only;  // only the rows whose name holds it (for profiling one of them)
    int rounds = 7;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else
            options.only = a;
    }
    return options;
}

void Row(const std::string& measure, double value, const std::string& target = "", const char* verdict = "") {
    std::printf("link\t%s\t%.2f\t%s\t%s\n", measure.c_str(), value, target.c_str(), verdict);
    std::fflush(stdout);
}

void Progress(const std::string& text) { std::fprintf(stderr, "bench_link: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() / ("korvat-bench-link-" + std::to_string(platform::CurrentProcessId()));
    std::filesystem::create_directories(folder / "cache");
    LauncherDirectory(folder / "launcher.exe");
    Core::SetCacheFolder(folder / "cache");
    testkit::TestCa ca;

    struct Size {
        const char* name;
        std::size_t bytes;
        std::size_t frames;
    } sizes[] = {{"64 B", 64, 200000}, {"1 KiB", 1024, 100000}, {"64 KiB", 65536, 3000}};
    // The goals of the rows; a row without one of its own keeps the benchmark's first target.
    struct Goal {
        const char* row;
        bool at_least;
        double value;
    };
    const Goal goals[] = {{"send 64 B random", true, 1.8},  {"send 1 KiB random", true, 0.95},
                          {"send 1 KiB game-like", true, 0.95}, {"receive 64 B", true, 0.95},
                          {"receive 1 KiB", true, 0.95},    {"receive 64 KiB", true, 0.95}};
    auto goal_of = [&](const std::string& row) {
        for (const auto& g : goals)
            if (row == g.row) return g;
        return Goal{"", true, 0.7};
    };
    // Each round runs ours, then the plain client (and, for a body over 400 bytes, the plain
    // client making the same zstd attempt); the row is the median of the rounds' ratios. With
    // the attempt, the figure that counts is the one against the client that makes it too.
    auto report = [&](const std::string& what, std::size_t body, std::size_t frames, auto&& ours_run, auto&& plain_run,
                      auto&& attempting_run) {
        if (!options.only.empty() && what.find(options.only) == std::string::npos) return;
        std::vector<double> ratios, against_attempt, ours_rates, plain_rates, attempting_rates;
        for (int round = 0; round < options.rounds; ++round) {
            const Rate o = RateOf(frames, body, ours_run());
            const Rate p = RateOf(frames, body, plain_run());
            ours_rates.push_back(o.frames_per_s);
            plain_rates.push_back(p.frames_per_s);
            ratios.push_back(o.frames_per_s / p.frames_per_s);
            if (const auto attempting = attempting_run(); attempting.count() > 0) {
                const Rate a = RateOf(frames, body, attempting);
                attempting_rates.push_back(a.frames_per_s);
                against_attempt.push_back(o.frames_per_s / a.frames_per_s);
            }
        }
        std::string rates = what + ": ours " + std::to_string(static_cast<long>(bench::Median(ours_rates))) +
                            " frames/s, plain " + std::to_string(static_cast<long>(bench::Median(plain_rates)));
        if (!attempting_rates.empty())
            rates += ", plain with the zstd attempt " + std::to_string(static_cast<long>(bench::Median(attempting_rates)));
        Progress(rates + " frames/s (medians of " + std::to_string(options.rounds) + " rounds)");
        const Goal goal = goal_of(what);
        const double judged = against_attempt.empty() ? bench::Median(ratios) : bench::Median(against_attempt);
        const bool met = goal.at_least ? judged >= goal.value : judged <= goal.value;
        char target[32];
        std::snprintf(target, sizeof target, "%s %.2f", goal.at_least ? ">=" : "<=", goal.value);
        if (against_attempt.empty()) {
            Row(what + ", ours / plain OpenSSL", judged, target, met ? "ok" : "MISS");
        } else {
            Row(what + ", ours / plain OpenSSL", bench::Median(ratios));
            Row(what + ", ours / plain OpenSSL with the same zstd attempt", judged, target, met ? "ok" : "MISS");
        }
    };
    for (const auto& size : sizes) {
        for (bool compressible : {false, true}) {
            if (compressible && size.bytes <= Wire::kCompressAbove) continue;  // never compressed: the same as random
            const auto body = Body(size.bytes, compressible);
            const std::string kind = compressible ? " game-like" : " random";
            const bool ruled = size.bytes > Wire::kCompressAbove;
            report(std::string("send ") + size.name + kind, size.bytes, size.frames,
                   [&] { return OursSend(ca, body, size.frames); },
                   [&] { return PlainSend(ca, body, size.frames, false); },
                   [&] { return ruled ? PlainSend(ca, body, size.frames, true) : Clock::duration{}; });
        }
        const auto body = Body(size.bytes, false);
        report(std::string("receive ") + size.name, size.bytes, size.frames,
               [&] { return OursReceive(ca, body, size.frames); }, [&] { return PlainReceive(ca, body, size.frames); },
               [] { return Clock::duration{}; });
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
