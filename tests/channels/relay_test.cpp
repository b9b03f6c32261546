// The relay channel against the game's loopback client: its token check, the filter of the
// game's frames, and the delivery of the server's packets (entered as the server link enters
// them): the backlog for a game not yet connected, arrival stamps, the server's client code on
// either channel, pongs, the server text and the refusal.
#include <atomic>
#include <chrono>
#include <mutex>

#include "channel_fixture.h"
#include "game/clock_sync.h"
#include "game/relay.h"
#include "base/end.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

using namespace channels_test;
namespace cw = testkit::client_wire;

namespace {

// Leaving arrival_us at 0 means the packet has no arrival time, and the relay then sends no stamp
// ahead of it.
Packet ServerPacket(std::uint8_t category, std::uint8_t sub_code, std::vector<std::uint8_t> body,
                    std::uint64_t arrival_us = 0) {
    Packet p;
    p.category = category;
    p.sub_code = sub_code;
    p.body = std::move(body);
    p.arrival_us = arrival_us;
    return p;
}

// Joins separately encoded fields into one body, for packets that carry several numbers one after
// another.
std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(ChannelTest, relay_token_check_right_wrong_and_silent) {
    {
        // Traffic(false) leaves the token to the test, so each block decides what the first frame
        // is. Here the length is right and the characters are wrong.
        auto wrong = Traffic(false);
        wrong->Send(7, 17, cw::Text(std::string(64, '0')));
        EXPECT_TRUE(wrong->WaitClosed(5000));
        EXPECT_TRUE(WaitLogged("(Relay) rejected a connection with a missing/invalid auth token"));
    }
    {
        // The token itself is right, so the sub-code alone must be enough to have the connection
        // refused.
        auto other_sub_code = Traffic(false);
        other_sub_code->Send(7, 16, cw::Text(token()));
        EXPECT_TRUE(other_sub_code->WaitClosed(5000));
    }
    {
        auto silent = Traffic(false);
        EXPECT_TRUE(silent->WaitClosed(5000));
        EXPECT_TRUE(WaitLogged("(Relay) failed to read the auth frame: no complete frame length within 1000 ms"));
    }
    // Three, because the silent connection logs this line as well, after the one about its failed
    // read.
    EXPECT_EQ(CountLogged("(Relay) rejected a connection with a missing/invalid auth token"), 3u);
    // None of the refused connections may have become the traffic channel before the good one is
    // made.
    EXPECT_FALSE(Relay::TrafficUp());
    auto game = Traffic();
    EXPECT_TRUE(Logged("(Relay) loopback auth OK"));
}

namespace {
// Picks out the lines a filtered frame can cause. The lines for sent bytes and for oversized
// packets do not carry the "(Relay)" mark, so they are matched by their own words.
bool IsFilterLine(const std::string& line) {
    return line.find("(Relay)") != std::string::npos || line.find("Bytes sent") != std::string::npos ||
           line.find("Dropping oversized") != std::string::npos;
}
}  // namespace

TEST_F(ChannelTest, the_filter_drops_what_the_game_must_not_send) {
    auto DatagramCount = [this] { return server_.Datagrams().size(); };
    struct Row {
        const char* name;
        std::vector<std::uint8_t> frame;  // without the length field
        const char* line;                 // the line it logs, "" for none
        bool datagram;                    // handed to the datagram link
    };
    // Builds a frame with n body bytes and drops its length field, since FilterGameFrame takes the
    // frame from its category on.
    auto payload = [](std::uint8_t c, std::uint8_t s, std::size_t n, std::uint8_t flags = 0) {
        auto f = cw::Frame(c, s, std::vector<std::uint8_t>(n, 'b'), flags);
        return std::vector<std::uint8_t>(f.begin() + 4, f.end());
    };
    // The sizes come in pairs around a limit: in category 2 a body of 4096 bytes passes and 4097
    // is dropped, and a sent body of 1001 bytes is logged while 1000 is not. The logged figures
    // count the body without its three header bytes.
    const std::vector<Row> rows = {
        {"shorter than its header", {4, 1}, "(Relay) dropping malformed game frame: frame payload shorter than cat+sub+flags", false},
        {"flags 2", payload(5, 1, 10, 2), "(Relay) dropping malformed game frame: reserved flag bits set", false},
        {"category 9", payload(9, 1, 10), "(Relay) dropping unknown game packet (9, 1)", false},
        {"category 1 sub-code 23", payload(1, 23, 10), "(Relay) dropping unknown game packet (1, 23)", false},
        {"a compressed body", payload(5, 1, 10, 1), "(Relay) dropping compressed frame from the game", false},
        {"4097 bytes in category 2", payload(2, 3, 4097), "Dropping oversized packet (4097 bytes)", false},
        {"4096 bytes in category 2", payload(2, 3, 4096), "(Launcher->Server) Bytes sent: 4096", false},
        {"1001 bytes", payload(4, 1, 1001), "(Launcher->Server) Bytes sent: 1001", false},
        {"1000 bytes", payload(4, 1, 1000), "", false},
        {"a datagram packet", payload(5, 1, 20), "", true},
        {"nothing", {}, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without a server link a forwarded frame marks the session as ending; each row starts
        // from a live session.
        Session::CurrentState().terminate.store(false);
        // Log and datagrams pile up over the whole table, so each row remembers where it started
        // and compares only what it added.
        const std::size_t lines = LogLines().size();
        const std::size_t datagrams = DatagramCount();
        Relay::FilterGameFrame(r.frame);
        // Only the filter's own lines count: a thread of the fixture may log beside it.
        std::vector<std::string> filter_lines;
        const auto after = LogLines();
        for (std::size_t i = lines; i < after.size(); ++i) {
            if (IsFilterLine(after[i])) filter_lines.push_back(after[i]);
        }
        ASSERT_LE(filter_lines.size(), 1u);
        // An empty string means the row must log nothing, so the test looks at the first
        // character.
        if (*r.line) {
            ASSERT_EQ(filter_lines.size(), 1u);
            EXPECT_NE(filter_lines.back().find(r.line), std::string::npos) << filter_lines.back();
        } else {
            // The text after << is evaluated only when the expectation fails, so back() is not
            // called on an empty vector.
            EXPECT_TRUE(filter_lines.empty()) << filter_lines.back();
        }
        EXPECT_EQ(DatagramCount(), datagrams + (r.datagram ? 1 : 0));
    }
    // While the session is ending, everything is dropped without a word; the next join's reset
    // lets frames through again.
    Session::CurrentState().terminate.store(true);
    const std::size_t lines = LogLines().size();
    // Both frames would leave a trace in a live session: the first logs an unknown packet, the
    // second becomes a datagram. With terminate set, neither may happen.
    Relay::FilterGameFrame(payload(9, 1, 10));
    Relay::FilterGameFrame(payload(5, 1, 20));
    const auto after = LogLines();
    for (std::size_t i = lines; i < after.size(); ++i) EXPECT_FALSE(IsFilterLine(after[i])) << after[i];
    // The one datagram comes from the table's "a datagram packet" row; the frame filtered just
    // above added none.
    EXPECT_EQ(DatagramCount(), 1u);
    Session::CurrentState().terminate.store(false);
    Relay::FilterGameFrame(payload(5, 1, 20));
    EXPECT_EQ(DatagramCount(), 2u);
}

TEST_F(ChannelTest, a_burst_writes_the_lines_of_its_sent_frames_once_it_has_gone_and_in_their_order) {
    auto frame = [](std::uint8_t c, std::uint8_t s, std::size_t n) {
        auto f = cw::Frame(c, s, std::vector<std::uint8_t>(n, 'b'));
        return std::vector<std::uint8_t>(f.begin() + 4, f.end());
    };
    // Returns the filter's lines logged since the given position, so the same starting point can
    // be used again as the burst goes on.
    auto filter_lines = [](std::size_t from) {
        std::vector<std::string> out;
        const auto lines = LogLines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (IsFilterLine(lines[i])) out.push_back(lines[i]);
        return out;
    };
    // Without a server link a held frame marks the session as ending; each frame comes to a
    // live session.
    auto filter = [](Relay::GameBurst& burst, const std::vector<std::uint8_t>& f) {
        Session::CurrentState().terminate.store(false);
        Relay::FilterGameFrame(f, burst);
    };
    // Both sent frames are over 1000 bytes, so each has a line to log, and their sizes differ so
    // that the two lines can be told apart.
    const std::size_t from = LogLines().size();
    Relay::GameBurst burst;
    filter(burst, frame(4, 1, 1001));
    EXPECT_TRUE(filter_lines(from).empty());  // held with its frame
    filter(burst, frame(9, 1, 10));
    filter(burst, frame(4, 1, 1002));
    // The dropped frame in the middle has its own line, which must not overtake that of the 1001
    // bytes before it. So those two lines are out by now, while the line for 1002 bytes is still
    // held with its frame.
    ASSERT_EQ(filter_lines(from).size(), 2u);
    // Sending what is left in the burst brings out the third line, behind the two already written.
    burst.Flush();
    const auto lines = filter_lines(from);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("(Launcher->Server) Bytes sent: 1001"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("(Relay) dropping unknown game packet (9, 1)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("(Launcher->Server) Bytes sent: 1002"), std::string::npos) << lines[2];
    // Puts the session back to live, since frames without a server link mark it as ending.
    Session::CurrentState().terminate.store(false);
}

TEST_F(ChannelTest, a_dropped_frame_leaves_the_traffic_connection_up) {
    auto game = Traffic();
    // Flags 2 make this frame invalid. Both frames travel on one connection and are handled in
    // order, so once the good one has arrived as a datagram, the bad one has been dealt with and
    // its line can be checked without waiting.
    ASSERT_TRUE(game->Send(5, 1, cw::Text("bad"), 2));
    ASSERT_TRUE(game->Send(5, 1, cw::Text("good")));
    ASSERT_TRUE(WaitUntil([this] { return server_.Datagrams().size() == 1; }));
    EXPECT_TRUE(Logged("(Relay) dropping malformed game frame: reserved flag bits set"));
    const auto datagrams = server_.Datagrams();
    EXPECT_EQ(datagrams[0].id, Wire::MakeId(5, 1));
    // Four bytes is the length of "good"; "bad" would have been three.
    EXPECT_EQ(datagrams[0].size, 4u);
}

TEST_F(ChannelTest, the_backlog_keeps_512_frames_and_goes_out_first_in_order) {
    // Lowers the age at which the backlog warns, so the sleep of 150 ms below is enough to pass
    // it. The "5s" in the line is fixed text and does not follow this setting.
    Core::MutableTimings().relay_backlog_warn_ms = 100;
    // One frame more than the limit: numbers 0 to 511 are kept and 512 is dropped. The newest
    // frame gives way, not the oldest, which the reads further down confirm.
    for (std::uint32_t i = 0; i < 513; ++i) Relay::SendToGame(Wire::MakeId(4, 1), cw::U32(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Dropped as well, which makes two, and by now the backlog is old enough for the warning, so
    // the count in the line is 2.
    Relay::SendToGame(Wire::MakeId(4, 1), cw::U32(9999));
    EXPECT_EQ(CountLogged("(Game) traffic channel still not connected after 5s; 2 frames dropped over the backlog's limit"), 1u);
    Relay::SendToGame(Wire::MakeId(4, 1), cw::U32(9998));
    EXPECT_EQ(CountLogged("(Game) traffic channel still not connected after 5s"), 1u) << "one warning per backlog";

    auto game = Traffic();
    // Sent after the connection is up and under another sub-code, so it can be told from the
    // backlog and must come behind all 512 of its frames.
    Relay::SendToGame(Wire::MakeId(4, 2), cw::U32(513));
    for (std::uint32_t i = 0; i < 512; ++i) {
        testkit::ClientFrame f;
        ASSERT_TRUE(game->Read(f)) << i;
        ASSERT_EQ(f.sub_code, 1);
        ASSERT_EQ(cw::LoadU32(f.body.data()), i);
    }
    testkit::ClientFrame newer;
    ASSERT_TRUE(game->Read(newer));
    EXPECT_EQ(newer.sub_code, 2);
    // The three are number 512, 9999 and 9998.
    EXPECT_TRUE(Logged("(Game) traffic channel connected; 3 frames dropped over the backlog's limit"));
}

TEST_F(ChannelTest, the_backlog_is_capped_in_bytes_too) {
    const std::vector<std::uint8_t> body(65536, 'x');
    // 300 frames stay below the limit of 512, so it is the byte limit that cuts here. Together
    // they would take 300 * 65543 = 19662900 bytes.
    for (int i = 0; i < 300; ++i) Relay::SendToGame(Wire::MakeId(4, 1), body);
    // A frame counts with its seven bytes of length field, category, sub-code and flags. The
    // division rounds down, because a frame that does not fit whole is not kept.
    const std::size_t kept = Relay::kMaxPendingBytes / (body.size() + 7);
    // The backlog goes out as the connection is published, so the game reads while it connects.
    auto game = Traffic(false);
    ASSERT_TRUE(game->SendToken(token()));
    testkit::ClientFrame f;
    for (std::size_t i = 0; i < kept; ++i) ASSERT_TRUE(game->Read(f)) << i;
    // An empty frame with its own sub-code marks the end of the backlog: had one more frame been
    // kept, it would be read here in place of the marker.
    Relay::SendToGame(Wire::MakeId(4, 2), {});
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 2) << "exactly the frames within the limit were kept";
    EXPECT_TRUE(Logged("(Game) traffic channel connected; " + std::to_string(300 - kept) + " frames dropped"));
}

TEST_F(ChannelTest, arrival_stamps_come_after_the_clock_request_right_before_their_packet) {
    auto command = Command();
    auto game = Traffic();
    Relay::Dispatch(ServerPacket(4, 1, cw::Text("before"), 3000));
    testkit::ClientFrame f;
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 1) << "no stamp before the game asked for clock service";

    ASSERT_TRUE(command->Send(7, 19, Concat({cw::U32(1), cw::U32(0)})));
    // Waiting for the answer makes sure the request has been handled before the next packet is
    // dispatched; otherwise that packet might still go out without a stamp.
    ASSERT_TRUE(command->ReadUntil(f, 7, 20));
    Relay::Dispatch(ServerPacket(4, 1, cw::Text("no estimate"), 3000));
    ASSERT_TRUE(game->Read(f));
    ASSERT_EQ(f.sub_code, 21);
    // A stamp holds two 64-bit numbers: the arrival time, then the same instant on the server's
    // clock. The second is 0 while there is no clock estimate.
    ASSERT_EQ(f.body.size(), 16u);
    EXPECT_EQ(cw::LoadU64(f.body.data()), 3000u);
    EXPECT_EQ(cw::LoadU64(f.body.data() + 8), 0u);
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "no estimate");

    // An estimate of -5000 us: the server instant of 3000 would be below 1.
    ASSERT_TRUE(ClockSync::AddSample(1000000, 1000002, 1000001 - 5000));
    ASSERT_EQ(ClockSync::Estimate().offset_us, -5000);
    Relay::Dispatch(ServerPacket(4, 1, cw::Text("stamped"), 3000));
    Relay::Dispatch(ServerPacket(4, 1, cw::Text("stamped later"), 9000));
    Relay::Dispatch(ServerPacket(4, 1, cw::Text("unstamped"), 0));
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 21);
    // 3000 - 5000 is -2000, which is raised to 1. It cannot become 0, because 0 says that there is
    // no estimate.
    EXPECT_EQ(cw::LoadU64(f.body.data() + 8), 1u);
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "stamped");
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(cw::LoadU64(f.body.data()), 9000u);
    // 9000 - 5000 = 4000, an instant that needs no raising.
    EXPECT_EQ(cw::LoadU64(f.body.data() + 8), 4000u);
    // Passes over "stamped later"; the read after it must then give the unstamped packet itself,
    // with no stamp in between.
    ASSERT_TRUE(game->Read(f));
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "unstamped") << "a packet without an arrival time gets no stamp";
}

