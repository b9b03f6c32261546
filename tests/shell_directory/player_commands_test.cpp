// The server list, the account, sign-out and restore, and the browser sign-in through
// korvat-testkit-shell against the directory double.
#include <gtest/gtest.h>

#include "whole_shell.h"

namespace {

using korvat_test::ShellRunner;
using shelltest::WholeShell;
using testkit::kDeviceStartPath;
using testkit::kDeviceTokenPath;
using testkit::kLogoutPath;
using testkit::kMePath;
using testkit::kRefreshPath;
using testkit::kServersPath;

// Sends commands with an id to a running shell and compares three things: the answer with that id,
// the requests the directory double recorded, and the refresh token left in the credential store.
// Ok and Refused wait for an answer, check its ok member and hand back the result or the error.
// The double and the store outlive a shell, so a test that starts one shell for each case carries
// its counts and stored token along unless it resets them. Stdout is searched as text where
// spacing or member order matters, because parsed JSON shows neither.
nlohmann::json Ok(ShellRunner& shell, int id) {
    auto a = shell.Answer(id);
    EXPECT_TRUE(a.is_object()) << shell.Stdout() << shell.Stderr();
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    return a.is_object() ? a.value("result", nlohmann::json()) : nlohmann::json();
}

// The default for a missing ok member is true here and false in Ok, so an answer without one fails
// in both helpers.
nlohmann::json Refused(ShellRunner& shell, int id) {
    auto a = shell.Answer(id);
    EXPECT_TRUE(a.is_object()) << shell.Stdout();
    EXPECT_EQ(a.value("ok", true), false) << a.dump();
    return a.is_object() ? a.value("error", nlohmann::json()) : nlohmann::json();
}

// Read by the test itself from the store the shell uses; tests take an empty string to mean that
// no sign-in is kept.
std::string StoredRefreshToken() { return Directory::EntryStore(Directory::kRefreshTokenEntry).read().value; }

class PlayerShell : public WholeShell {
protected:
    // Starts a browser sign-in and answers its user code.
    std::string Start(ShellRunner& shell, int id) {
        shell.Send(id, "auth_device_start");
        return Ok(shell, id).value("user_code", "");
    }
    // The index counts the polls that reached the double, in order of arrival. A poll that the
    // shell refuses by itself has no index, and an index past the end gives an empty string.
    std::string DeviceCodePolled(std::size_t index) {
        auto polls = server_->Requests(kDeviceTokenPath);
        return index < polls.size() ? nlohmann::json::parse(polls[index].body).value("device_code", "") : "";
    }
};

TEST_F(PlayerShell, the_list_passes_items_through_byte_for_byte_and_a_304_answers_without_a_list) {
    // Blanks, tabs, key order and number forms that a rewrite would change.
    const std::string items = "[ {\"z\":1,\t\"a\" : 1.50, \"name\":\"S\\u00e9rver\"},\n  {\"b\":[ ] , \"a\":1e2} ]";
    server_->SetServerItems(items);
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    // The first and third requests ask for the whole list; the second sends the current tag and so
    // gets the 304.
    shell.Send(1, "server_list", {{"etag", nullptr}});
    shell.Send(2, "server_list", {{"etag", server_->ServerEtag()}});
    shell.Send(3, "server_list", {{"etag", ""}});
    ASSERT_TRUE(shell.Answer(2).is_object());
    EXPECT_EQ(shell.Finish(), 0);
    // The raw output is searched, since Answer returns parsed JSON, in which the blanks and the
    // form of numbers such as 1.50 are lost.
    const std::string out = shell.Stdout();
    // The tag and the address are dumped as JSON strings because the tag may hold quotes that need
    // escaping.
    const std::string tail = ",\"etag\":" + nlohmann::json(server_->ServerEtag()).dump() +
                             ",\"viewer_country\":\"FI\",\"directory\":" + nlohmann::json(server_->BaseUrl()).dump() + "}}";
    EXPECT_NE(out.find("{\"id\":1,\"ok\":true,\"result\":{\"list\":" + items + tail), std::string::npos) << out;
    // The tail begins with the comma that follows the list. A 304 answer has no list, so that
    // comma is dropped.
    EXPECT_NE(out.find("{\"id\":2,\"ok\":true,\"result\":{" + tail.substr(1)), std::string::npos) << out;
    EXPECT_NE(out.find("{\"id\":3,\"ok\":true,\"result\":{\"list\":" + items + tail), std::string::npos) << out;

    auto requests = server_->Requests(kServersPath);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        // The list is asked for without saying who asks: no bearer and no install id.
        EXPECT_FALSE(r.HasHeader("Authorization"));
        EXPECT_FALSE(r.HasHeader("Korvat-Install"));
    }
    // The requests are counted and not checked by position, so the order in which they arrive does
    // not matter.
    int with_tag = 0;
    for (const auto& r : requests) with_tag += r.HasHeader("If-None-Match");
    EXPECT_EQ(with_tag, 1);  // neither null nor "" sends the header
}

