/*
 * Runs the client's server link against a scripted server and checks which packets it hands on,
 * what it sends and logs, and which end detail the session is left with. A typical test scripts
 * the server's steps, sets hooks on the peer, starts the link on its own thread, ends the session
 * from a hook or from the test, and joins the link before judging the results. Hooks run while the
 * link is up, so what they share with the test is atomic, guarded by a mutex, or read only after
 * the join. Session state outlives a single run, so tests that loop over cases renew the fixture
 * themselves. Welcome parsing and host name resolution are also tested directly, without a link.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "link/catalogue.h"
#include "link/little_endian.h"
#include "link/resolve.h"
#include "link_fixture.h"
#include "base/end.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "support/silent_name_server.h"

using namespace link_test;
using testkit::game_wire::Frame;
using testkit::game_wire::Id;
namespace steps = testkit::steps;

namespace {

// Each value keeps only its low 8 bits, so callers can mix numbers and character literals in one
// list.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A frame header that states `length` and nothing after it.
std::vector<std::uint8_t> LengthOnly(std::uint32_t length) { return testkit::game_wire::U32(length); }

class Link : public LinkTest {
protected:
    // An ASSERT leaves only the function it stands in, so when the join times out the caller still
    // goes on to its own checks. The server must outlive this call, because the link thread talks
    // to it until the join returns.
    void RunAgainst(testkit::GameServer& server) {
        InstallHooks();
        StartLink(server.port());
        ASSERT_TRUE(JoinLink());
    }
    // The code that StateDetail also reports is dropped here; these tests compare the text alone.
    std::string Detail() {
        std::uint8_t code = 0;
        return StateDetail(code);
    }
};

}  // namespace

// A frame is a 4-byte little-endian length, then a 3-byte header of two id bytes and a flags byte,
// then the body; the length counts header and body. Before the server has answered, the limit is
// 4096 bytes, and afterwards it is 1048576. The cases step just over each bound and tell apart
// what ends the session from what merely drops one packet.
TEST_F(Link, frame_limits_before_and_after_the_welcome) {
    struct Case {
        const char* name;
        std::vector<testkit::GameStep> script;
        std::string log_line;  // empty: no session end expected
        std::string detail;
        std::size_t delivered;
    };
    std::vector<std::uint8_t> big(4094, 'x');  // a frame length of 4097
    std::vector<Case> cases;
    cases.push_back({"4097 before the welcome", {steps::SendRaw(Frame(Id(4, 1), big))},
                     "(TCP) Server frame size 4097 exceeds the 4096 byte limit, disconnecting", "Oversized frame from server", 0});
    // The same 4097-byte frame now passes, since the Welcome raised the limit. Both packets are
    // delivered and the session ends only through the server's close.
    cases.push_back({"4097 after the welcome",
                     {steps::Send(Id(1, 2), WelcomeBody(5)), steps::SendRaw(Frame(Id(4, 1), big)), steps::Close(true)},
                     "", "Socket Closed Code 3", 2});
    // A queue position raises the limit just as a Welcome does, so a client still waiting in line
    // can take large frames.
    cases.push_back({"4097 after a queue position",
                     {steps::Send(Id(1, 17), Bytes({1, 0, 2, 0})), steps::SendRaw(Frame(Id(4, 1), big)), steps::Close(true)},
                     "", "Socket Closed Code 3", 2});
    // The stated length of 2 cannot hold the 3 header bytes, so the frame is refused on its length
    // alone.
    cases.push_back({"length 2", {steps::SendRaw(Bytes({2, 0, 0, 0, 1, 1}))},
                     "(TCP) Server frame size 2 is shorter than the 3-byte frame header, disconnecting",
                     "Malformed frame from server", 0});
    // Only the length is sent. The client must refuse 1048577 as soon as it has read those four
    // bytes, without waiting for a body or making room for one.
    cases.push_back({"over the limit after the welcome",
                     {steps::Send(Id(1, 2), WelcomeBody(5)), steps::SendRaw(LengthOnly(1048577))},
                     "(TCP) Server frame size 1048577 exceeds the 1048576 byte limit, disconnecting",
                     "Oversized frame from server", 1});
    // Flag value 1 marks a compressed body and is accepted elsewhere in these tests; value 2 is a
    // reserved bit and ends the session.
    cases.push_back({"reserved flags", {steps::SendRaw(Frame(Id(1, 7), Bytes({1}), 2))},
                     "(TCP) Malformed frame from server: reserved flag bits set", "Malformed frame from server", 0});
    // During the handshake an unknown id ends the session with its own detail. The next case sends
    // the same id after the Welcome, where it is only dropped: the Welcome and the (2, 5) packet
    // still arrive, which makes 2.
    cases.push_back({"unknown during the handshake", {steps::Send(Id(1, 23), {})}, "",
                     "Unknown packet from server during handshake", 0});
    cases.push_back({"unknown after the handshake",
                     {steps::Send(Id(1, 2), WelcomeBody(5)), steps::Send(Id(1, 23), {}), steps::Send(Id(2, 5), Bytes({3, 0, 8, 0})),
                      steps::Close(true)},
                     "(TCP) Dropping unknown packet (1, 23)", "Socket Closed Code 3", 2});
    // A ModList whose compressed body states one byte over its cap.
    std::vector<std::uint8_t> over_cap = testkit::game_wire::Compress(std::vector<std::uint8_t>(1048574, 'm'));
    // The cap is the frame limit less the 3 header bytes, 1048576 - 3 = 1048573, applied to the
    // size after decompression. The compressed frame itself is small and passes the frame limit,
    // so the size stated inside the compressed body is what stops it.
    cases.push_back({"mod list over its cap",
                     {steps::Send(Id(1, 2), WelcomeBody(5)), steps::SendRaw(Frame(Id(3, 2), over_cap, 1))},
                     "(TCP) Corrupt compressed frame from server: compressed body raw_size 1048574 outside the allowed cap of 1048573",
                     "Corrupt compressed frame from server", 1});
    // A body limit of a single packet type is milder than the frame limit: the 1025-byte body is
    // dropped and the session goes on, so the 1024-byte one right after it is delivered. With the
    // Welcome that makes 2.
    cases.push_back({"body over its max",
                     {steps::Send(Id(1, 2), WelcomeBody(5)), steps::Send(Id(3, 3), std::vector<std::uint8_t>(1025, 'f')),
                      steps::Send(Id(3, 3), std::vector<std::uint8_t>(1024, 'f')), steps::Close(true)},
                     "(TCP) Dropping oversized packet body (1025 bytes)", "Socket Closed Code 3", 2});

    for (auto& c : cases) {
        // The test framework has already called SetUp once and will call TearDown once more after
        // the loop, so both have to bear two calls in a row.
        SetUp();
        testkit::GameServer server({ca_.Issue()});
        auto script = c.script;
        // Cases without a Close step expect the client to hang up. Waiting for that keeps the
        // server from ending the connection first and hiding which side did it.
        script.push_back(steps::AwaitClose());
        server.AddConnection(std::move(script));
        // The delivered counts are per case, so packets of the case before must be gone before the
        // link starts.
        delivered_.packets.clear();
        RunAgainst(server);
        if (!c.log_line.empty()) {
            EXPECT_TRUE(Logged(c.log_line)) << c.name;
        }
        EXPECT_EQ(Detail(), c.detail) << c.name;
        EXPECT_EQ(delivered_.packets.size(), c.delivered) << c.name;
        EXPECT_TRUE(Session::CurrentState().terminate.load()) << c.name;
        TearDown();
    }
}

// The 200000-byte body travels compressed and must come out whole, with the compression flag
// cleared, so that whoever receives the packet does not decompress it again.
TEST_F(Link, delivers_decompressed_bodies_with_flags_zero_and_sends_the_end_notice) {
    testkit::GameServer server({ca_.Issue()});
    std::vector<std::uint8_t> lua(200000, 'l');
    server.AddConnection({steps::Send(Id(1, 2), WelcomeBody(9)), steps::Send(Id(3, 7), lua, true), steps::Close(true)});
    RunAgainst(server);
    ASSERT_EQ(delivered_.packets.size(), 2u);
    EXPECT_TRUE(delivered_.packets[1].Is(Wire::Id::ClientLua));
    EXPECT_EQ(delivered_.packets[1].flags, 0);
    EXPECT_EQ(delivered_.packets[1].body, lua);
    ASSERT_EQ(delivered_.to_game.size(), 1u);
    EXPECT_EQ(delivered_.to_game[0].first, Wire::Id::SessionClosed);
    // The notice is one kind byte followed by the bare text, with neither a length nor a
    // terminator. The kind is 1 for this ordinary end; a refused session sends 0 instead.
    std::vector<std::uint8_t> expected{1};
    for (char ch : std::string("Socket Closed Code 3")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(delivered_.to_game[0].second, expected);
}

// The threshold is exclusive: a body of 401 bytes is compressed and one of 400 goes out as it is.
// Both ways of sending have to agree on this, so the same three frames are run through each.
TEST_F(Link, sends_bodies_over_400_bytes_compressed_only_one_by_one_or_in_a_batch) {
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batch" : "Send");
        testkit::GameServer server({ca_.Issue()});
        server.AddConnection({steps::Expect(Id(4, 2)), steps::Expect(Id(4, 2)), steps::Expect(Id(4, 3))});
        InstallHooks([batched] {
            const std::pair<Wire::PacketId, std::vector<std::uint8_t>> frames[] = {
                {Wire::MakeId(4, 2), std::vector<std::uint8_t>(401, 0)},
                {Wire::MakeId(4, 2), std::vector<std::uint8_t>(400, 0)},
                {Wire::MakeId(4, 3), {}}};
            ServerLink::SendBatch batch;
            for (const auto& [id, body] : frames) EXPECT_TRUE(batched ? batch.Add(id, body) : ServerLink::Send(id, body));
            // In the Send round nothing was added to the batch, so this flush has nothing to send
            // and must still succeed.
            EXPECT_TRUE(batch.Flush());
            // Nothing in the script makes the server close, so the client has to end the session
            // for the join to return.
            EndSessionByLauncher();
        });
        StartLink(server.port());
        ASSERT_TRUE(JoinLink());
        ASSERT_TRUE(server.WaitConnectionsDone(1));
        auto got = server.Received();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].flags, 1);
        EXPECT_EQ(got[0].body, std::vector<std::uint8_t>(401, 0));
        // The payload is all zeros and shrinks well, so fewer bytes on the wire than in the body
        // show that it really went compressed, not just flagged.
        EXPECT_LT(got[0].wire_bytes, 401u);
        EXPECT_EQ(got[1].flags, 0);
        EXPECT_EQ(got[1].body.size(), 400u);
        // An empty body leaves 4 length bytes and 3 header bytes.
        EXPECT_EQ(got[2].wire_bytes, 7u);
        EXPECT_TRUE(server.Failures().empty());
        // Tearing down first and setting up last leaves the fixture set up at the end of each
        // round, which is what the framework's own TearDown expects.
        TearDown();
        SetUp();
    }
}

// Each frame takes 4 + 3 + 96 = 103 bytes, so 3000 of them make 309000. The batch has to send its
// content itself whenever it fills up, and neither those sends nor the final flush may lose or
// reorder a frame.
TEST_F(Link, a_batch_that_outgrows_its_limit_goes_out_by_itself_and_in_order) {
    constexpr int kFrames = 3000;  // about 300 KB: several times the batch's limit
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Exchange({}, kFrames, true), steps::AwaitClose()});
    std::atomic<bool> some_arrived{false};
    InstallHooks([&] {
        ServerLink::SendBatch batch;
        std::vector<std::uint8_t> body(96);
        for (int i = 0; i < kFrames; ++i) {
            // The index is stored in two bytes, low byte first, so the server side can check the
            // order. Frame 2999 carries 183 and 11, and 183 + 11 * 256 gives 2999 again.
            body[0] = static_cast<std::uint8_t>(i), body[1] = static_cast<std::uint8_t>(i >> 8);
            ASSERT_TRUE(batch.Add(Wire::MakeId(4, 1), body));
        }
        // Without a flush, the frames up to the last time the batch was full have gone.
        some_arrived = WaitFor([&] { return server.ReceivedCount() >= kFrames / 2; });
        // Sends the tail that never filled the batch; without it the last frames would not reach
        // the server.
        EXPECT_TRUE(batch.Flush());
        EXPECT_TRUE(batch.Flush()) << "an empty batch has nothing to fail";
        // Ending the session at once could cut off frames still on their way, so the hook first
        // waits until the server has counted them.
        WaitFor([&] { return server.ReceivedCount() >= kFrames; });
        EndSessionByLauncher();
    });
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    EXPECT_TRUE(some_arrived.load());
    ASSERT_TRUE(server.WaitConnectionsDone(1));
    const auto got = server.Received();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i].body[0] | got[i].body[1] << 8, i) << i;
}

namespace {

// What the link was doing, in order: "p" for a packet handed on, "w" for the call before a wait.
std::mutex g_events_mutex;
// Written by the link thread and polled by the test thread, so it is touched only under the mutex.
// It outlives a single test, which is why each user clears it before starting the link.
std::string g_events;
void NoteWait() {
    std::lock_guard<std::mutex> guard(g_events_mutex);
    g_events += 'w';
}

}  // namespace

// Packets that arrive together should reach the game without a wait between them, and the call
// before a wait must come once the burst is through, so that a dispatcher which holds packets back
// knows when to let them go.
TEST_F(Link, a_burst_is_handed_on_without_waits_between_and_the_wait_after_it_is_announced) {
    constexpr int kBurst = 100;
    testkit::GameServer server({ca_.Issue()});
    std::vector<std::uint8_t> burst = Frame(Id(1, 2), WelcomeBody(1));
    for (int i = 0; i < kBurst; ++i) {
        const auto f = Frame(Id(4, 1), testkit::game_wire::U32(static_cast<std::uint32_t>(i)));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    server.AddConnection({steps::SendRaw(burst), steps::Silent()});
    {
        std::lock_guard<std::mutex> guard(g_events_mutex);
        g_events.clear();
    }
    // The hooks are set directly on the peer, because this test needs its own dispatch that only
    // notes the order.
    korvat_test::ServerLinkPeer& hooks = peer_;
    hooks.dispatch = [](Packet&&) {
        std::lock_guard<std::mutex> guard(g_events_mutex);
        g_events += 'p';
    };
    hooks.before_wait = &NoteWait;
    StartLink(server.port());
    const bool waited_after_all = WaitFor([] {
        std::lock_guard<std::mutex> guard(g_events_mutex);
        // The Welcome leads the burst, so 101 packets are due. The count is tested first, which
        // also means back() is called only on a string that is not empty.
        return std::count(g_events.begin(), g_events.end(), 'p') == kBurst + 1 && g_events.back() == 'w';
    });
    std::string events;
    {
        std::lock_guard<std::mutex> guard(g_events_mutex);
        events = g_events;
    }
    EXPECT_TRUE(waited_after_all) << events;
    // The burst came in one write of the server: far fewer waits than packets.
    EXPECT_LT(std::count(events.begin(), events.end(), 'w'), kBurst / 2) << events;
    EndSessionByLauncher();
    // The server stays silent after the burst, so the link thread may be blocked in a read;
    // Terminate releases it and the join can return.
    ServerLink::Terminate();
    ASSERT_TRUE(JoinLink());
}

// An exception from dispatch ends the link thread, but the call before a wait must still be made
// on the way out. Otherwise a packet already accepted and held would be lost with the thread.
TEST_F(Link, what_the_dispatch_held_is_handed_on_even_when_a_later_dispatch_fails) {
    testkit::GameServer server({ca_.Issue()});
    std::vector<std::uint8_t> burst = Frame(Id(1, 2), WelcomeBody(1));
    for (std::uint32_t i : {1u, 2u}) {
        const auto f = Frame(Id(4, 1), testkit::game_wire::U32(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    server.AddConnection({steps::SendRaw(burst), steps::Silent()});
    {
        std::lock_guard<std::mutex> guard(g_events_mutex);
        g_events.clear();
    }
    korvat_test::ServerLinkPeer& hooks = peer_;
    // The second packet of the burst fails on its way to the game, after the first was held.
    hooks.dispatch = [](Packet&& p) {
        // The size check keeps the 4-byte load inside the body, and the value 2 picks the last
        // packet of the burst. It throws before noting a 'p', so only the Welcome and packet 1 are
        // counted.
        if (p.body.size() == 4 && Wire::LoadU32(p.body.data()) == 2) throw std::runtime_error("the game side failed");
        std::lock_guard<std::mutex> guard(g_events_mutex);
        g_events += 'p';
    };
    hooks.before_wait = &NoteWait;
    StartLink(server.port());
    // No stop is requested here: the failed dispatch alone has to bring the link down.
    ASSERT_TRUE(JoinLink());
    EXPECT_TRUE(Logged("(TCP) the server link failed: the game side failed"));
    std::lock_guard<std::mutex> guard(g_events_mutex);
    ASSERT_EQ(std::count(g_events.begin(), g_events.end(), 'p'), 2) << g_events;
    EXPECT_EQ(g_events.back(), 'w') << "the link thread ended with packets held: " << g_events;
}

// Dispatch finds its peer through the running link. Called from the hook it delivers; called after
// the join it must log and drop the packet, because the peer's objects may already be gone by
// then.
TEST_F(Link, a_packet_handed_on_reaches_the_peer_of_the_running_link_and_none_once_it_has_ended) {
    testkit::GameServer server({ca_.Issue()});
    InstallHooks([] {
        // The join driver's hold hands on what it reads meanwhile.
        Packet packet;
        packet.category = 4;
        packet.sub_code = 1;
        ServerLink::Dispatch(std::move(packet));
        EndSessionByLauncher();
    });
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    ASSERT_EQ(delivered_.PacketCount(), 1u);

    Packet late;
    late.category = 4;
    late.sub_code = 2;
    ServerLink::Dispatch(std::move(late));
    EXPECT_EQ(delivered_.PacketCount(), 1u) << "a packet reached the peer of a link that had ended";
    EXPECT_TRUE(Logged("(TCP) no dispatcher for packet (4, 2)"));
}

TEST_F(Link, an_orderly_leave_sends_close_notify_then_the_close) {
    testkit::GameServer server({ca_.Issue()});
    InstallHooks(&EndSessionByLauncher);
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    ASSERT_TRUE(server.WaitConnectionsDone(1));
    const auto events = server.Events();
    auto notify = std::find(events.begin(), events.end(), "close_notify");
    ASSERT_NE(notify, events.end());
    // The search starts at the close_notify, so an end of stream seen only before it would not
    // count.
    EXPECT_NE(std::find(notify, events.end(), "eof"), events.end());
    EXPECT_TRUE(Logged("link: left the server the orderly way (close_notify and FIN; it closed its side after "));
}

// Reads and writes share one TLS session on two threads here. A large frame in the middle of the
// stream makes the reader work for longer while the other direction keeps going.
TEST_F(Link, ten_thousand_frames_each_way_at_once_arrive_whole_and_in_order) {
    constexpr int kFrames = 10000;
    constexpr int kBig = 5000;  // the index of the 1 MiB compressed frame
    testkit::GameServer server({ca_.Issue()});
    std::vector<std::vector<std::uint8_t>> frames;
    frames.push_back(Frame(Id(1, 2), WelcomeBody(1)));
    // With the 3 header bytes this is exactly the 1048576-byte limit, the largest body that is
    // still accepted.
    std::vector<std::uint8_t> big(1048573);
    // The values run from 0 to 255 in stretches of 4096 bytes. That compresses well, yet a lost or
    // swapped block would change the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i / 4096);
    for (int i = 0; i < kFrames; ++i) {
        if (i == kBig) {
            frames.push_back(Frame(Id(4, 9), testkit::game_wire::Compress(big), 1));
            continue;
        }
        frames.push_back(Frame(Id(4, 1), testkit::game_wire::U32(static_cast<std::uint32_t>(i))));
    }
    server.AddConnection({steps::Exchange(frames, kFrames, true), steps::AwaitClose()});

    std::atomic<int> received{0};
    std::atomic<bool> order_ok{true};
    std::atomic<bool> sent_all{false};
    korvat_test::ServerLinkPeer& hooks = peer_;
    std::thread sender;
    // The hook returns as soon as the sender is started, so the link thread moves on to its
    // reading loop while the sends are under way.
    hooks.run_join = [&] {
        // Another thread sends while the link thread reads.
        sender = std::thread([&] {
            bool ok = true;
            for (int i = 0; i < kFrames && ok; ++i)
                ok = ServerLink::Send(Wire::MakeId(5, 2), testkit::game_wire::U32(static_cast<std::uint32_t>(i)));
            sent_all = ok;
        });
    };
    hooks.dispatch = [&](Packet&& p) {
        if (p.Is(Wire::Id::Welcome)) return;
        // The Welcome is left out of the count, so n equals the index the server gave the frame:
        // the packet with n = 5000 must be the big one, and the others must carry n itself.
        const int n = received.fetch_add(1);
        const bool ok = n == kBig ? (p.Is(Wire::MakeId(4, 9)) && p.body == big)
                                  : (p.Is(Wire::MakeId(4, 1)) && p.body == testkit::game_wire::U32(static_cast<std::uint32_t>(n)));
        if (!ok) order_ok = false;
    };
    StartLink(server.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The session may end only when both directions are through, or frames in flight would be cut.
    // The deadline and the check on the link thread keep a broken run from waiting for good.
    while ((received.load() < kFrames || !sent_all.load() || server.ReceivedCount() < kFrames) &&
           std::chrono::steady_clock::now() < deadline &&
           link_done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EndSessionByLauncher();
    ASSERT_TRUE(JoinLink(30000));
    // Joining a thread that was never started throws, so a hook that did not run is reported as a
    // plain failure first.
    ASSERT_TRUE(sender.joinable());
    sender.join();
    EXPECT_EQ(received.load(), kFrames);
    EXPECT_TRUE(order_ok.load());
    ASSERT_TRUE(server.WaitConnectionsDone(1));
    const auto got = server.Received();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i].body, testkit::game_wire::U32(static_cast<std::uint32_t>(i))) << i;
    EXPECT_TRUE(server.Failures().empty());
}

// Once a resumable Welcome is stored, a dropped connection counts as broken rather than ended. A
// session already marked as refused is the exception: it ends at once and keeps the reason of the
// close.
TEST_F(Link, a_broken_resumable_link_is_reported_once_and_a_refused_one_ends_with_its_reason) {
    {
        testkit::GameServer server({ca_.Issue()});
        server.AddConnection({steps::Close(false)});
        InstallHooks([] { ServerLink::StoreWelcome([] {
                              ServerLink::WelcomeBody w;
                              // The unqualified WelcomeBody builds the bytes of a packet, while
                              // ServerLink::WelcomeBody is the struct they are parsed into. The
                              // server sends no Welcome here; the hook stores one itself.
                              ServerLink::ParseWelcome(WelcomeBody(3, true), w);
                              return w;
                          }()); });
        StartLink(server.port());
        ASSERT_TRUE(JoinLink());
        EXPECT_EQ(LinesWith("(TCP) the link to the server broke (Socket Closed Code 3)").size(), 1u);
        EXPECT_TRUE(Logged("link: the server offers session resume (window 30 s)"));
        EXPECT_EQ(Detail(), "Connection to the server lost");
        EXPECT_FALSE(ServerLink::Send(Wire::MakeId(4, 1), {}));  // broken: refused, silently
    }
    TearDown();
    SetUp();
    delivered_.to_game.clear();
    {
        testkit::GameServer server({ca_.Issue()});
        server.AddConnection({steps::Close(false)});
        InstallHooks([] {
            ServerLink::WelcomeBody w;
            ServerLink::ParseWelcome(WelcomeBody(3, true), w);
            ServerLink::StoreWelcome(w);
            // Has to be set before the link notices the close, since that is when it chooses
            // between a broken link and an ended one.
            Session::CurrentState().end_kind = Session::EndKind::Refused;
        });
        StartLink(server.port());
        ASSERT_TRUE(JoinLink());
        EXPECT_FALSE(Logged("the link to the server broke"));
        EXPECT_EQ(Detail(), "Socket Closed Code 3");
        ASSERT_EQ(delivered_.to_game.size(), 1u);
        EXPECT_EQ(delivered_.to_game[0].second[0], 0);  // refused
    }
}

// No link is started. The broken state is tested before the TLS session, so a sender that keeps
// trying during a resume does not fill the log; once the state is cleared, the same call reports
// the unusable socket.
TEST_F(Link, a_send_while_broken_returns_false_and_logs_nothing) {
    ServerLink::SendBatch batch;
    ServerLink::SetBroken(true);
    const auto before = LogLines().size();
    EXPECT_FALSE(ServerLink::Send(Wire::MakeId(4, 1), {}));
    EXPECT_FALSE(batch.Add(Wire::MakeId(4, 1), {}));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(LogLines().size(), before);
    ServerLink::SetBroken(false);
    EXPECT_FALSE(ServerLink::Send(Wire::MakeId(4, 1), {}));  // no TLS session
    EXPECT_EQ(Detail(), "Invalid Socket");
    EXPECT_FALSE(batch.Add(Wire::MakeId(4, 1), {}));
}

TEST_F(Link, a_stop_cuts_a_connect_to_a_silent_address) {
    testkit::GameServerOptions options{ca_.Issue()};
    options.mode = testkit::GameServerOptions::Mode::NeverAccept;
    testkit::GameServer server(options);
    InstallHooks();
    StartLink(server.port());
    while (!Logged("TCP: connecting to 127.0.0.1:")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The log line comes before the connect itself, so the pause gives the link thread time to be
    // inside the call when the stop arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(ServerLink::IsRunning());
    // Set before the cut, so that the connect finds the session already ending when it gives up
    // and reports the stop as its own side's doing.
    Session::CurrentState().terminate = true;
    ServerLink::CutIfNotUp();
    // The system's own SYN retries would take minutes; the slices end it at once.
    ASSERT_TRUE(JoinLink(10000));
    // The session's end cut it, not the server: no failure to connect, no Error line.
    EXPECT_TRUE(Logged("TCP: connect abandoned BY US - the session was already ending"));
    EXPECT_FALSE(Logged("connect FAILED"));
    EXPECT_TRUE(LinesWith("Error  \xE2\x80\xBA").empty());
    EXPECT_EQ(Detail(), "The game closed before the join finished");
}

// Against a SYN that is never answered the system retries for minutes: the join's own bound
// ends the connect.
TEST_F(Link, a_connect_that_gets_no_answer_ends_at_the_joins_own_bound) {
    testkit::GameServerOptions options{ca_.Issue()};
    options.mode = testkit::GameServerOptions::Mode::NeverAccept;
    testkit::GameServer server(options);
    // Shortens the bound to the 1 s that the log line below names. The much longer join limit only
    // catches a connect that ignores it.
    Core::MutableTimings().link_connect_timeout_ms = 1000;
    InstallHooks();
    StartLink(server.port());
    // Nothing ends the session from outside.
    ASSERT_TRUE(JoinLink(60000));
    const std::string code = platform::SystemErrorForLog(platform::sockerr::kTimedOut);
    EXPECT_TRUE(Logged("TCP: connect FAILED, error code " + code + " - no answer within 1 s")) << LogLines().back();
    EXPECT_TRUE(Logged("Client: connect failed! Error code: " + code));
    EXPECT_EQ(Detail(), "Could not reach the server");
    EXPECT_TRUE(Session::CurrentState().terminate.load());
}

// A stop of the run (Ctrl+C, the shell's stop) is a stop: no Error, no Warn, and no failure
// shown in place of the state the stop leaves.
TEST_F(Link, a_stop_of_the_run_during_the_connect_or_the_handshake_is_said_as_a_stop) {
    struct {
        const char* name;
        testkit::GameServerOptions::Mode mode;
        const char* reached;
        const char* said;
    } cases[] = {
        {"connect", testkit::GameServerOptions::Mode::NeverAccept, "TCP: connecting to 127.0.0.1:",
         "the join was stopped while connecting to the server: the run is ending"},
        {"handshake", testkit::GameServerOptions::Mode::SilentAccept, "TLS: starting the 1.3 handshake with ",
         "the join was stopped before TLS finished: the run is ending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        testkit::GameServerOptions options{ca_.Issue()};
        options.mode = c.mode;
        testkit::GameServer server(options);
        InstallHooks();
        StartLink(server.port());
        ASSERT_TRUE(WaitFor([&] { return Logged(c.reached); }, 30000));
        // Ending the run before the session is what sets this apart from the stop tests around it.
        // With only terminate set, the player is told that the game closed; here the detail stays
        // empty and no notice goes out.
        Core::End(130, "session stopped by user");
        Session::CurrentState().terminate = true;  // what the run's end does to the session
        ServerLink::CutIfNotUp();
        ASSERT_TRUE(JoinLink(30000));
        EXPECT_TRUE(Logged(c.said));
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(LinesWith("Error  \xE2\x80\xBA").empty()) << LinesWith("Error  \xE2\x80\xBA").front();
        EXPECT_TRUE(LinesWith("Warn   \xE2\x80\xBA").empty()) << LinesWith("Warn   \xE2\x80\xBA").front();
        EXPECT_EQ(Detail(), "");
        EXPECT_TRUE(delivered_.notices.empty());
        // The end of the run is process-wide state and would make the next case, or a later test,
        // look stopped from the start.
        Core::ResetEndState();
    }
}

// The server accepts the connection but leaves the handshake unanswered, so the stop arrives while
// TLS is waiting. Unlike an end of the whole run, this reaches the player as a notice with the
// same text as the detail.
TEST_F(Link, a_stop_during_the_handshake_is_reported_as_the_game_closing) {
    testkit::GameServerOptions options{ca_.Issue()};
    options.mode = testkit::GameServerOptions::Mode::SilentAccept;
    testkit::GameServer server(options);
    InstallHooks();
    StartLink(server.port());
    while (!Logged("TLS: starting the 1.3 handshake with ")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Session::CurrentState().terminate = true;
    ServerLink::CutIfNotUp();
    ASSERT_TRUE(JoinLink(10000));
    EXPECT_TRUE(Logged("TLS: handshake aborted BY US - the session was already ending; the underlying report was \""));
    EXPECT_TRUE(Logged("the join was abandoned before TLS finished - the session had already been ended"));
    EXPECT_EQ(Detail(), "The game closed before the join finished");
    ASSERT_EQ(delivered_.notices.size(), 1u);
    EXPECT_EQ(delivered_.notices[0], "The game closed before the join finished");
}

TEST_F(Link, a_server_that_takes_the_connection_and_never_answers_the_client_hello_ends_the_join) {
    testkit::GameServerOptions options{ca_.Issue()};
    options.mode = testkit::GameServerOptions::Mode::SilentAccept;
    testkit::GameServer server(options);
    // Bounds the handshake to 1 s; the 20 s given to the join only guards against that bound being
    // ignored.
    Core::MutableTimings().link_tls_handshake_ms = 1000;
    InstallHooks();
    StartLink(server.port());
    // Nothing ends the session from outside: the handshake's own bound must.
    ASSERT_TRUE(JoinLink(20000));
    EXPECT_TRUE(Logged("TLS: handshake FAILED - TLS handshake failed: the server did not finish the handshake within 1 s"));
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    EXPECT_FALSE(ServerLink::IsTlsUp());
}

TEST_F(Link, a_stop_leaves_a_name_lookup_that_gets_no_answer) {
    korvat_test::SilentNameServer silent;
    auto lookup = std::async(std::launch::async, [] { return Net::ResolveHost("silent-server.example"); });
    // Once the query has arrived the lookup is known to be waiting for its answer, so the stop
    // meets it there and not before it began.
    ASSERT_TRUE(silent.WaitForQuery(10000));
    Session::CurrentState().terminate = true;
    // The resolver itself would wait a minute for its answer.
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // A failed lookup is returned as the text "DNS", not thrown. After a stop this is not logged
    // as a failure, since the name server is not to blame.
    EXPECT_EQ(lookup.get(), "DNS");
    EXPECT_FALSE(Logged("DNS lookup failed!"));
}

TEST_F(Link, an_unreachable_server_is_reported_and_ends_the_session) {
    // A port bound without listening refuses every connect, and staying bound it cannot be
    // handed to another test's server in the meantime.
    auto s = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    // Port 0 lets the system pick a free port, which is then read back from the socket.
    ASSERT_TRUE(platform::Bind(s, platform::LoopbackV4(0)));
    const auto port = Net::LocalPort(s);
    InstallHooks();
    StartLink(port);
    const bool joined = JoinLink();
    // Closed before the assertion, because a failing ASSERT would return from the test and leave
    // the socket open.
    Net::CloseSocket(s);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(Logged("Client: connect failed! Error code: " +
                       platform::SystemErrorForLog(platform::sockerr::kConnectionRefused)));
    EXPECT_EQ(Detail(), "Could not reach the server");
    EXPECT_TRUE(Session::CurrentState().terminate.load());
}

// The body holds the client id in bytes 0 to 3, the token up to byte 35, the window in seconds at
// 36 and 37, and the flags from 38 to 41. A field counts only when the body is long enough to hold
// all of it: 40 bytes end halfway through the flags, so they stay 0. A window of 0 or none gives
// 30, and values above 600 are cut to 600.
TEST(ParseWelcome, optional_fields_follow_the_body_length) {
    struct Case {
        std::size_t size;
        int window_field;  // -1: not written
        bool ok;
        std::uint32_t window;
        std::uint32_t flags;
        bool token;
    } cases[] = {
        {3, -1, false, 30, 0, false}, {4, -1, true, 30, 0, false},     {36, -1, true, 30, 0, false},
        {38, 0, true, 30, 0, true},   {38, 45, true, 45, 0, true},     {38, 601, true, 600, 0, true},
        {38, 65535, true, 600, 0, true}, {38, 700, true, 600, 0, true}, {40, 45, true, 45, 0, true},
        {42, 45, true, 45, 0x02, true}, {50, 45, true, 45, 0x02, true},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> body(c.size, 0);
        // Written low byte first, so these four bytes read back as 0x12345678.
        if (c.size >= 4) body[0] = 0x78, body[1] = 0x56, body[2] = 0x34, body[3] = 0x12;
        // One nonzero byte inside the token is enough for it to count as given.
        if (c.token) body[20] = 1;
        // Low byte first: 601 is stored as 89 and 2. A row that sets the window or the token needs
        // a size of at least 38, or these writes would run past the body.
        if (c.window_field >= 0) body[36] = static_cast<std::uint8_t>(c.window_field), body[37] = static_cast<std::uint8_t>(c.window_field >> 8);
        if (c.size >= 42) body[38] = 0x02;
        ServerLink::WelcomeBody w;
        EXPECT_EQ(ServerLink::ParseWelcome(body, w), c.ok) << c.size;
        if (!c.ok) continue;
        EXPECT_EQ(w.client_id, 0x12345678u);
        EXPECT_EQ(w.resume_window_s, c.window) << c.size << "/" << c.window_field;
        EXPECT_EQ(w.server_flags, c.flags) << c.size;
        EXPECT_EQ(w.has_token, c.token) << c.size;
    }
    std::vector<std::uint8_t> zero_token(36, 0);
    ServerLink::WelcomeBody w;
    ASSERT_TRUE(ServerLink::ParseWelcome(zero_token, w));
    EXPECT_FALSE(w.has_token);
}

// An address comes back unchanged, in either family. Where a name has both kinds, the IPv4 one is
// chosen, and the .invalid domain is reserved so that it cannot resolve.
TEST(ResolveHost, prefers_ipv4_and_says_dns_for_a_name_that_does_not_resolve) {
    EXPECT_EQ(Net::ResolveHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(Net::ResolveHost("localhost"), "127.0.0.1");
    EXPECT_EQ(Net::ResolveHost("::1"), "::1");
    EXPECT_EQ(Net::ResolveHost("no-such-host.invalid"), "DNS");
}

// File content follows its announcing frame as bare bytes without a length. Bytes the frame reader
// has already taken in must be passed to ReadExact, which in turn must stop exactly at the end of
// the file, or the next length would be read from the wrong place.
TEST_F(Link, raw_file_bytes_after_a_frame_are_read_exactly_and_framing_goes_on_after_them) {
    // The server stays silent until the client has looked for a frame in vain, however late the
    // client gets there on a busy machine.
    std::atomic<bool> looked{false};
    testkit::GameServer server({ca_.Issue()});
    std::vector<std::uint8_t> file(300000);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
    auto raw = Frame(Id(3, 4), Bytes({1, 2}));
    raw.insert(raw.end(), file.begin(), file.end());
    auto after = Frame(Id(1, 7), Bytes({'o', 'k'}));
    raw.insert(raw.end(), after.begin(), after.end());
    // A step can be any callable that takes the connection and returns whether to go on. This one
    // holds the server back until the client has seen its wait run out.
    auto until_looked = [&](testkit::GameConnection&) { return WaitFor([&] { return looked.load(); }); };
    server.AddConnection({steps::Send(Id(1, 2), WelcomeBody(1)), until_looked, steps::SendRaw(raw)});
    bool timed_out_first = false, file_ok = false, after_ok = false;
    InstallHooks([&] {
        Packet p;
        bool timed_out = false;
        if (!ServerLink::ReceivePacketWithin(p, 5000, timed_out) || !p.Is(Wire::Id::Welcome)) return;
        // Nothing comes while the server is silent.
        timed_out_first = !ServerLink::ReceivePacketWithin(p, 50, timed_out) && timed_out;
        looked = true;
        if (!ServerLink::ReceivePacketWithin(p, 5000, timed_out) || !p.Is(Wire::Id::FileBegin)) return;
        std::vector<std::uint8_t> got(file.size());
        file_ok = ServerLink::ReadExact(got.data(), got.size()) && got == file;
        after_ok = ServerLink::ReceivePacketWithin(p, 5000, timed_out) && p.Is(Wire::Id::ServerText) &&
                   p.body == Bytes({'o', 'k'});
        EndSessionByLauncher();
    });
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    EXPECT_TRUE(timed_out_first);
    EXPECT_TRUE(file_ok);
    EXPECT_TRUE(after_ok);
}

// The first connection offers resume and is then dropped. The receive loop must call the resume
// hook once and, when it returns true, go on reading from the second connection as if nothing had
// happened.
TEST_F(Link, a_resume_hook_that_brings_the_link_back_lets_the_receive_loop_read_on) {
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Send(Id(1, 2), WelcomeBody(4, true)), steps::Close(false)});
    server.AddConnection({steps::Send(Id(1, 7), Bytes({'b', 'a', 'c', 'k'}))});
    korvat_test::ServerLinkPeer& hooks = peer_;
    std::atomic<int> resumes{0};
    hooks.run_join = [] {
        Packet p;
        bool timed_out = false;
        if (ServerLink::ReceivePacketWithin(p, 5000, timed_out)) {
            ServerLink::WelcomeBody w;
            ServerLink::ParseWelcome(p.body, w);
            ServerLink::StoreWelcome(w);
        }
    };
    // The least a resume does: a new connection and TLS session handed to the link.
    hooks.resume = [&](const std::string& address, int port, const std::string& key, ServerLink::Peer&) {
        ++resumes;
        Net::OwnedSocket connected = ServerLink::Connect(address, port, 5000);
        if (!connected.valid()) return false;
        // The handle is taken before the move, because the owner is empty afterwards and TLS still
        // needs it.
        const Net::Socket s = connected.get();
        // The exchange hands back the previous socket, and Reset closes it. The new one belongs to
        // the link from here on, even when the TLS handshake below fails.
        ServerLink::ExchangeSocket(std::move(connected)).Reset();
        std::string error;
        if (!ServerLink::TlsSession().Connect(s, key, error)) return false;
        // Cleared last: while the link is broken, sends are refused, so nothing can be written
        // before the new TLS session is up.
        ServerLink::SetBroken(false);
        return true;
    };
    hooks.dispatch = [&](Packet&& p) {
        if (p.Is(Wire::Id::ServerText)) {
            std::lock_guard<std::mutex> guard(delivered_.mutex);
            delivered_.packets.push_back(std::move(p));
            EndSessionByLauncher();
        }
    };
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    EXPECT_EQ(resumes.load(), 1);
    ASSERT_EQ(delivered_.packets.size(), 1u);
    EXPECT_EQ(delivered_.packets[0].body, Bytes({'b', 'a', 'c', 'k'}));
    EXPECT_TRUE(Logged("link: left the server the orderly way"));
}

TEST_F(Link, a_terminate_from_another_thread_releases_a_blocked_read_and_the_link_thread_closes) {
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Send(Id(1, 2), WelcomeBody(1)), steps::Silent(-1)});
    InstallHooks();
    StartLink(server.port());
    // Waits for the Welcome in steps of 5 ms, and gives up early if the link thread ends first.
    while (delivered_.PacketCount() == 0 && link_done_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    // Gives the link thread time to go back into its blocking read, which is the state Terminate
    // has to break.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ServerLink::Terminate();
    ASSERT_TRUE(JoinLink(10000));
    EXPECT_TRUE(Logged("Terminating TCP Socket: "));
    EXPECT_EQ(Detail(), "Socket Closed Code 3");
    EXPECT_FALSE(ServerLink::IsRunning());
    // With a wait of 0 this can only succeed if the link has already stopped.
    EXPECT_TRUE(ServerLink::WaitUntilStopped(0));
}

// After a leave the client waits for the server to close its side, but only for a limited time, so
// a server that holds on cannot keep the link thread alive.
TEST_F(Link, a_server_that_does_not_close_after_our_leave_is_closed_anyway) {
    Core::MutableTimings().link_leave_close_wait_ms = 200;
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Hold(-1)});
    InstallHooks(&EndSessionByLauncher);
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    EXPECT_TRUE(Logged("(TCP) the server did not close the connection within "));
}

// After a TLS failure the session can no longer send a proper goodbye, so Shutdown must refuse and
// the leave falls back to a bare FIN. Empty polls beforehand must not be taken for such a failure.
TEST_F(Link, a_session_whose_tls_failed_sends_no_close_notify) {
    testkit::GameServer server({ca_.Issue()});
    // The server closes only once the link has polled, however slow a loaded machine makes it.
    std::atomic<bool> polled{false};
    server.AddConnection({[&](testkit::GameConnection& c) {
                              while (!polled && !c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                              return true;
                          },
                          steps::Close(false)});
    bool polled_empty = false, shutdown_refused = false;
    InstallHooks([&] {
        auto& tls = ServerLink::TlsSession();
        // The session tickets that follow the handshake are no frame: the wait runs out.
        Packet p;
        bool timed_out = false;
        polled_empty = !ServerLink::ReceivePacketWithin(p, 0, timed_out) && timed_out;
        // Starts as true so that the check below passes only if WaitReadable really clears it.
        bool failed = true;
        polled_empty &= !tls.WaitReadable(0, failed) && !failed;
        polled = true;
        std::uint8_t byte;
        // With the server's close now allowed, this read waits for it and fails, which puts the
        // TLS layer into the failed state that Shutdown is tested in.
        if (!tls.Read(&byte, 1) && tls.HasFailed()) shutdown_refused = !tls.Shutdown();
        EndSessionByLauncher();
    });
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    EXPECT_TRUE(polled_empty);
    EXPECT_TRUE(shutdown_refused);
    EXPECT_TRUE(Logged("FIN (no close_notify: the TLS layer had failed)"));
}