TEST_F(ChannelTest, the_servers_client_code_reaches_the_game_on_either_channel) {
    auto command = Command();
    // The command channel is connected but has not asked for client code, and there is no traffic
    // channel yet, so both packets have to be kept.
    Relay::Dispatch(ServerPacket(3, 7, cw::Text("kept one")));
    Relay::Dispatch(ServerPacket(3, 8, cw::Text("kept two")));
    // The game takes client code on the command channel: the kept packets go out there, in order.
    ASSERT_TRUE(command->Send(7, 23, std::vector<std::uint8_t>{1}));
    testkit::ClientFrame f;
    ASSERT_TRUE(command->ReadUntil(f, 3, 7));
    EXPECT_EQ(f.text(), "kept one");
    // A plain read, not ReadUntil: the second kept packet must be the very next frame, with
    // nothing slipped in between the two.
    ASSERT_TRUE(command->Read(f));
    EXPECT_EQ(f.sub_code, 8);
    EXPECT_EQ(f.text(), "kept two");
    EXPECT_TRUE(Logged("(Game) handing the server's client Lua to the game on the command channel"));
    Relay::Dispatch(ServerPacket(3, 7, cw::Text("direct")));
    ASSERT_TRUE(command->ReadUntil(f, 3, 7));
    EXPECT_EQ(f.text(), "direct");

    // A 0 takes the request back. It must be handled before the next dispatch, or that packet
    // would still go out on the command channel.
    ASSERT_TRUE(command->Send(7, 23, std::vector<std::uint8_t>{0}));
    Sync(*command);
    // Neither channel takes client code at this moment, so the packet is kept again and goes out
    // when the traffic channel connects.
    Relay::Dispatch(ServerPacket(3, 7, cw::Text("for the relay")));
    auto game = Traffic();
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "for the relay");
    Relay::Dispatch(ServerPacket(3, 8, cw::Text("relay again")));
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "relay again");
}

