// Frames and bytes per second of ServerLink::Send to the game server double and of the link's
// receive loop, against a plain blocking OpenSSL client over the same loopback, for 64-byte,
// 1 KiB and 64 KiB bodies. Prints each ratio (ours / plain); the target is at least 0.7.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/compression.h"
#include "link/server_link.h"
#include "support/link_peers.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/options.h"
#include "platform/process.h"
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

void WaitFor(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---- ours ---------------------------------------------------------------------------------

Clock::duration OursSend(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames) {
    testkit::GameServer server({ca.Issue()});
    server.AddConnection({steps::Exchange({}, frames, false)});
    Clock::duration took{};
    korvat_test::ServerLinkPeer hooks;
    hooks.run_join = [&] {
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
    server.AddConnection({steps::SendRaw(welcome), steps::Repeat(testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), body), frames)});
    Clock::time_point start;
    Clock::duration took{};
    std::size_t got = 0;
    korvat_test::ServerLinkPeer hooks;
    hooks.run_join = [&] { start = Clock::now(); };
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

Clock::duration PlainSend(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames) {
    testkit::GameServer server({ca.Issue()});
    server.AddConnection({steps::Exchange({}, frames, false)});
    PlainClient client(server.port());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        // A frame built per send, as any sender of varying packets does.
        const auto frame = testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), body);
        std::size_t k = 0;
        if (SSL_write_ex(client.ssl, frame.data(), frame.size(), &k) != 1) break;
    }
    WaitFor([&] { return server.ReceivedCount() >= frames; });
    return Clock::now() - start;
}

Clock::duration PlainReceive(const testkit::TestCa& ca, const std::vector<std::uint8_t>& body, std::size_t frames) {
    testkit::GameServer server({ca.Issue()});
    auto welcome = testkit::game_wire::Frame(testkit::game_wire::Id(1, 2), testkit::game_wire::U32(1));
    server.AddConnection({steps::SendRaw(welcome), steps::Repeat(testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), body), frames)});
    PlainClient client(server.port());
    const auto start = Clock::now();
    std::vector<std::uint8_t> payload;
    std::size_t got = 0;
    while (got < frames + 1) {
        std::uint8_t length[4];
        if (!client.ReadExact(length, 4)) break;
        const std::uint32_t n = length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::uint32_t>(length[3]) << 24;
        std::vector<std::uint8_t> packet(n);  // each packet owns its bytes, as ours does
        if (!client.ReadExact(packet.data(), n)) break;
        ++got;
    }
    return Clock::now() - start;
}

// The time the sending rule alone takes for `frames` bodies: the zstd attempt that every body
// over 400 bytes gets, which a plain client does not make.
Clock::duration SendingRule(const std::vector<std::uint8_t>& body, std::size_t frames) {
    std::vector<std::uint8_t> compressed;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) Wire::ApplySendingRule(body, compressed);
    return Clock::now() - start;
}

template <typename F>
Clock::duration Best(int runs, F&& f) {
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < runs; ++i) best = std::min(best, f());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument runs only the lines whose name holds it (for profiling one of them).
    const std::string only = argc > 1 ? argv[1] : "";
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
    std::printf("%-26s %14s %12s %14s %12s %7s %14s\n", "", "ours frames/s", "ours MB/s", "plain frames/s", "plain MB/s",
                "ratio", "without zstd");
    bool all_met = true;
    auto report = [&](const std::string& what, std::size_t body, std::size_t frames, auto&& ours_run, auto&& plain_run,
                      Clock::duration rule = {}) {
        if (!only.empty() && what.find(only) == std::string::npos) return;
        const auto ours = Best(3, ours_run);
        const auto plain = Best(3, plain_run);
        const Rate o = RateOf(frames, body, ours), p = RateOf(frames, body, plain);
        const double ratio = o.frames_per_s / p.frames_per_s;
        all_met &= ratio >= 0.7;
        std::printf("%-26s %14.0f %12.1f %14.0f %12.1f %7.2f", what.c_str(), o.frames_per_s, o.bytes_per_s / 1e6,
                    p.frames_per_s, p.bytes_per_s / 1e6, ratio);
        if (rule.count() > 0 && rule < ours)
            std::printf(" %14.2f", RateOf(frames, body, ours - rule).frames_per_s / p.frames_per_s);
        std::printf("\n");
    };
    for (const auto& size : sizes) {
        for (bool compressible : {false, true}) {
            if (compressible && size.bytes <= 400) continue;  // never compressed: the same as random
            const auto body = Body(size.bytes, compressible);
            const std::string kind = compressible ? " game-like" : " random";
            report(std::string("send ") + size.name + kind, size.bytes, size.frames,
                   [&] { return OursSend(ca, body, size.frames); }, [&] { return PlainSend(ca, body, size.frames); },
                   size.bytes > Wire::kCompressAbove ? Best(3, [&] { return SendingRule(body, size.frames); })
                                                     : Clock::duration{});
        }
        const auto body = Body(size.bytes, false);
        report(std::string("receive ") + size.name, size.bytes, size.frames,
               [&] { return OursReceive(ca, body, size.frames); }, [&] { return PlainReceive(ca, body, size.frames); });
    }
    std::printf("target ratio 0.70: %s\n", all_met ? "met" : "NOT met");
    std::printf("(\"without zstd\": the ratio once the time of the sending rule's zstd attempt on every body over\n"
                " 400 bytes, measured alone, is taken off; a plain client makes no such attempt.)\n");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