TEST_F(PlayerShell, list_headers_and_refusals_follow_the_reply) {
    struct Case {
        const char* name;
        testkit::WebAnswer reply;
        nlohmann::json etag_argument;
        nlohmann::json expected;  // the result, or {"error": ...} members to match
        bool ok;
    };
    // A 304 without a tag gives back the tag of the command, as the caller's list is still valid.
    // A 200 without a tag gives null instead, because the old tag does not belong to the new list.
    // The list itself may be any JSON value, here an object or a string.
    const Case cases[] = {
        {"304 without a tag answers the argument", testkit::WebAnswer::Status(304), "\"v1\"",
         {{"etag", "\"v1\""}, {"viewer_country", nullptr}}, true},
        {"304 to a request without a tag", testkit::WebAnswer::Status(304), nullptr,
         {{"etag", nullptr}, {"viewer_country", nullptr}}, true},
        {"200 without a tag answers null", testkit::WebAnswer::Status(200, R"({"items":{"k":"v"}})",
                                                                       {{"X-Korvat-Viewer-Country", "  SE  "}}),
         "\"v1\"", {{"list", {{"k", "v"}}}, {"etag", nullptr}, {"viewer_country", "SE"}}, true},
        {"blank and non-ASCII headers count as absent",
         testkit::WebAnswer::Status(200, R"({"items":"text"})", {{"ETag", "   "}, {"X-Korvat-Viewer-Country", "F\xC3\xA9"}}),
         nullptr, {{"list", "text"}, {"etag", nullptr}, {"viewer_country", nullptr}}, true},
        {"no items", testkit::WebAnswer::Status(200, R"({"servers":[]})"), nullptr,
         {{"code", ""}, {"status", 0}, {"message", "unexpected reply from the directory: missing field `items`"}}, false},
        {"items twice", testkit::WebAnswer::Status(200, R"({"items":[],"items":[]})"), nullptr,
         {{"code", ""}, {"message", "unexpected reply from the directory: duplicate field `items`"}}, false},
        {"404 without a body", testkit::WebAnswer::Status(404), nullptr, {{"code", "not_found"}, {"status", 404}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away what an earlier case set up, so that the queued reply is the one this case
        // gets.
        server_->ClearScripts();
        server_->Queue(kServersPath, c.reply);
        ShellRunner shell(Seams());
        ASSERT_TRUE(shell.started());
        shell.Send(1, "server_list", {{"etag", c.etag_argument}});
        auto a = shell.Answer(1);
        ASSERT_TRUE(a.is_object()) << shell.Stdout();
        ASSERT_EQ(a["ok"], c.ok) << a.dump();
        const nlohmann::json& got = c.ok ? a["result"] : a["error"];
        // Only the members named in the case are compared. The text <absent> stands for a missing
        // member, so an expected null must really be there as null.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got.value(key, nlohmann::json("<absent>")), value) << key;
        // The loop above cannot see a member too many, so a list in a 304 answer has to be looked
        // for separately.
        if (c.ok) {
            EXPECT_EQ(got.contains("list"), c.expected.contains("list"));
        }
        EXPECT_EQ(shell.Finish(), 0);
    }
}

TEST_F(PlayerShell, account_get_refreshes_exactly_once_for_an_expired_token_and_retries_once) {
    SignIn();
    // The details cover an empty text, a text with blanks around it and a warning without a date,
    // each of which is written in its own way.
    server_->SetAccountDetails(17, {{"roles", {"tester", "admin"}},
                                    {"profile", {{"avatar_url", ""}, {"banner_color", "  #ff0000 "}}},
                                    {"created_at", "2025-01-01T00:00:00Z"},
                                    {"warnings", {{{"reason", "speeding"}}}}});
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "account_get");
    // This first call fetches an access token, so that the expiry below strikes one the shell
    // already holds.
    Ok(shell, 1);
    server_->ExpireAccessTokens();
    shell.Send(2, "account_get");
    Ok(shell, 2);
    EXPECT_EQ(shell.Finish(), 0);
    // Field order and the trimmed colour, the empty avatar kept, the warning's missing date empty.
    EXPECT_NE(shell.Stdout().find(R"({"id":2,"ok":true,"result":{"id":17,"username":"Racer","roles":"tester,admin","avatar_url":"","banner_color":"#ff0000","created_at":"2025-01-01T00:00:00Z","warnings":[{"reason":"speeding","created_at":""}]}})"),
              std::string::npos)
        << shell.Stdout();
    EXPECT_EQ(server_->Count(kRefreshPath), 2u);  // the first token, then exactly one more
    EXPECT_EQ(server_->Count(kMePath), 3u);       // one, then the refused one and its one retry
    ExpectNoSecrets(shell);
}

TEST_F(PlayerShell, a_second_refusal_is_final_and_token_invalid_is_not_refreshed) {
    SignIn();
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    // The refusal stands for the retry too, which makes two account requests for one command.
    server_->Refuse(kMePath, 401, {{"code", "token_expired"}, {"detail", "again"}});
    shell.Send(1, "account_get");
    auto again = Refused(shell, 1);
    EXPECT_EQ(again["code"], "token_expired");
    EXPECT_EQ(again["status"], 401);
    EXPECT_EQ(server_->Count(kMePath), 2u);
    // The count is taken here because the first command has already refreshed; only a change after
    // this point would matter.
    const std::size_t refreshes = server_->Count(kRefreshPath);
    server_->Refuse(kMePath, 401, {{"code", "token_invalid"}});
    shell.Send(2, "account_get");
    EXPECT_EQ(Refused(shell, 2)["code"], "token_invalid");
    EXPECT_EQ(server_->Count(kRefreshPath), refreshes);
    EXPECT_EQ(shell.Finish(), 0);
    // Neither refusal ends the sign-in: a 401 on the account request leaves the stored refresh
    // token alone.
    EXPECT_FALSE(StoredRefreshToken().empty());
}

TEST_F(PlayerShell, sign_out_without_the_directory_still_signs_out) {
    SignIn();
    // Points the shell at a local port where no directory answers, so the sign-out request cannot
    // get through.
    ShellRunner shell(Seams("https://127.0.0.1:1"));
    ASSERT_TRUE(shell.started());
    shell.Send(1, "auth_logout");
    // The failed request is not reported: the result is null, as for a sign-out that reached the
    // service.
    EXPECT_TRUE(Ok(shell, 1).is_null());
    shell.Send(2, "auth_restore");
    // With no sign-in stored, restore answers null as a normal result, while account_get below
    // answers an error.
    EXPECT_TRUE(Ok(shell, 2).is_null());
    shell.Send(3, "account_get");
    auto refused = Refused(shell, 3);
    EXPECT_EQ(refused, nlohmann::json({{"code", "signed_out"}, {"message", "not signed in"}, {"status", 0}}));
    EXPECT_EQ(shell.Finish(), 0);
    EXPECT_TRUE(StoredRefreshToken().empty());
}

TEST_F(PlayerShell, sign_out_tells_the_service_the_token_it_read_before_forgetting_it) {
    // SignIn returns the token it stores, which is the one the service must be told about.
    const std::string token = SignIn();
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "auth_logout");
    EXPECT_TRUE(Ok(shell, 1).is_null());
    shell.Send(2, "auth_logout");  // nothing stored: nothing sent
    EXPECT_TRUE(Ok(shell, 2).is_null());
    EXPECT_EQ(shell.Finish(), 0);
    // One entry for two commands: the second sign-out found no token to send.
    EXPECT_EQ(server_->LoggedOut(), std::vector<std::string>{token});
    auto requests = server_->Requests(kLogoutPath);
    ASSERT_EQ(requests.size(), 1u);
    // The token in the body is all that identifies the session; the checks below rule out a bearer
    // and an install id.
    EXPECT_EQ(requests[0].body, nlohmann::json({{"refresh_token", token}}).dump());
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_FALSE(requests[0].HasHeader("Korvat-Install"));
    EXPECT_TRUE(StoredRefreshToken().empty());
}

TEST_F(PlayerShell, restore_answers_the_account_and_forgets_an_ended_sign_in) {
    SignIn();
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "auth_restore");
    // The account comes with the refresh reply. An account without roles still has the member, as
    // an empty string.
    EXPECT_EQ(Ok(shell, 1), nlohmann::json({{"id", 17}, {"username", "Racer"}, {"roles", ""}}));
    // The refresh brought a new refresh token, which has replaced the one from SignIn in the
    // store.
    const std::string rotated = StoredRefreshToken();
    ASSERT_FALSE(rotated.empty());
    // A refresh of the other half of the program rotates the token behind the shell's back...
    server_->Refuse(kRefreshPath, 401, {{"code", "token_expired"}});
    shell.Send(2, "auth_restore");
    // The code decides what a 401 to a refresh means: token_expired is an error and keeps the
    // stored token, session_revoked below clears it and answers null.
    auto kept = Refused(shell, 2);
    EXPECT_EQ(kept["code"], "token_expired");
    EXPECT_EQ(StoredRefreshToken(), rotated);
    server_->Refuse(kRefreshPath, 401, {{"code", "session_revoked"}});
    shell.Send(3, "auth_restore");
    EXPECT_TRUE(Ok(shell, 3).is_null());
    EXPECT_EQ(shell.Finish(), 0);
    EXPECT_TRUE(StoredRefreshToken().empty());
    // One refresh for each restore; a refused refresh is not tried again.
    EXPECT_EQ(server_->Count(kRefreshPath), 3u);
    ExpectNoSecrets(shell);
}