TEST_F(ChannelTest, kept_client_code_is_capped_in_bytes) {
    const std::vector<std::uint8_t> chunk(1 << 20, 'l');
    // With a limit of 16777216 bytes, 16 chunks of 1048576 fill it exactly and 19 are dispatched.
    // The last three are dropped, yet together they log a single line.
    for (std::size_t i = 0; i < Relay::kMaxKeptClientLuaBytes / chunk.size() + 3; ++i)
        Relay::Dispatch(ServerPacket(3, 7, chunk));
    EXPECT_EQ(CountLogged("(Game) the server's client code is over 16777216 bytes while the game is not connected"), 1u);
    auto game = Traffic(false);
    ASSERT_TRUE(game->SendToken(token()));
    testkit::ClientFrame f;
    for (std::size_t i = 0; i < Relay::kMaxKeptClientLuaBytes / chunk.size(); ++i) {
        ASSERT_TRUE(game->Read(f)) << i;
        ASSERT_EQ(f.category, 3);
    }
    // Had a 17th chunk been kept, it would come before this frame and the category read would be
    // 3.
    Relay::SendToGame(Wire::MakeId(4, 2), {});
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.category, 4) << "what was over the limit was dropped";
}

TEST_F(ChannelTest, pongs_set_the_ping_and_feed_the_clock_and_are_not_forwarded) {
    auto game = Traffic();
    // A reference to the live value, so each row sees what its own pong did to it.
    auto& ping = Session::CurrentState().ping_ms;
    struct Row {
        const char* name;
        std::vector<std::uint8_t> body;
        std::uint64_t arrival;
        std::int32_t ping_after;
        std::uint64_t samples_after;
    };
    const std::uint64_t sent = 50000000;
    // The rows build on each other: ping and sample count carry over, so a row that changes
    // nothing expects the figures of the row before. A full body holds the time the ping was sent,
    // the server's time and the server's ping figure. 0xFFFFFFFF reads as -1, so the round trip of
    // 12000 us is used and gives 12 ms. At 6 s a pong still sets the ping but is too slow to be a
    // clock sample; at 10 s it is ignored.
    const std::vector<Row> rows = {
        {"an un-stamped pong", {1, 2, 3, 4, 5, 6}, sent + 1000, -1, 0},
        {"12 bytes: the round trip, no sample", Concat({cw::U64(sent), cw::U32(0)}), sent + 25000, 25, 0},
        {"the server's figure", Concat({cw::U64(sent), cw::U64(sent + 5000), cw::U32(40)}), sent + 12000, 40, 1},
        {"a negative figure falls back to the round trip",
         Concat({cw::U64(sent), cw::U64(sent + 5000), cw::U32(0xFFFFFFFF)}), sent + 12000, 12, 2},
        {"10 s after its ping: nothing changes", Concat({cw::U64(sent), cw::U64(sent + 5000), cw::U32(0xFFFFFFFF)}),
         sent + 10000000, 12, 2},
        {"6 s: the round trip, no sample", Concat({cw::U64(sent), cw::U64(sent + 5000), cw::U32(0xFFFFFFFF)}),
         sent + 6000000, 6000, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Relay::Dispatch(ServerPacket(1, 4, r.body, r.arrival));
        EXPECT_EQ(ping.load(), r.ping_after);
        EXPECT_EQ(ClockSync::AcceptedCount(), r.samples_after);
    }
    EXPECT_TRUE(Logged("(Ping) ignoring un-stamped pong"));
    // Nothing else was meant for the game, so if this frame is the first one read, none of the six
    // pongs was passed on.
    Relay::SendToGame(Wire::MakeId(4, 2), {});
    testkit::ClientFrame f;
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 2) << "no pong reached the game";
}

