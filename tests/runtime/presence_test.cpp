// The core's rich presence against the Discord double on a Unix socket of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/local_pipe.h"
#include "session/presence.h"
#include "base/timings.h"
#include "support/temp_folder.h"
#include "testkit/discord_server.h"

namespace runtime_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Generous: a busy machine only makes a wait longer, never a verdict different.
constexpr int kWaitMs = 30000;

// Stands in for the production settings. The id comes back in the handshake and the site address
// in the buttons, so the tests can expect fixed values.
const Presence::Settings kSettings{"424242", "https://site.test"};

// The name ends at the next slash. Every underscore or hyphen becomes a space and a letter after
// one is raised, without merging or trimming: "__a--b_" gives two spaces, A, two spaces, B and one
// space.
TEST(PresenceText, map_names_are_the_first_segment_title_cased) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/levels/west_coast_usa/info.json", "West Coast Usa"},
        {"/levels/italy", "Italy"},
        {"gridmap_v2/main.level.json", "Gridmap V2"},
        {"/levels/", ""},
        {"", ""},
        {"/levels/__a--b_/x", "  A  B "},
        {"/levels/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // non-ASCII stays as it is
        {"levels/johnson_valley", "Levels"},                 // no leading '/': not the prefix
    };
    for (const auto& c : cases) EXPECT_EQ(Presence::MapName(c.in), c.out) << c.in;
}

TEST(PresenceText, url_encoding_keeps_only_the_unreserved_bytes) {
    EXPECT_EQ(Presence::UrlEncode("play.example-1.net_~:30814"), "play.example-1.net_~%3A30814");
    // Encoding goes byte by byte with upper-case digits, so one Cyrillic letter of two bytes
    // becomes %D0%96.
    EXPECT_EQ(Presence::UrlEncode("[::1]:1 /\xd0\x96"), "%5B%3A%3A1%5D%3A1%20%2F%D0%96");
}

// The settings are process-wide, so they are put back after each test.
class PresenceActivity : public ::testing::Test {
protected:
    void SetUp() override { Presence::Testing::ReplaceSettings(kSettings); }
    void TearDown() override { Presence::Testing::RestoreProductionSettings(); }
};

// The details line takes the server name, then the address, then a launcher text. The state line
// takes the map first, with the count added if the maximum is above 0, so 3 of 10 shows "(3/10)"
// and 3 of 0 shows no count. Without a map it takes the given state, then the player count, then a
// default.
TEST_F(PresenceActivity, activity_json_for_maps_counts_and_names) {
    const struct {
        const char* name;
        const char* address;
        const char* state;
        const char* map;
        int players, max;
        const char* details;
        const char* state_line;
    } cases[] = {
        {"Drift Club", "h.test:30814", "Подключение к серверу...", "", 0, 0, "Drift Club", "Подключение к серверу..."},
        {"Drift Club", "h.test:30814", "В игре", "Italy", 3, 10, "Drift Club", "Карта: Italy (3/10)"},
        {"Drift Club", "h.test:30814", "В игре", "Italy", 3, 0, "Drift Club", "Карта: Italy"},
        {"", "h.test:30814", "", "", 2, 8, "Сервер h.test:30814", "Игроков: 2/8"},
        {"", "", "", "", 0, 0, "В лаунчере Korvat", "В игре"},
    };
    for (const auto& c : cases) {
        const json m = json::parse(
            Presence::BuildActivity(77, 1700000000, c.name, c.address, c.state, c.map, c.players, c.max, 5));
        const json& a = m["args"]["activity"];
        EXPECT_EQ(a["details"], c.details);
        EXPECT_EQ(a["state"], c.state_line) << c.state_line;
        EXPECT_EQ(m["args"]["pid"], 77);
        EXPECT_EQ(m["cmd"], "SET_ACTIVITY");
        // The nonce is passed as a number but sent as a string.
        EXPECT_EQ(m["nonce"], "5");
        EXPECT_EQ(a["timestamps"]["start"], 1700000000);
        const json& buttons = a["buttons"];
        // A known address adds a button for the server ahead of the one for the site. Without an
        // address the site button stands alone.
        ASSERT_EQ(buttons.size(), std::string(c.address).empty() ? 1u : 2u);
        EXPECT_EQ(buttons.back(), json({{"label", "Перейти на сайт"}, {"url", "https://site.test"}}));
        if (buttons.size() == 2) {
            // The colon before the port is encoded because the address becomes one segment of the
            // path.
            EXPECT_EQ(buttons[0]["url"], "https://site.test/ru/servers/h.test%3A30814");
        }
    }
}