TEST_F(PlayerShell, device_sign_in_pending_slow_down_then_approved_with_the_account) {
    // With an interval this long, the second poll comes too early however slowly the test runs.
    server_->device_interval = 600;
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    // No start came before, so the shell refuses by itself and the double sees no poll.
    shell.Send(1, "auth_device_poll");
    EXPECT_EQ(Refused(shell, 1)["message"], "no browser sign-in is waiting");
    EXPECT_EQ(server_->Count(kDeviceTokenPath), 0u);

    shell.Send(2, "auth_device_start");
    auto view = Ok(shell, 2);
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) keys.push_back(key);
    // The device code is not among the five members: the page gets only what the player needs to
    // see.
    EXPECT_EQ(view.size(), 5u);
    EXPECT_EQ(view["interval"], 600);
    EXPECT_EQ(view["expires_in"], 600);
    const std::string user = view.value("user_code", "");
    // Two searches check the order of the members, leaving out only the user code, which differs
    // from run to run.
    EXPECT_NE(shell.Stdout().find(R"("result":{"user_code":")"), std::string::npos);
    EXPECT_NE(shell.Stdout().find(R"(","verification_uri":"https://korvat.test/device","verification_uri_complete":"https://korvat.test/device?code=)" + user + R"(","expires_in":600,"interval":600}})"),
              std::string::npos)
        << shell.Stdout();

    shell.Send(3, "auth_device_poll");
    EXPECT_EQ(Ok(shell, 3), nlohmann::json({{"status", "pending"}}));
    shell.Send(4, "auth_device_poll");  // sooner than the interval
    EXPECT_EQ(Ok(shell, 4), nlohmann::json({{"status", "slow_down"}}));
    // Lifts the wait, so that the poll after the approval is not answered with slow_down again.
    server_->device_interval = 0;
    server_->ApproveDevice(user, 23, "Drifter", {"tester", "admin"});
    shell.Send(5, "auth_device_poll");
    EXPECT_EQ(Ok(shell, 5), nlohmann::json::parse(R"({"status":"approved","account":{"id":23,"username":"Drifter","roles":"tester,admin"}})"));
    // An approval uses up the code, so the next poll finds nothing waiting, just as before the
    // start.
    shell.Send(6, "auth_device_poll");
    EXPECT_EQ(Refused(shell, 6)["message"], "no browser sign-in is waiting");
    shell.Send(7, "account_get");  // the new sign-in's access token is in use at once
    EXPECT_EQ(Ok(shell, 7)["username"], "Drifter");
    EXPECT_EQ(shell.Finish(), 0);

    // account_get worked without a refresh, so it used the access token that came with the
    // approval.
    EXPECT_EQ(server_->Count(kRefreshPath), 0u);
    EXPECT_FALSE(StoredRefreshToken().empty());
    // Commands 3, 4 and 5 are the three polls that reached the double, and each carried the device
    // code of the one start.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(DeviceCodePolled(i), server_->IssuedDeviceCodes().at(0));
    auto starts = server_->Requests(kDeviceStartPath);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(starts[0].Header("Korvat-Install").empty());
    EXPECT_FALSE(starts[0].HasHeader("Authorization"));
    EXPECT_EQ(starts[0].body.rfind(R"({"client":"launcher","label":")", 0), 0u) << starts[0].body;
    const std::string label = server_->DeviceLabels().at(0);
    // The last 25 bytes are the fixed end of the label. The host name before them depends on the
    // machine and is not compared.
    EXPECT_EQ(label.substr(label.size() - 25), " \xC2\xB7 Korvat launcher 1.4.2");
    ExpectNoSecrets(shell);
}