TEST_F(ChannelTest, the_server_text_sets_done_only_once_the_game_has_the_join) {
    auto game = Traffic();
    Session::State& state = Session::CurrentState();
    // A join started from the launcher is under way but the game is not attached, so the text is
    // stored at once while the state stays at Loading.
    state.launcher_join.store(true);
    UiState::Set(UiState::Loading, "Waiting for the game to finish loading");
    Relay::Dispatch(ServerPacket(1, 7, cw::Text("Weekend Race")));
    std::string detail;
    EXPECT_EQ(UiState::ServerText(), "Weekend Race");
    EXPECT_EQ(UiState::Get(detail), UiState::Loading);
    // With the game attached, the next server text moves the state to Done and clears the loading
    // message.
    state.game_attached.store(true);
    Relay::Dispatch(ServerPacket(1, 7, cw::Text("Weekend Race 2")));
    EXPECT_EQ(UiState::Get(detail), UiState::Done);
    EXPECT_EQ(detail, "");
    Relay::SendToGame(Wire::MakeId(4, 2), {});
    testkit::ClientFrame f;
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 2) << "the server text is the launcher's own";
}

TEST_F(ChannelTest, the_session_side_sees_the_servers_packets_before_the_game_until_the_listener_is_joined) {
    auto game = Traffic();
    // The launcher's own packets are never offered; what the session's side consumes never
    // reaches the game, what it declines does.
    Relay::Dispatch(ServerPacket(1, 4, {1, 2, 3}));
    Relay::Dispatch(ServerPacket(1, 7, cw::Text("Weekend Race")));
    Relay::Dispatch(ServerPacket(4, 1, cw::Text("declined")));
    server_.ConsumeRouted(true);
    // Also in category 1, like the launcher's own packets above, but offered all the same: the
    // category alone does not decide it.
    Relay::Dispatch(ServerPacket(1, 13, cw::Text("consumed")));
    server_.ConsumeRouted(false);
    Relay::Dispatch(ServerPacket(4, 2, cw::Text("after")));
    testkit::ClientFrame f;
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "declined");
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.text(), "after");
    // The consumed packet is in the list too, since it was offered first and only then kept from
    // the game.
    const std::vector<Wire::PacketId> offered = {Wire::MakeId(4, 1), Wire::MakeId(1, 13), Wire::MakeId(4, 2)};
    EXPECT_EQ(server_.Routed(), offered);

    // The run's end joins the listener: from then on the relay holds no session's side, which
    // may be gone with its run.
    Core::End(0, "the test's run is over");
    main_.join();
    Core::RunEndWaits();
    Relay::Dispatch(ServerPacket(4, 3, cw::Text("too late")));
    EXPECT_EQ(server_.Routed(), offered);
}

