// play_ticket and directory_language through korvat-testkit-shell against the directory double.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "directory/credentials.h"
#include "whole_shell.h"

namespace {

using korvat_test::ShellRunner;
using shelltest::WholeShell;
using testkit::kRefreshPath;
using testkit::kTicketsPath;

// A guest ticket, a language change and an account ticket go through one shell, so the recorded
// requests show which headers depend on the kind of ticket and which on the moment of sending. The
// account ticket needs an access token, and the shell starts with only the stored refresh token,
// so one refresh happens between the two tickets.
TEST_F(WholeShell, guest_and_account_tickets_carry_the_headers_of_their_kind) {
    server_->require_client_headers = true;
    SignIn();
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    // Both an id and an address are given here, and the body checked below holds only the host_id:
    // the id wins when both are present.
    shell.Send(1, "play_ticket", {{"hostId", "h-1"}, {"hostAddr", "1.2.3.4:4444"}, {"guest", true}});
    auto guest = shell.Answer(1);
    ASSERT_EQ(guest.value("ok", false), true) << shell.Stdout();
    EXPECT_EQ(guest["result"]["as"], "guest");
    shell.Send(2, "directory_language", {{"lang", "ru"}});
    ASSERT_EQ(shell.Answer(2).value("ok", false), true);
    shell.Send(3, "play_ticket", {{"hostId", nullptr}, {"hostAddr", " 1.2.3.4:4444 "}, {"guest", false}});
    auto account = shell.Answer(3);
    ASSERT_EQ(account.value("ok", false), true) << shell.Stdout();
    // The answer keeps the record's order: ticket, name, as.
    EXPECT_NE(shell.Stdout().find(R"("result":{"ticket":")"), std::string::npos);
    EXPECT_NE(shell.Stdout().find(R"(","name":"Racer","as":"account"}})"), std::string::npos) << shell.Stdout();
    EXPECT_EQ(shell.Finish(), 0);

    auto tickets = server_->Requests(kTicketsPath);
    ASSERT_EQ(tickets.size(), 2u);
    // The first ticket's install id becomes the reference for the later requests. It must also
    // equal the entry read from the store by this process, which works because SetUp points the
    // store at the same data folder that Seams gives the shell.
    const std::string install = tickets[0].Header("Korvat-Install");
    EXPECT_EQ(install.size(), 32u);
    EXPECT_EQ(Directory::EntryStore(Directory::kInstallIdEntry).read().value, install);
    for (const auto& t : tickets) {
        EXPECT_EQ(t.Header("User-Agent"), "Korvat-Launcher/1.4.2");
        EXPECT_EQ(t.Header("Korvat-Install"), install);
    }
    // The guest ticket left before directory_language ran, so it still has the default language.
    EXPECT_EQ(tickets[0].Header("Accept-Language"), "en");
    EXPECT_FALSE(tickets[0].HasHeader("Authorization"));
    EXPECT_EQ(tickets[0].body, R"({"server":{"host_id":"h-1"}})");
    EXPECT_EQ(tickets[1].Header("Accept-Language"), "ru");
    EXPECT_EQ(tickets[1].Header("Authorization"), "Bearer " + server_->LastAccessToken());
    EXPECT_EQ(tickets[1].body, R"({"server":{"address":"1.2.3.4:4444"}})");
    auto refreshes = server_->Requests(kRefreshPath);
    // Exactly one refresh also shows that the guest ticket asked for none. It carries "ru" because
    // it was sent after the language change, and no Authorization header although it serves an
    // account request.
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].Header("Korvat-Install"), install);
    EXPECT_EQ(refreshes[0].Header("Accept-Language"), "ru");
    EXPECT_FALSE(refreshes[0].HasHeader("Authorization"));
    ExpectNoSecrets(shell);
}