TEST_F(PlayerShell, denied_expired_and_other_refusals_clear_the_code) {
    server_->device_interval = 0;
    struct Case {
        const char* name;
        // Runs between the start and the poll. Denying and expiring need the user code; the other
        // cases queue a reply to the next poll and ignore it.
        std::function<void(const std::string& user)> service;
        nlohmann::json answer;  // the result, or the error's code
        bool ok;
    };
    // Denied and expired are results, not errors, and invalid_grant counts as expired. A 503 with
    // another code is an error that keeps its code, while a 200 without all its members is an
    // error with an empty one.
    const Case cases[] = {
        {"denied", [&](const std::string& u) { server_->DenyDevice(u); }, {{"status", "denied"}}, true},
        {"expired", [&](const std::string& u) { server_->ExpireDevice(u); }, {{"status", "expired"}}, true},
        {"invalid_grant",
         [&](const std::string&) { server_->Queue(kDeviceTokenPath, testkit::ProblemAnswer(400, {{"code", "invalid_grant"}})); },
         {{"status", "expired"}}, true},
        {"a 503 that is no device code",
         [&](const std::string&) { server_->Queue(kDeviceTokenPath, testkit::ProblemAnswer(503, {{"code", "maintenance"}})); },
         "maintenance", false},
        {"an unusable approval",
         [&](const std::string&) { server_->Queue(kDeviceTokenPath, testkit::WebAnswer::Status(200, R"({"access_token":"x"})")); },
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRunner shell(Seams());
        ASSERT_TRUE(shell.started());
        // Start must have been answered first, as its user code tells the double which sign-in to
        // change.
        c.service(Start(shell, 1));
        shell.Send(2, "auth_device_poll");
        if (c.ok) {
            EXPECT_EQ(Ok(shell, 2), c.answer);
        } else {
            EXPECT_EQ(Refused(shell, 2)["code"], c.answer);
        }
        // Checked after results and errors alike: each of these endings drops the code, and a new
        // start is needed.
        shell.Send(3, "auth_device_poll");
        EXPECT_EQ(Refused(shell, 3)["message"], "no browser sign-in is waiting");
        EXPECT_EQ(shell.Finish(), 0);
        EXPECT_TRUE(StoredRefreshToken().empty());
    }
}

TEST_F(PlayerShell, a_pending_code_survives_a_5xx_pending_and_a_poll_without_reply) {
    server_->device_interval = 0;
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    Start(shell, 1);
    // The code counts for more than the status: authorization_pending means pending even in a 503.
    server_->Queue(kDeviceTokenPath, testkit::ProblemAnswer(503, {{"code", "authorization_pending"}}));
    shell.Send(2, "auth_device_poll");
    EXPECT_EQ(Ok(shell, 2), nlohmann::json({{"status", "pending"}}));
    // The connection is reset before a byte of the reply. This says nothing about the sign-in, so
    // the poll fails but the code stays.
    server_->Queue(kDeviceTokenPath, testkit::WebAnswer::Raw("", testkit::WebAnswer::Ending::Reset));
    shell.Send(3, "auth_device_poll");
    EXPECT_EQ(Refused(shell, 3)["code"], "network");
    shell.Send(4, "auth_device_poll");
    EXPECT_EQ(Ok(shell, 4), nlohmann::json({{"status", "pending"}}));
    EXPECT_EQ(shell.Finish(), 0);
    // The third poll still carries the code of the first, so neither the 503 nor the reset
    // replaced it.
    EXPECT_EQ(DeviceCodePolled(2), DeviceCodePolled(0));
}

// A cancel, or a newer start, while the approving reply is on its way: nothing is stored and the
// session the service has just issued is ended there.
TEST_F(PlayerShell, an_approval_that_lands_after_a_cancel_or_a_newer_start_is_signed_out) {
    server_->device_interval = 0;
    // Each of these commands must make the waiting poll worthless, a newer start just as much as a
    // cancel or a sign-out.
    for (const char* interruption : {"auth_device_cancel", "auth_device_start", "auth_logout"}) {
        SCOPED_TRACE(interruption);
        server_->HoldApprovals(true);
        ShellRunner shell(Seams());
        ASSERT_TRUE(shell.started());
        const std::string user = Start(shell, 1);
        server_->ApproveDevice(user, 23, "Drifter");
        // Its answer is not awaited here: the double holds back the reply until it is released.
        shell.Send(2, "auth_device_poll");
        // Without this wait the interruption could arrive before the poll, and the case under test
        // would not come about.
        ASSERT_TRUE(server_->WaitForHeldApproval(20000));
        shell.Send(3, interruption);
        // The interruption is answered while the poll is still open, so a waiting poll does not
        // block other commands.
        ASSERT_TRUE(shell.Answer(3).value("ok", false)) << shell.Stdout();
        // Taken before the release, because the approval adds its tokens afterwards. If 4 were
        // issued by now, there are 6 later and index 4 is the refresh token.
        const std::size_t issued = server_->IssuedTokens().size();
        server_->ReleaseApprovals();
        auto refused = Refused(shell, 2);
        // The poll answers the same error whichever command came between, and it is no failure of
        // the network or the service.
        EXPECT_EQ(refused, nlohmann::json({{"code", "cancelled"}, {"message", "the browser sign-in was cancelled"}, {"status", 0}}));
        EXPECT_EQ(shell.Finish(), 0);
        EXPECT_TRUE(StoredRefreshToken().empty());
        // The refresh token of the approving reply is the one signed out at the service.
        auto tokens = server_->IssuedTokens();
        ASSERT_EQ(tokens.size(), issued + 2);
        auto out = server_->LoggedOut();
        ASSERT_FALSE(out.empty());
        // The session that nobody will use is ended with its own refresh token, the first of the
        // two that the approval issued.
        EXPECT_EQ(out.back(), tokens[issued]);
        ExpectNoSecrets(shell);
    }
}

TEST_F(PlayerShell, a_newer_start_keeps_its_own_code_after_the_older_is_cancelled) {
    server_->device_interval = 0;
    server_->HoldApprovals(true);
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    // Start is answered before ApproveDevice runs, because its user code is the argument.
    server_->ApproveDevice(Start(shell, 1), 23, "Drifter");
    shell.Send(2, "auth_device_poll");
    ASSERT_TRUE(server_->WaitForHeldApproval(20000));
    // The second start takes the place of the first code while the approval for that code is still
    // held.
    Start(shell, 3);
    server_->ReleaseApprovals();
    EXPECT_EQ(Refused(shell, 2)["code"], "cancelled");
    shell.Send(4, "auth_device_poll");
    // Pending, not "no browser sign-in is waiting": dropping the late approval must not clear the
    // code of the newer start, which has not been approved.
    EXPECT_EQ(Ok(shell, 4), nlohmann::json({{"status", "pending"}}));
    EXPECT_EQ(shell.Finish(), 0);
    // The second poll that reached the double carried the second device code, not the one that was
    // approved.
    EXPECT_EQ(DeviceCodePolled(1), server_->IssuedDeviceCodes().at(1));
}

TEST_F(PlayerShell, cancel_with_nothing_pending_answers_null) {
    ShellRunner shell(Seams());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "auth_device_cancel");
    // A cancel can be sent without knowing whether a sign-in is waiting; it is no error if none
    // is.
    EXPECT_TRUE(Ok(shell, 1).is_null());
    EXPECT_EQ(shell.Finish(), 0);
}