TEST_F(ChannelTest, a_refusal_and_the_player_count_are_noted_and_still_forwarded) {
    auto game = Traffic();
    Relay::Dispatch(ServerPacket(2, 1, cw::Text("This server is full")));
    // The refusal's text goes to two places, the session's reason and the detail of the
    // Disconnected state, and the packet still reaches the game unchanged.
    EXPECT_EQ(Session::CurrentState().end_kind.load(), Session::EndKind::Refused);
    EXPECT_EQ(Session::Reason(), "This server is full");
    std::string detail;
    EXPECT_EQ(UiState::Get(detail), UiState::Disconnected);
    EXPECT_EQ(detail, "This server is full");
    testkit::ClientFrame f;
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.category, 2);
    EXPECT_EQ(f.text(), "This server is full");
    // The player count goes to the presence and on to the game too, short or not.
    Relay::Dispatch(ServerPacket(2, 5, {3, 0, 16, 0}));
    Relay::Dispatch(ServerPacket(2, 5, {3}));
    // The sizes follow the order of dispatch, so the one-byte packet must arrive as short as it
    // was sent, neither padded nor dropped.
    for (std::size_t size : {4u, 1u}) {
        ASSERT_TRUE(game->Read(f));
        EXPECT_EQ(f.sub_code, 5);
        EXPECT_EQ(f.body.size(), size);
    }
}