TEST_F(PresenceActivity, message_is_compact_with_sorted_keys_and_raw_utf8) {
    // Compared as text because parsing would hide key order, spacing and escaped letters. A start
    // time of 0 leaves the timestamps out.
    EXPECT_EQ(Presence::BuildActivity(1, 0, "Сервер", "", "", "", 0, 0, 1),
              "{\"args\":{\"activity\":{\"buttons\":[{\"label\":\"Перейти на сайт\",\"url\":\"https://site.test\"}],"
              "\"details\":\"Сервер\",\"state\":\"В игре\"},\"pid\":1},\"cmd\":\"SET_ACTIVITY\",\"nonce\":\"1\"}");
}

// The JSON library throws by default when it writes a string that is not UTF-8, and these texts
// come from servers. A stray byte becomes one U+FFFD, and so does the cut-off three-byte character
// given as the map.
TEST_F(PresenceActivity, server_texts_that_are_not_utf8_are_written_with_replacements) {
    const json m = json::parse(Presence::BuildActivity(1, 0, "bad\xff name", "h\xc3:1", "", "\xe2\x82", 0, 0, 1));
    EXPECT_EQ(m["args"]["activity"]["details"], "bad\xef\xbf\xbd name");
    EXPECT_EQ(m["args"]["activity"]["state"], "Карта: \xef\xbf\xbd");
}

// A live presence thread against the double. The thread and its record are process-wide; each
// test starts a session of its own on a socket folder of its own.
class PresenceSession : public ::testing::Test {
protected:
    // The short waits set the scale for the pauses in the tests: the thread wakes every 100 ms
    // when idle and waits 300 ms for a handshake answer. The pipe folder is set before any session
    // starts, so the thread looks for the double and not for a Discord running on this machine.
    void SetUp() override {
        Presence::Testing::ReplaceSettings(kSettings);
        Core::MutableTimings().presence_idle_wake_ms = 100;
        Core::MutableTimings().presence_handshake_wait_ms = 300;
        platform::SetLocalPipeFolderForTesting(temp.path());
        ASSERT_TRUE(discord.Start());
    }
    // The session and its thread end first, while the double is still there to take what they
    // send. The folder, settings, starter and timings are put back after that, when no presence
    // thread is left to read them.
    void TearDown() override {
        Presence::Stop();
        Presence::Shutdown();
        discord.SendClose();  // so the next test's first change finds no stale pipe
        std::this_thread::sleep_for(300ms);
        discord.Stop();
        platform::SetLocalPipeFolderForTesting({});
        Presence::Testing::RestoreProductionSettings();
        Presence::Testing::SetThreadStarter({});
        Core::ResetTimings();
    }

    // Parses one activity received so far. An index past the end gives a null value instead of
    // reading outside the list.
    json Activity(std::size_t index) const {
        const auto all = discord.Activities();
        return index < all.size() ? json::parse(all[index]) : json();
    }
    static std::string StateOf(const json& m) { return m["args"]["activity"]["state"].get<std::string>(); }

    // Declared before the double, which is built from its path. Destruction runs the other way
    // round, so the double goes before its folder.
    korvat_test::TempFolder temp;
    testkit::DiscordServer discord{temp.path()};
};