// A member nested far deeper than any record, in each reply that has a nested member. About
// 200 KB of brackets, far under the reply cap, once overflowed the stack of the copy that read
// the member: the shell answers the command's error instead, and goes on answering.
TEST_F(PlayerShell, a_reply_nested_deeper_than_any_record_is_refused_and_the_shell_goes_on) {
    // 100,000 brackets open and as many close, so the text is valid JSON and only its depth can be
    // the reason for a refusal.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string tokens = R"({"access_token":"a","refresh_token":"r","expires_in":600,"account":)";
    struct Case {
        const char* path;
        int status;
        std::string body;
        const char* command;
        nlohmann::json args;
    };
    // The deep member sits in a refusal, in a token reply or in an account reply, since each of
    // these is read by a different command or for a different status.
    const Case cases[] = {
        {testkit::kTicketsPath, 403, R"({"code":"banned","ban":)" + deep + "}", "play_ticket",
         {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", true}}},
        {testkit::kTicketsPath, 503, R"({"code":"maintenance","maintenance":)" + deep + "}", "play_ticket",
         {{"hostId", "h-1"}, {"hostAddr", ""}, {"guest", true}}},
        {kRefreshPath, 200, tokens + deep + "}", "auth_restore", nlohmann::json::object()},
        {kMePath, 200, R"({"account_id":17,"username":"Racer","profile":)" + deep + "}", "account_get",
         nlohmann::json::object()},
        {kMePath, 200, R"({"account_id":17,"username":"Racer","warnings":)" + deep + "}", "account_get",
         nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
        // Done before the script is set, and for each case, so that restore and account_get have a
        // sign-in to work with.
        SignIn();
        server_->ClearScripts();
        // The script holds its own copies of status and body and gives this reply to each request
        // on the path.
        server_->Script(c.path, [status = c.status, body = c.body](const testkit::WebRequest&) -> std::optional<testkit::WebAnswer> {
            return testkit::WebAnswer::Status(status, body, {{"Content-Type", "application/json"}});
        });
        ShellRunner shell(Seams());
        ASSERT_TRUE(shell.started());
        shell.Send(1, c.command, c.args);
        // Which error comes back is left open; what counts is that the command gets an answer at
        // all.
        Refused(shell, 1);
        // A second command on the same shell shows that it still reads and answers after the
        // refusal.
        shell.Send(2, "directory_base");
        Ok(shell, 2);
        EXPECT_EQ(shell.Finish(), 0) << shell.Stderr();
    }
    server_->ClearScripts();
}

// A reply that is cut short or carries bytes after a NUL is no reply: nothing of it is stored,
// and the error names the fault without quoting the reply, which holds tokens.
TEST_F(PlayerShell, a_token_reply_that_does_not_parse_is_neither_stored_nor_quoted) {
    const std::string whole =
        R"({"access_token":"kvrt_access_leak","refresh_token":"kvrt_refresh_leak","expires_in":600,)"
        R"("account":{"account_id":17,"username":"Racer"}})";
    // The first body needs its length of 5, as a C string would end at the NUL. The second stops
    // after "kvrt_refre", inside the token. The third has a raw control character in a string,
    // which JSON does not allow.
    const std::string bodies[] = {
        whole + std::string("\0junk", 5),
        whole.substr(0, whole.find("kvrt_refresh_leak") + 10),
        R"({"access_token":"kvrt_access_leak","refresh_token":"kvrt_refresh_leak)" + std::string("\x01", 1) + "\"}",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.size());
        // Each body meets a new sign-in, whose token must still be stored after the failed
        // restore.
        const std::string signed_in = SignIn();
        server_->Script(kRefreshPath, [body](const testkit::WebRequest&) -> std::optional<testkit::WebAnswer> {
            return testkit::WebAnswer::Status(200, body, {{"Content-Type", "application/json"}});
        });
        ShellRunner shell(Seams());
        ASSERT_TRUE(shell.started());
        shell.Send(1, "auth_restore");
        Refused(shell, 1);
        EXPECT_EQ(shell.Finish(), 0);
        server_->ClearScripts();
        // The stored token is kept even where a new one could be made out in the damaged reply.
        EXPECT_EQ(StoredRefreshToken(), signed_in);
        const std::string everything = shell.Stdout() + shell.Stderr() + InterfaceLog();
        // Only the shared beginning of both tokens is searched for, so that a quoted part of one
        // is found as well.
        EXPECT_EQ(everything.find("kvrt_"), std::string::npos) << everything;
    }
}

// The refresh token travels in the body: a 307 or 308 to another host would hand it over.
TEST_F(PlayerShell, a_refresh_redirected_to_another_host_is_refused_before_the_token_leaves) {
    SignIn();
    testkit::WebServerOptions tls;
    tls.tls = true;
    // The certificate comes from the trusted test authority and is made out to localhost, so a
    // request sent there would not fail for its certificate.
    const auto leaf = testsupport::TrustedTestCa().IssueLocalhost();
    tls.cert_pem = leaf.cert;
    tls.key_pem = leaf.key;
    testkit::WebServer other([](const testkit::WebRequest&) { return testkit::WebAnswer::Status(200, "{}"); }, tls);
    // With both of these statuses HTTP repeats the request with the same method and body, and the
    // body holds the refresh token.
    for (int status : {307, 308}) {
        // The target has the same path under the name localhost on the second server, so it is the
        // server that changes, not the resource.
        server_->Script(kRefreshPath, [status, target = other.Url(kRefreshPath, "localhost")](
                                          const testkit::WebRequest&) -> std::optional<testkit::WebAnswer> {
            return testkit::WebAnswer::Redirect(status, target);
        });
        ShellRunner shell(Seams());
        ASSERT_TRUE(shell.started());
        shell.Send(1, "auth_restore");
        Refused(shell, 1);
        EXPECT_EQ(shell.Finish(), 0);
    }
    server_->ClearScripts();
    // Counted over both statuses: following the redirect and failing later would also be refused
    // above, but would show up here.
    EXPECT_EQ(other.RequestCount(), 0u);
}

}  // namespace