TEST_F(ChannelTest, the_game_closing_its_traffic_channel_ends_the_session_and_may_connect_again) {
    auto game = Traffic();
    // Starts from a live session, so that the flag seen further down can only have been set by the
    // close.
    Session::CurrentState().terminate.store(false);
    game->Close();
    ASSERT_TRUE(WaitLogged("(Relay) game traffic channel closed: the game closed the connection"));
    EXPECT_TRUE(WaitUntil([] { return Session::CurrentState().terminate.load(); }));
    // The old connection must be gone before the game connects again, so that TrafficUp speaks for
    // the new one afterwards.
    EXPECT_TRUE(WaitUntil([] { return !Relay::TrafficUp(); }));
    auto again = Traffic();
    Relay::SendToGame(Wire::MakeId(4, 2), cw::Text("hello again"));
    testkit::ClientFrame f;
    ASSERT_TRUE(again->Read(f));
    EXPECT_EQ(f.text(), "hello again");
}

TEST_F(ChannelTest, the_links_held_frames_go_out_before_any_later_frame_and_never_to_a_later_connection) {
    auto game = Traffic();
    // Captures the variable game by reference, so after the reconnect below it reads from the new
    // connection. A body that is not four bytes gives 0, which no frame here carries.
    auto next = [&] {
        testkit::ClientFrame f;
        EXPECT_TRUE(game->Read(f));
        return f.body.size() == 4 ? cw::LoadU32(f.body.data()) : 0u;
    };
    // Held by the link's burst; another writer's frame sends them first, in order.
    Relay::DispatchFromLink(ServerPacket(4, 1, cw::U32(1)));
    Relay::DispatchFromLink(ServerPacket(4, 1, cw::U32(2)));
    // This write does not come from the link. It has to push out 1 and 2 first, or the game would
    // read 3 ahead of packets that were dispatched earlier.
    Relay::SendToGame(Wire::MakeId(4, 2), cw::U32(3));
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
    EXPECT_EQ(next(), 3u);
    // The link's wait sends them too.
    Relay::DispatchFromLink(ServerPacket(4, 1, cw::U32(4)));
    Relay::FlushHeldWrites();
    EXPECT_EQ(next(), 4u);
    // Held for a connection that then closed: the next connection never sees it.
    Relay::DispatchFromLink(ServerPacket(4, 1, cw::U32(5)));
    Session::CurrentState().terminate.store(false);
    game->Close();
    ASSERT_TRUE(WaitUntil([] { return !Relay::TrafficUp(); }));
    game = Traffic();
    // Flushing with the new connection up gives frame 5 its chance to slip through; the game must
    // read 6 first all the same.
    Relay::FlushHeldWrites();
    Relay::SendToGame(Wire::MakeId(4, 2), cw::U32(6));
    EXPECT_EQ(next(), 6u);
}

