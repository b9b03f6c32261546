// The shell's Discord presence in korvat-testkit-shell against the Discord double: the activity
// while no session is wanted, cleared when one is, back after it, with nonces that never restart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testkit/discord_server.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

using nlohmann::json;

constexpr int kLimitMs = 20000;

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A frame body as the shell must write it: compact, members in byte order, UTF-8 unescaped.
void ExpectCanonical(const std::string& body) { EXPECT_EQ(json::parse(body).dump(), body); }

class ShellPresence : public ::testing::Test {
protected:
    korvat_test::ShellRunner Shell(const std::string& cycle_ms = "100") {
        return korvat_test::ShellRunner({"--data-dir", temp_.path().string(), "--pipe-folder", temp_.path().string(),
                                         "--discord-presence", cycle_ms, "--presence-handshake-ms", "300"});
    }
    korvat_test::TempFolder temp_;
};

TEST_F(ShellPresence, shows_the_launcher_steps_aside_for_a_session_and_comes_back_after_it) {
    testkit::DiscordServer discord(temp_.path(), 0);
    ASSERT_TRUE(discord.Start());
    auto shell = Shell();
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(discord.WaitForActivities(1, kLimitMs)) << shell.Stderr();
    const auto frames = discord.Received();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0u);
    const json hello = json::parse(frames[0].payload);
    EXPECT_EQ(hello["v"], 1);
    EXPECT_TRUE(hello["client_id"].is_string());
    ExpectCanonical(frames[0].payload);

    const json first = json::parse(discord.Activities()[0]);
    ExpectCanonical(discord.Activities()[0]);
    EXPECT_EQ(first["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(first["nonce"], "1");
    const json& activity = first["args"]["activity"];
    EXPECT_EQ(activity["details"], "В лаунчере Korvat");
    EXPECT_EQ(activity["state"], "Выбирает сервер");
    ASSERT_EQ(activity["buttons"].size(), 1u);
    EXPECT_EQ(activity["buttons"][0]["label"], "Перейти на сайт");
    EXPECT_TRUE(first["args"]["pid"].is_number_unsigned());
    // Connected and shown: nothing more is sent while no session is wanted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(discord.Activities().size(), 1u);

    shell.Send(1, "testkit_session_flag", {{"wanted", true}});
    ASSERT_TRUE(discord.WaitForActivities(2, kLimitMs));
    const json clear = json::parse(discord.Activities()[1]);
    EXPECT_EQ(clear, (json{{"args", {{"activity", nullptr}, {"pid", first["args"]["pid"]}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", "2"}}));
    // No connection while the session is wanted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(discord.Handshakes(), 1);

    shell.Send(2, "testkit_session_flag", {{"wanted", false}});
    ASSERT_TRUE(discord.WaitForActivities(3, kLimitMs));
    EXPECT_EQ(discord.Handshakes(), 2);
    const json again = json::parse(discord.Activities()[2]);
    EXPECT_EQ(again["nonce"], "3");
    EXPECT_EQ(again["args"]["activity"]["timestamps"]["start"], activity["timestamps"]["start"]);
    EXPECT_EQ(shell.Finish(), 0);
    discord.Stop();
}

// A client that takes the connection and never answers its handshake: the wait ends, and the
// next pipe is tried.
TEST_F(ShellPresence, a_handshake_that_is_never_answered_moves_on_to_the_next_pipe) {
    testkit::DiscordServer silent(temp_.path(), 0);
    silent.SetAnswerHandshake(false);
    ASSERT_TRUE(silent.Start());
    testkit::DiscordServer discord(temp_.path(), 1);
    ASSERT_TRUE(discord.Start());
    auto shell = Shell();
    ASSERT_TRUE(discord.WaitForActivities(1, kLimitMs)) << shell.Stderr();
    EXPECT_GE(silent.Handshakes(), 1);
    EXPECT_TRUE(silent.Activities().empty());
    EXPECT_EQ(json::parse(discord.Activities()[0])["nonce"], "1");
    EXPECT_EQ(shell.Finish(), 0);
}

// The wait for an answer also ends when a session becomes wanted: the shell is to let go then.
// Once the session is over, a new connection and handshake follow (the first one is never
// answered, so a thread still waiting for it would show nothing).
TEST_F(ShellPresence, a_session_wanted_during_an_unanswered_handshake_ends_the_attempt) {
    testkit::DiscordServer discord(temp_.path(), 0);
    discord.SetAnswerHandshake(false);
    ASSERT_TRUE(discord.Start());
    korvat_test::ShellRunner shell({"--data-dir", temp_.path().string(), "--pipe-folder", temp_.path().string(),
                                    "--discord-presence", "100", "--presence-handshake-ms", "600000"});
    ASSERT_TRUE(WaitFor([&] { return discord.Handshakes() >= 1; }));
    shell.Send(1, "testkit_session_flag", {{"wanted", true}});
    EXPECT_EQ(shell.Answer(1)["ok"], true);
    // A few of the thread's steps, for it to see the flag while it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    discord.SetAnswerHandshake(true);
    shell.Send(2, "testkit_session_flag", {{"wanted", false}});
    ASSERT_TRUE(discord.WaitForActivities(1, kLimitMs));
    EXPECT_EQ(discord.Handshakes(), 2);
    EXPECT_EQ(json::parse(discord.Activities()[0])["nonce"], "1");
    EXPECT_EQ(shell.Finish(kLimitMs), 0);
}

}  // namespace