TEST_F(PresenceSession, an_answer_that_trickles_in_is_given_up_and_the_next_change_connects_again) {
    // Each byte comes well within the wait for the answer; the whole answer never does.
    discord.TrickleHandshakeAnswers(1, 50);
    Presence::Start("Drift Club", "h.test:30814");
    for (int i = 0; i < kWaitMs / 10 && discord.Handshakes() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(discord.Handshakes(), 1);
    // Waiting does not bring a new connection by itself; a change does.
    Presence::SetPlayers(3, 8);
    // The second connection's handshake is answered at once, and the change goes out on it.
    ASSERT_TRUE(discord.WaitForActivities(1, kWaitMs));
    EXPECT_EQ(discord.Connections(), 2);
    EXPECT_EQ(discord.Handshakes(), 2);
}

TEST_F(PresenceSession, join_handshakes_then_shows_the_server_and_follows_map_and_players) {
    Presence::Start("Drift Club", "h.test:30814");
    ASSERT_TRUE(discord.WaitForActivities(1, kWaitMs));
    const json hello = json::parse(discord.Received().at(0).payload);
    EXPECT_EQ(discord.Received().at(0).opcode, 0u);
    // The handshake is the first frame, with opcode 0, and carries the id from the test settings.
    EXPECT_EQ(hello, json({{"client_id", "424242"}, {"v", 1}}));
    EXPECT_EQ(Activity(0)["args"]["activity"]["details"], "Drift Club");
    EXPECT_EQ(StateOf(Activity(0)), "Подключение к серверу...");

    Presence::SetMap("/levels/west_coast_usa/info.json");
    ASSERT_TRUE(discord.WaitForActivities(2, kWaitMs));
    // A known map takes the place of the connecting text.
    EXPECT_EQ(StateOf(Activity(1)), "Карта: West Coast Usa");
    Presence::SetPlayers(4, 16);
    ASSERT_TRUE(discord.WaitForActivities(3, kWaitMs));
    EXPECT_EQ(StateOf(Activity(2)), "Карта: West Coast Usa (4/16)");
    // Compared with the message before it, so the test does not depend on where the counter
    // starts.
    EXPECT_EQ(std::stoull(Activity(2)["nonce"].get<std::string>()),
              std::stoull(Activity(1)["nonce"].get<std::string>()) + 1);

    // Unchanged values send nothing.
    Presence::SetMap("/levels/west_coast_usa/other.json");
    Presence::SetPlayers(4, 16);
    // About four idle wakes, enough for an unwanted message to appear.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(discord.Activities().size(), 3u);
    EXPECT_EQ(discord.Handshakes(), 1);

    Presence::Stop();
    ASSERT_TRUE(discord.WaitForActivities(4, kWaitMs));
    // Stop sends a null activity, which clears what Discord shows.
    EXPECT_TRUE(Activity(3)["args"]["activity"].is_null());
}

TEST_F(PresenceSession, changes_before_a_join_or_after_its_stop_change_nothing) {
    Presence::Start("A", "a.test:1");
    ASSERT_TRUE(discord.WaitForActivities(1, kWaitMs));
    Presence::Stop();
    // Waits for the clearing message first, so that the count of 2 below can be exceeded only by
    // the changes that follow.
    ASSERT_TRUE(discord.WaitForActivities(2, kWaitMs));
    Presence::SetMap("/levels/italy/x");
    Presence::SetPlayers(1, 2);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(discord.Activities().size(), 2u);
}

TEST_F(PresenceSession, ping_is_answered_with_the_same_payload_also_while_inactive) {
    Presence::Start("A", "a.test:1");
    ASSERT_TRUE(discord.WaitForActivities(1, kWaitMs));
    discord.SendPing("{\"n\":1}");
    ASSERT_TRUE(discord.WaitForPongs(1, kWaitMs));
    Presence::Stop();
    ASSERT_TRUE(discord.WaitForActivities(2, kWaitMs));
    // After Stop the connection stays open and the thread goes on reading it, so a ping is still
    // answered.
    discord.SendPing("{\"n\":2}");
    ASSERT_TRUE(discord.WaitForPongs(2, kWaitMs));
    EXPECT_EQ(discord.Pongs(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

TEST_F(PresenceSession, close_from_discord_leads_to_a_reconnect_on_the_next_change) {
    Presence::Start("A", "a.test:1");
    ASSERT_TRUE(discord.WaitForActivities(1, kWaitMs));
    discord.SendClose();
    std::this_thread::sleep_for(300ms);  // the thread reads the close on its idle pass
    Presence::SetPlayers(2, 4);
    // The double counts activities across connections, so the second one is the first on the new
    // connection.
    ASSERT_TRUE(discord.WaitForActivities(2, kWaitMs));
    EXPECT_EQ(discord.Connections(), 2);
    EXPECT_EQ(discord.Handshakes(), 2);
    // No map is known yet, and the connecting text goes before the player count, so 2 of 4 does
    // not show.
    EXPECT_EQ(StateOf(Activity(1)), "Подключение к серверу...");
}

TEST_F(PresenceSession, discord_started_after_the_join_shows_it_at_the_next_change) {
    // With the double gone, the join finds nothing to connect to.
    discord.Stop();
    Presence::Start("Late", "l.test:2");
    std::this_thread::sleep_for(300ms);
    testkit::DiscordServer late(temp.path(), 3);
    ASSERT_TRUE(late.Start());
    std::this_thread::sleep_for(300ms);
    // The join is not repeated on its own once Discord is there.
    EXPECT_TRUE(late.Activities().empty());
    Presence::SetMap("/levels/italy/info.json");
    ASSERT_TRUE(late.WaitForActivities(1, kWaitMs));
    // The change was a map, yet the message carries the server name from the join: each update
    // sends the whole activity.
    EXPECT_EQ(json::parse(late.Activities()[0])["args"]["activity"]["details"], "Late");
    // TearDown deals with the fixture's double, so the session on this one is ended here, while it
    // still exists.
    Presence::Stop();
    late.SendClose();
    std::this_thread::sleep_for(300ms);
}

TEST_F(PresenceSession, handshake_without_an_answer_sends_no_activity) {
    discord.SetAnswerHandshake(false);
    Presence::Start("A", "a.test:1");
    // The handshake itself, then a while past its wait for the answer in which nothing follows.
    for (int i = 0; i < kWaitMs / 10 && discord.Handshakes() < 1; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(800ms);
    // The pause is well past the 300 ms wait, and the unanswered handshake is not tried again
    // without a change.
    EXPECT_EQ(discord.Handshakes(), 1);
    EXPECT_TRUE(discord.Activities().empty());
}

TEST_F(PresenceSession, server_name_that_is_not_utf8_reaches_discord_and_the_thread_goes_on) {
    Presence::Start("bad\xff", "a.test:1");
    ASSERT_TRUE(discord.WaitForActivities(1, kWaitMs));
    EXPECT_EQ(Activity(0)["args"]["activity"]["details"], "bad\xef\xbf\xbd");
    Presence::SetMap("/levels/\xff\xfe/x");
    // A second activity shows that the thread outlived the first bad text.
    ASSERT_TRUE(discord.WaitForActivities(2, kWaitMs));
    // Two bytes that cannot begin a character give two replacements.
    EXPECT_EQ(StateOf(Activity(1)), "Карта: \xef\xbf\xbd\xef\xbf\xbd");
}

// The presence thread of an earlier test in this process was shut down at its end, so this
// test's Start asks the starter again.
TEST(PresenceThreadStart, failed_thread_start_lets_the_join_go_on_and_the_next_join_tries_again) {
    std::atomic<int> attempts{0};
    // Takes the place of creating the thread: it counts the call, never runs the function it is
    // given, and throws what std::thread throws when the system has no thread to spare.
    Presence::Testing::SetThreadStarter([&](std::function<void()>) {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    });
    EXPECT_NO_THROW(Presence::Start("A", "a.test:1"));
    EXPECT_NO_THROW(Presence::Start("B", "b.test:2"));
    // Two attempts show that a failed start is not remembered as a running thread.
    EXPECT_EQ(attempts.load(), 2);
    // Removed before the test ends, because the starter refers to the local counter.
    Presence::Testing::SetThreadStarter({});
    Presence::Stop();
}

}  // namespace
}  // namespace runtime_test