namespace {

// A writer that sends the game far more than its socket takes while the game reads nothing: it
// blocks in its send, holding the relay lock, until the run's end releases it.
struct BlockedWriter {
    std::atomic<bool> done{false};
    std::thread thread{[this] {
        const std::vector<std::uint8_t> body(1 << 20, 'w');
        // Up to 64 MiB in all, so the loop also ends by itself if the writes never block. After
        // the run's end, no further frame is tried.
        for (int i = 0; i < 64 && !Core::HasEnded(); ++i) Relay::SendToGame(Wire::MakeId(4, 1), body);
        done.store(true);
    }};
    // Gives the thread 200 ms to fill the socket's buffers, so that a test finds it blocked once
    // the object is built.
    BlockedWriter() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
    // Waits for the writer, so a test has to end the run before leaving the scope or this join
    // would hang.
    ~BlockedWriter() { thread.join(); }
};

}  // namespace

TEST_F(ChannelTest, the_runs_end_releases_a_writer_blocked_on_a_game_that_does_not_read) {
    auto game = Traffic();
    BlockedWriter writer;
    EXPECT_FALSE(writer.done.load());
    Core::End(0, "stopped");
    // The game stays connected and reads nothing throughout, so it is the run's end that frees the
    // blocked send.
    EXPECT_TRUE(WaitUntil([&] { return writer.done.load(); }, 30000));
}

TEST_F(ChannelTest, the_link_with_nothing_held_does_not_wait_behind_a_writer_blocked_on_the_game) {
    auto game = Traffic();
    BlockedWriter writer;
    ASSERT_FALSE(writer.done.load());
    // The link thread before it waits for the server: it dispatched nothing for the game, so
    // nothing of its own is held and it goes on reading the server (pongs, checks, its break).
    std::atomic<bool> link_went_on{false};
    std::thread link([&] {
        Relay::FlushHeldWrites();
        link_went_on.store(true);
    });
    // An EXPECT and not an ASSERT: leaving here would destroy the link thread while it is still
    // joinable and end the process.
    EXPECT_TRUE(WaitUntil([&] { return link_went_on.load(); }, 30000));
    // Shows that the link went on while the writer was still stuck, not because the writer had let
    // go of the lock.
    EXPECT_FALSE(writer.done.load());
    // Comes before the join, so that a link thread which did wait behind the writer is released
    // too and the test fails instead of hanging.
    Core::End(0, "stopped");
    EXPECT_TRUE(WaitUntil([&] { return writer.done.load() && link_went_on.load(); }, 30000));
    link.join();
}

}  // namespace