// Two account commands run into the same expired token together. They must share one refresh, and
// each must then repeat its own ticket request and succeed.
TEST_F(WholeShell, two_tickets_refused_as_expired_at_once_cause_exactly_one_refresh) {
    SignIn();
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "play_ticket", {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", false}});
    ASSERT_EQ(shell.Answer(1).value("ok", false), true) << shell.Stdout();
    // This has to be read before the tokens expire and before any refresh, since LastAccessToken
    // would name the newer token afterwards. The script uses it to tell refused requests from
    // repeated ones.
    const std::string old_token = server_->LastAccessToken();
    server_->ExpireAccessTokens();

    // The service holds its refusals of the old token until both requests carrying it have
    // arrived, so that both commands are refused at the same time.
    std::mutex m;
    std::condition_variable both;
    int holding = 0;
    // Requests with any other token pass straight through, so the repeats made after the refresh
    // are neither held nor counted.
    server_->Script(kTicketsPath, [&](const testkit::WebRequest& r) -> std::optional<testkit::WebAnswer> {
        if (r.Header("Authorization") != "Bearer " + old_token) return std::nullopt;
        std::unique_lock<std::mutex> lock(m);
        ++holding;
        both.notify_all();
        // Waiting releases the lock, which lets the second request enter and raise the count to 2.
        // The time limit keeps a shell that sends its requests one after the other from hanging
        // the test: the first wait runs out and the counts below are still checked.
        both.wait_for(lock, std::chrono::seconds(20), [&] { return holding >= 2; });
        return std::nullopt;  // the service's own answer: 401 token_expired
    });
    shell.Send(2, "play_ticket", {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", false}});
    shell.Send(3, "play_ticket", {{"hostId", "h-2"}, {"hostAddr", ""}, {"guest", false}});
    auto a = shell.Answer(2), b = shell.Answer(3);
    EXPECT_EQ(a.value("ok", false), true) << shell.Stdout();
    EXPECT_EQ(b.value("ok", false), true) << shell.Stdout();
    EXPECT_EQ(shell.Finish(), 0);
    {
        // Written under the lock by the service's threads; what orders their writes before
        // this read is the traffic between the processes, which the thread sanitizer cannot see.
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(holding, 2);
    }
    EXPECT_EQ(server_->Count(kRefreshPath), 2u);  // the first sign-in's refresh and exactly one more
    // One ticket before the expiry, two refused with the old token and two repeated with the new
    // one make 5.
    EXPECT_EQ(server_->Count(kTicketsPath), 5u);
    // The script holds references to the mutex, the condition variable, the counter and the old
    // token, all local to this test, while the server belongs to the fixture and outlives them. It
    // must be gone before they are.
    server_->ClearScripts();
    ExpectNoSecrets(shell);
}

// The service's problem replies become the shell's error objects: detail is trimmed and turns into
// message, the HTTP status is added as a number, title is dropped, and the remaining members are
// kept as they came.
TEST_F(WholeShell, a_ban_and_a_maintenance_reply_give_their_error_objects_byte_for_byte) {
    // The answer is chosen by the host id in the body and not by arrival order, since the two
    // commands may reach the service in either order.
    server_->Script(kTicketsPath, [](const testkit::WebRequest& r) -> std::optional<testkit::WebAnswer> {
        if (r.body.find("h-banned") != std::string::npos)
            return testkit::ProblemAnswer(403, {{"code", "banned"},
                                                {"title", "Forbidden"},
                                                {"detail", " This installation is banned. "},
                                                {"ban", {{"reason", "cheating"}, {"until", "2027-01-01T00:00:00Z"}}},
                                                {"support_url", "https://korvat.gg/appeal"},
                                                {"decision_id", "D-42"}});
        return testkit::ProblemAnswer(503, {{"code", "maintenance"},
                                            {"detail", "Back soon."},
                                            {"retry_after", 120},
                                            {"maintenance", {{"since", "2026-12-19T10:00:00Z"}, {"until", "2026-12-19T12:00:00Z"}}}});
    });
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "play_ticket", {{"hostId", "h-banned"}, {"hostAddr", ""}, {"guest", true}});
    shell.Send(2, "play_ticket", {{"hostId", "h-down"}, {"hostAddr", ""}, {"guest", true}});
    ASSERT_TRUE(shell.Answer(1).is_object());
    ASSERT_TRUE(shell.Answer(2).is_object());
    EXPECT_EQ(shell.Finish(), 0);
    // The raw output is searched because a parsed answer would hide the order of members and the
    // spacing. The members stand in byte order, so "ban" comes before "code" although the reply
    // listed code first.
    const std::string out = shell.Stdout();
    EXPECT_NE(out.find(R"({"id":1,"ok":false,"error":{"ban":{"reason":"cheating","until":"2027-01-01T00:00:00Z"},"code":"banned","decision_id":"D-42","message":"This installation is banned.","status":403,"support_url":"https://korvat.gg/appeal"}})"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"({"id":2,"ok":false,"error":{"code":"maintenance","maintenance":{"since":"2026-12-19T10:00:00Z","until":"2026-12-19T12:00:00Z"},"message":"Back soon.","retry_after":120,"status":503}})"),
              std::string::npos)
        << out;
}

// Both kinds of ticket must report a failed connection in the same form.
TEST_F(WholeShell, an_unreachable_directory_gives_the_network_error_object) {
    SignIn();
    // The address given here replaces the double's, which keeps running but is never contacted by
    // this shell.
    ShellRunner shell(Seams("https://127.0.0.1:1"));
    ASSERT_TRUE(shell.started());
    shell.Send(1, "play_ticket", {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", true}});
    // An account ticket needs a refresh before the ticket request, so its failure comes from an
    // earlier step than the guest's and must still give the same object.
    shell.Send(2, "play_ticket", {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", false}});
    for (int id : {1, 2}) {
        auto a = shell.Answer(id);
        ASSERT_TRUE(a.is_object()) << shell.Stdout();
        EXPECT_EQ(a["ok"], false);
        EXPECT_EQ(a["error"]["code"], "network");
        EXPECT_EQ(a["error"]["status"], 0);
        // rfind from position 0 is a prefix test. The text after the colon is left open, as it
        // describes the particular connection failure.
        EXPECT_EQ(a["error"]["message"].get<std::string>().rfind("could not reach the directory: ", 0), 0u);
        EXPECT_EQ(a["error"].size(), 3u);
    }
    EXPECT_EQ(shell.Finish(), 0);
    // The sign-in survives a directory that cannot be reached.
    EXPECT_TRUE(Directory::EntryStore(Directory::kRefreshTokenEntry).read().has_value());
}

// The three calls are a missing hostAddr, a guest flag given as text and a numeric hostId. A null
// hostId is different: the first test shows it being accepted.
TEST_F(WholeShell, bad_arguments_are_refused_before_the_command_runs) {
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "play_ticket", {{"hostId", "h-1"}, {"guest", true}});
    shell.Send(2, "play_ticket", {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", "yes"}});
    shell.Send(3, "play_ticket", {{"hostId", 5}, {"hostAddr", ""}, {"guest", true}});
    for (int id : {1, 2, 3}) {
        auto a = shell.Answer(id);
        ASSERT_TRUE(a.is_object()) << shell.Stdout();
        EXPECT_EQ(a["ok"], false);
        // A refused argument gives a plain string as error, while a failure reported by the
        // directory or the network gives an object with a code. The page can tell them apart by
        // type.
        EXPECT_TRUE(a["error"].is_string());
    }
    EXPECT_EQ(shell.Finish(), 0);
    EXPECT_EQ(server_->Count(kTicketsPath), 0u);
}

}  // namespace
