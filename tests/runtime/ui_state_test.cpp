// The state messages the shell receives: their JSON, the queue member, and their order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvat/core_api.h"
#include "base/session_state.h"
#include "base/ui_state.h"
#include "sink_capture.h"

namespace {

// The queue member appears when the position is not 0, whatever the state code: code 2 with
// position 3 of 10 carries it, even with an empty note elsewhere in the table. A code without a
// name, such as 8, is written as "unknown". In the detail, byte 01 turns into a space, while 7F
// and valid UTF-8 pass through unescaped.
TEST(StateMessage, is_written_as_the_table_says) {
    struct {
        std::uint8_t code;
        std::string detail;
        std::uint16_t position, total;
        std::string note;
        std::string json;
    } cases[] = {
        {1, "Starting BeamNG.drive", 0, 0, "", R"({"state":"loading","detail":"Starting BeamNG.drive"})"},
        {0, "", 0, 0, "", R"({"state":"idle","detail":""})"},
        {2, "x", 3, 10, "busy", R"({"state":"done","detail":"x","queue":{"position":3,"total":10,"note":"busy"}})"},
        {3, "a\nb\"c", 0, 0, "", R"({"state":"connect_failed","detail":"a\nb\"c"})"},
        {4, "t\tr\rs\\", 0, 0, "", R"({"state":"disconnected","detail":"t\tr\rs\\"})"},
        {5, "one\x01two\x7f", 0, 0, "", "{\"state\":\"reconnecting\",\"detail\":\"one two\x7f\"}"},
        {6, "", 0, 0, "", R"({"state":"udp_down","detail":""})"},
        {7, "", 0, 0, "", R"({"state":"udp_up","detail":""})"},
        {8, "", 0, 0, "", R"({"state":"unknown","detail":""})"},
        {1, "\xD0\x9F\xD1\x80\xD0\xB8", 65535, 65535, "", "{\"state\":\"loading\",\"detail\":\"\xD0\x9F\xD1\x80\xD0\xB8\","
                                                        "\"queue\":{\"position\":65535,\"total\":65535,\"note\":\"\"}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UiState::BuildMessage(c.code, c.detail, c.position, c.total, c.note), c.json) << c.json;
    }
}

// Parsing runs with exceptions off, so a message the parser rejects comes back as discarded and
// fails the assertion with its text. The parser refuses invalid UTF-8, which is why the bytes have
// to be replaced before the message is published.
TEST(StateMessage, invalid_utf8_becomes_the_replacement_character_so_the_shell_can_parse_it) {
    const std::string bad[] = {"\x80", "ok\xC3", "\xE2\x82(", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\xFF\xFE"};
    for (const auto& detail : bad) {
        const std::string message = UiState::BuildMessage(1, detail, 0, 0, "");
        nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << message;
        EXPECT_NE(parsed["detail"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << message;
    }
    // JsonEscape adds the surrounding quotes itself. In the second case "(" is no continuation
    // byte, so it ends the cut sequence and is kept after the single replacement.
    EXPECT_EQ(JsonEscape("ok\xC3"), "\"ok\xEF\xBF\xBD\"");
    EXPECT_EQ(JsonEscape("\xE2\x82("), "\"\xEF\xBF\xBD(\"");
}

// The queue and the captured messages outlive a single test, so both are cleared before each one;
// a leftover queue position would add a queue member to messages that expect none. The sinks are
// removed afterwards so that later tests do not publish into them.
class StateSink : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_test::StartCapture();
        UiState::ClearQueue();
    }
    void TearDown() override { core_set_sinks(nullptr, nullptr); }
};

// Eight calls give six messages. An unchanged state is still published, and SetQueue sends the
// current state and detail again, which is why "same" appears four times. Position 0 publishes
// without a queue member. Once position 3 is set, each message carries the queue until ClearQueue.
TEST_F(StateSink, every_set_publishes_and_the_queue_shows_only_while_queued) {
    UiState::Set(1, "same");
    UiState::Set(1, "same");
    UiState::SetQueue(0, 5, "not queued");
    UiState::SetQueue(3, 10, "wait");
    UiState::Set(1, "still queued");
    UiState::ClearQueue();  // publishes nothing
    UiState::SetServerText("My Server");  // publishes nothing
    UiState::Set(2, "in");
    EXPECT_EQ(runtime_test::States(),
              (std::vector<std::string>{
                  R"({"state":"loading","detail":"same"})",
                  R"({"state":"loading","detail":"same"})",
                  R"({"state":"loading","detail":"same"})",
                  R"({"state":"loading","detail":"same","queue":{"position":3,"total":10,"note":"wait"}})",
                  R"({"state":"loading","detail":"still queued","queue":{"position":3,"total":10,"note":"wait"}})",
                  R"({"state":"done","detail":"in"})",
              }));
    EXPECT_EQ(UiState::ServerText(), "My Server");
    std::string detail;
    EXPECT_EQ(UiState::Get(detail), 2);
    EXPECT_EQ(detail, "in");
}

// Compares each message, while the sink has it, with the state stored at that moment. When
// storing and publishing keep one order, no other change can be stored in between.
std::atomic<int> g_stale{0};

// Reads the state back from inside the sink, so UiState::Get has to be callable there. Only the
// state name and the detail are compared, not the queue, because Get returns no queue.
void CheckingSink(const char* text) {
    std::string detail;
    const std::uint8_t code = UiState::Get(detail);
    nlohmann::json message = nlohmann::json::parse(text);
    if (message["state"].get<std::string>() != UiState::CodeName(code) || message["detail"].get<std::string>() != detail)
        ++g_stale;
    runtime_test::CaptureState(text);
}

// Each of the 4 threads makes 500 changes, 167 through SetQueue and 333 through Set, so 2000
// messages must arrive: none may be dropped or merged. The threads are joined before the messages
// and the stale count are read.
TEST_F(StateSink, changes_from_several_threads_reach_the_sink_in_the_order_they_were_stored) {
    core_set_sinks(CheckingSink, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (i % 3 == 0) UiState::SetQueue(static_cast<std::uint16_t>(i + 1), 999, "t" + std::to_string(t));
                else UiState::Set(static_cast<std::uint8_t>(t % 6), "thread " + std::to_string(t) + " step " +
                                                                       std::to_string(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(runtime_test::States().size(), 2000u);
    EXPECT_EQ(g_stale.load(), 0) << "messages published after a later change had been stored";
    UiState::ClearQueue();
}

// CaptureState has released its mutex by the time Set is called, so a nested call can capture too.
// Capturing first also keeps the outer message ahead of the nested one. The recursion stops after
// one step because "stopped" does not contain "stop me".
void ReenteringSink(const char* text) {
    runtime_test::CaptureState(text);
    // As a shell's sink that stops the run would: the end's closers set the state again.
    if (std::string(text).find("\"stop me\"") != std::string::npos) UiState::Set(4, "stopped");
}

TEST_F(StateSink, a_sink_that_changes_the_state_again_does_not_hang_the_thread) {
    core_set_sinks(ReenteringSink, nullptr);
    UiState::Set(1, "stop me");
    EXPECT_EQ(runtime_test::States(), (std::vector<std::string>{R"({"state":"loading","detail":"stop me"})",
                                                                 R"({"state":"disconnected","detail":"stopped"})"}));
}

// A game that connects anew reports its mods anew: what the last one confirmed is forgotten.
TEST(StateMessage, a_reset_of_the_session_forgets_the_games_names_and_its_confirmation) {
    // Both values are set first, so that the checks after the reset cannot pass merely because
    // nothing was ever stored.
    Session::AddGameName("a.zip");
    Session::CurrentState().game_confirmed.store(true);
    UiState::ResetSession();
    EXPECT_TRUE(Session::GameNames().empty());
    EXPECT_FALSE(Session::CurrentState().game_confirmed.load());
    std::string detail;
    EXPECT_EQ(UiState::Get(detail), UiState::Idle);
}

}  // namespace
