/*
 * Runs the shared directory client against a local test server and checks refreshes, play tickets
 * and what is left in the credential store afterwards. A test usually signs in, which stores a
 * refresh token, then sets up the server's answer and calls the client; the result, the error
 * text, the stored entries and the requests the server received are compared. The client caches
 * its access token, so a test that must reach the server again replaces the settings to get a
 * client without that cache. Much of the checking concerns which failures end the sign-in, which
 * are worth retrying and which merely fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "directory/client.h"
#include "directory/guest.h"
#include "directory_fixture.h"

using dirtest::OnlineTest;
using Directory::RefreshResult;
using Directory::TicketFailure;
using nlohmann::json;



TEST_F(OnlineTest, a_refresh_rotates_the_stored_token_and_keeps_the_account) {
    // SignIn returns the refresh token it stored, which is the one the first refresh has to send.
    std::string first = SignIn(17, "Racer");
    std::string error;
    ASSERT_EQ(Directory::Shared().Refresh(error), RefreshResult::Ok) << error;
    std::string rotated = Stored(Directory::kRefreshTokenEntry);
    EXPECT_NE(rotated, first);
    EXPECT_EQ(rotated.rfind("kvrt_", 0), 0u);
    EXPECT_EQ(Stored(Directory::kAccountIdEntry), "17");
    EXPECT_EQ(Directory::Shared().Account(), (std::pair<std::int64_t, std::string>(17, "Racer")));
    EXPECT_EQ(Directory::Shared().AccessToken(), server_->LastAccessToken());
    auto requests = server_->Requests(testkit::kRefreshPath);
    ASSERT_EQ(requests.size(), 1u);
    // The whole body is compared, so any extra field in the request fails the test as well.
    EXPECT_EQ(json::parse(requests[0].body), json({{"refresh_token", first}}));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Korvat-Install"), Stored(Directory::kInstallIdEntry));
    EXPECT_EQ(Stored(Directory::kInstallIdEntry).size(), 32u);
    // The refresh token in the body is the only credential here; a bearer header belongs to
    // requests that use the access token.
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    // A valid token is answered from the cache.
    ASSERT_EQ(Directory::Shared().Refresh(error), RefreshResult::Ok);
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 1u);
}

TEST_F(OnlineTest, two_threads_refreshing_at_once_send_one_request) {
    SignIn();
    // The delay keeps the first request open long enough for the other thread to arrive in the
    // meantime. Sending the same refresh token twice would be fatal, because it is replaced on use
    // and the server refuses a spent one.
    server_->Delay(testkit::kRefreshPath, 300);
    RefreshResult results[2];
    std::string errors[2];
    std::thread a([&] { results[0] = Directory::Shared().Refresh(errors[0]); });
    std::thread b([&] { results[1] = Directory::Shared().Refresh(errors[1]); });
    a.join();
    b.join();
    // Each thread writes only its own array slot, and both are read after the joins, so no lock is
    // needed. Both callers must succeed although only one request was sent.
    EXPECT_EQ(results[0], RefreshResult::Ok) << errors[0];
    EXPECT_EQ(results[1], RefreshResult::Ok) << errors[1];
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 1u);
}

TEST_F(OnlineTest, a_reused_refresh_token_ends_the_sign_in_and_erases_it) {
    std::string token = SignIn();
    std::string error;
    // This refresh spends the first token: the server has issued a successor, so the old text is
    // now a reused one.
    ASSERT_EQ(Directory::Shared().Refresh(error), RefreshResult::Ok);
    // The shell still holds the old token and writes it back: the service refuses it.
    ASSERT_TRUE(Directory::EntryStore(Directory::kRefreshTokenEntry).write(token, error));
    // Without this the cached access token would answer the next call and the server would never
    // see the old token.
    Directory::Testing::ReplaceSettings(Directory::CurrentSettings());  // a new process's client
    EXPECT_EQ(Directory::Shared().Refresh(error), RefreshResult::SignInEnded);
    EXPECT_EQ(error, "the sign-in has ended (This sign-in was used elsewhere.)");
    EXPECT_FALSE(Directory::EntryStore(Directory::kRefreshTokenEntry).read().has_value());
    EXPECT_FALSE(Directory::EntryStore(Directory::kAccountIdEntry).read().has_value());
    // An account id of 0 means that nobody is signed in.
    EXPECT_EQ(Directory::Shared().Account().first, 0);
    // With the entry erased, the next call reports that there is no sign-in instead of repeating
    // that it has ended.
    EXPECT_EQ(Directory::Shared().Refresh(error), RefreshResult::NotSignedIn);
    EXPECT_EQ(error, "not signed in");
}

TEST_F(OnlineTest, refusals_other_than_an_ended_sign_in_erase_nothing) {
    // Neither the status nor the code decides alone: a 401 with token_expired is a plain failure
    // while a 401 with session_expired ends the sign-in, and a bare 500 may be retried while a 503
    // for maintenance may not.
    struct {
        int status;
        const char* code;
        RefreshResult expected;
    } cases[] = {
        {401, "token_expired", RefreshResult::Failed}, {403, "", RefreshResult::Failed},
        {500, "", RefreshResult::FailedRetryable}, {503, "maintenance", RefreshResult::Failed},
        {401, "session_expired", RefreshResult::SignInEnded},
    };
    for (const auto& c : cases) {
        // Signing in again for each case puts the entries back, so an erasure in one case cannot
        // carry over to the next.
        std::string token = SignIn();
        server_->Refuse(testkit::kRefreshPath, c.status, {{"code", c.code}});
        Directory::Testing::ReplaceSettings(Directory::CurrentSettings());
        std::string error;
        EXPECT_EQ(Directory::Shared().Refresh(error), c.expected) << c.status << c.code;
        // Only the ended sign-in may remove the token. Erasing it on a passing server error would
        // force the player to sign in again.
        bool kept = c.expected != RefreshResult::SignInEnded;
        EXPECT_EQ(Directory::EntryStore(Directory::kRefreshTokenEntry).read().has_value(), kept) << c.status << c.code;
    }
}

TEST_F(OnlineTest, no_reply_is_worth_retrying_and_a_transient_ticket_failure) {
    SignIn();
    // The address is changed after signing in, so a token is stored and the failure comes from the
    // connection, not from a missing sign-in.
    ApplySettings(UnreachableUrl());
    std::string error;
    EXPECT_EQ(Directory::Shared().Refresh(error), RefreshResult::FailedRetryable);
    EXPECT_EQ(error.rfind("could not reach the directory: ", 0), 0u) << error;
    std::string token;
    // Starts as None so that the check below proves the call itself set the kind. A retryable
    // refresh failure is passed on as a transient ticket failure.
    TicketFailure failure = TicketFailure::None;
    EXPECT_FALSE(Directory::Shared().EnsureSignedIn(token, error, failure));
    EXPECT_EQ(failure, TicketFailure::Transient);
}

TEST_F(OnlineTest, a_silent_directory_is_given_up_after_the_io_time_out) {
    SignIn();
    // Shortens the wait to 300 ms, so the test reaches the time-out quickly. The caller gets the
    // same result and message prefix as for an unreachable server.
    Core::MutableTimings().directory_io_timeout_ms = 300;
    server_->Silence(testkit::kRefreshPath);
    std::string error;
    EXPECT_EQ(Directory::Shared().Refresh(error), RefreshResult::FailedRetryable);
    EXPECT_EQ(error.rfind("could not reach the directory: ", 0), 0u) << error;
}

TEST_F(OnlineTest, a_short_lived_token_counts_as_expired_at_once) {
    SignIn();
    // A lifetime of 30 is too short for the client to rely on, so the token is not served from the
    // cache and the second call sends a second request.
    server_->expires_in = 30;
    std::string error;
    ASSERT_EQ(Directory::Shared().Refresh(error), RefreshResult::Ok);
    ASSERT_EQ(Directory::Shared().Refresh(error), RefreshResult::Ok);
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 2u);
}

TEST_F(OnlineTest, a_token_reply_without_an_account_leaves_no_sign_in) {
    // Covers three ways to lack an identity: no account field, the id 0 that stands for nobody,
    // and an id sent as text, which is not converted to a number.
    struct {
        const char* name;
        json account;
    } cases[] = {{"no account", nullptr}, {"account id 0", {{"account_id", 0}}}, {"account id a text", {{"account_id", "17"}}}};
    for (const auto& c : cases) {
        SignIn();
        json reply = {{"access_token", "acc-x"}, {"refresh_token", "kvrt_rotated"}, {"expires_in", 900}};
        // The field is left out altogether for the null case, rather than sent as a JSON null.
        if (!c.account.is_null()) reply["account"] = c.account;
        server_->Queue(testkit::kRefreshPath, testkit::WebAnswer::Status(200, reply.dump()));
        Directory::Testing::ReplaceSettings(Directory::CurrentSettings());
        std::string error;
        EXPECT_EQ(Directory::Shared().Refresh(error), RefreshResult::Failed) << c.name;
        EXPECT_EQ(error, "the directory answered without an account identity") << c.name;
        // The reply did carry a new refresh token, yet neither it nor the old one may remain, and
        // the access token is dropped too: a sign-in without a known account is not kept in part.
        EXPECT_FALSE(Directory::EntryStore(Directory::kRefreshTokenEntry).read().has_value()) << c.name;
        EXPECT_FALSE(Directory::EntryStore(Directory::kAccountIdEntry).read().has_value()) << c.name;
        EXPECT_TRUE(Directory::Shared().AccessToken().empty()) << c.name;
    }
    // This reply lacks the account as well as the access token, and the error names the token, so
    // that check comes first. The settings need no replacing here because the failed replies above
    // left no cached token.
    server_->Queue(testkit::kRefreshPath, testkit::WebAnswer::Status(200, R"({"refresh_token":"kvrt_x"})"));
    SignIn();
    std::string error;
    EXPECT_EQ(Directory::Shared().Refresh(error), RefreshResult::Failed);
    EXPECT_EQ(error, "the directory answered without an access token");
}

TEST_F(OnlineTest, a_stored_token_without_the_prefix_is_erased_silently) {
    std::string error;
    ASSERT_TRUE(Directory::EntryStore(Directory::kRefreshTokenEntry).write("oldfmt-token", error));
    ASSERT_TRUE(Directory::EntryStore(Directory::kAccountIdEntry).write("17", error));
    // Asking whether there is a sign-in is enough to clear both entries. The prefix check happens
    // locally, so the server is never contacted.
    EXPECT_FALSE(Directory::Shared().HasSignIn());
    EXPECT_FALSE(Directory::EntryStore(Directory::kRefreshTokenEntry).read().has_value());
    EXPECT_FALSE(Directory::EntryStore(Directory::kAccountIdEntry).read().has_value());
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 0u);
}

TEST_F(OnlineTest, a_guest_never_refreshes_and_sends_no_token) {
    SignIn();
    // The sign-in above stays stored on purpose: guest mode has to ignore it, not merely find
    // nothing.
    Directory::SetGuest(true);
    Directory::PlayTicket ticket;
    std::string error;
    TicketFailure failure;
    ASSERT_TRUE(Directory::Shared().RequestTicket(std::string(36, 'h'), ticket, error, failure)) << error;
    // Guest mode is set through a global call, so it is switched off again before the results are
    // checked.
    Directory::SetGuest(false);
    EXPECT_TRUE(ticket.guest);
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 0u);
    auto requests = server_->Requests(testkit::kTicketsPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(json::parse(requests[0].body), json({{"server", {{"host_id", std::string(36, 'h')}}}}));
    // A guest request still identifies the installation, though not the account.
    EXPECT_EQ(requests[0].Header("Korvat-Install").size(), 32u);
}

TEST_F(OnlineTest, a_signed_in_ticket_carries_the_access_token) {
    SignIn(17, "Racer");
    Directory::PlayTicket ticket;
    std::string error;
    TicketFailure failure;
    // No refresh was made beforehand, so the client first has to trade the stored refresh token
    // for an access token and then ask for the ticket with it.
    ASSERT_TRUE(Directory::Shared().RequestTicket(std::string(36, 'h'), ticket, error, failure)) << error;
    EXPECT_FALSE(ticket.guest);
    EXPECT_EQ(ticket.name, "Racer");
    EXPECT_EQ(failure, TicketFailure::None);
    EXPECT_EQ(server_->Requests(testkit::kTicketsPath).at(0).Header("Authorization"),
              "Bearer " + server_->LastAccessToken());
}

TEST_F(OnlineTest, an_expired_access_token_is_refreshed_once_and_the_ticket_asked_again) {
    SignIn();
    std::string error;
    ASSERT_EQ(Directory::Shared().Refresh(error), RefreshResult::Ok);
    // Only the server forgets the tokens; the client still believes its cached one is valid and
    // learns otherwise from the 401.
    server_->ExpireAccessTokens();
    Directory::PlayTicket ticket;
    TicketFailure failure;
    ASSERT_TRUE(Directory::Shared().RequestTicket(std::string(36, 'h'), ticket, error, failure)) << error;
    // One refresh was explicit and one followed the 401. The tickets path also counts two: the
    // refused request and its repeat.
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 2u);
    EXPECT_EQ(server_->Count(testkit::kTicketsPath), 2u);
    // A second 401 is not retried again.
    server_->Refuse(testkit::kTicketsPath, 401, {{"code", "token_expired"}, {"detail", "Expired again."}});
    EXPECT_FALSE(Directory::Shared().RequestTicket(std::string(36, 'h'), ticket, error, failure));
    EXPECT_EQ(failure, TicketFailure::Refused);
    EXPECT_EQ(error, "Expired again.");
    // Two more requests on top of the earlier two: the refused one and a single repeat after a
    // refresh. A limit of one repeat keeps a server that always answers 401 from causing an
    // endless loop.
    EXPECT_EQ(server_->Count(testkit::kTicketsPath), 4u);
}

TEST_F(OnlineTest, ticket_failures_are_sorted_into_kinds) {
    // The maintenance text ends with the status page, taken from the production settings so that
    // the expected string follows them.
    const std::string updates = "Updates: " + Directory::ProductionSettings().status_page_host;
    // The code matters more than the status: a 503 is transient when unavailable but refused
    // during maintenance. The message prefers the detail, falls back to the code and then to the
    // status. A Retry-After of 120 seconds becomes 2 minutes, and a ban without an end date reads
    // as permanent.
    struct {
        const char* name;
        testkit::WebAnswer answer;
        TicketFailure failure;
        std::string error;
    } cases[] = {
        {"server unknown", testkit::ProblemAnswer(404, {{"code", "server_unknown"}, {"detail", "Not listed."}}),
         TicketFailure::ServerUnknown, "Not listed."},
        {"other 404", testkit::ProblemAnswer(404, {{"code", "nope"}}), TicketFailure::Refused, "nope"},
        {"account required", testkit::ProblemAnswer(403, {{"code", "account_required"}, {"detail", "Members only."}}),
         TicketFailure::Refused, "Members only. Sign in to join it."},
        {"maintenance", testkit::ProblemAnswer(503, {{"code", "maintenance"}}), TicketFailure::Refused,
         "Maintenance is in progress. The work is taking longer than planned. " + updates},
        {"unavailable", testkit::ProblemAnswer(503, {{"code", "unavailable"}}), TicketFailure::Transient, "unavailable"},
        {"no ticket", testkit::WebAnswer::Status(200, R"({"ticket":""})"), TicketFailure::Refused,
         "the directory issued no ticket"},
        {"429 retry-after", testkit::WebAnswer::Status(429, "", {{"Retry-After", "120"}}), TicketFailure::Refused,
         "the directory returned 429 (wait 2 min)"},
        {"banned", testkit::ProblemAnswer(403, {{"detail", "Banned."}, {"ban", {{"reason", "abuse"}}}, {"support_url", "https://help.test"}}),
         TicketFailure::Refused, "Banned. Reason: abuse, permanent. Help: https://help.test"},
    };
    for (auto& c : cases) {
        // Each queued answer serves one request, so every case must use up its own answer or the
        // next case would receive it.
        server_->Queue(testkit::kTicketsPath, c.answer);
        Directory::PlayTicket ticket;
        std::string error;
        TicketFailure failure;
        EXPECT_FALSE(Directory::Shared().RequestTicket(std::string(36, 'h'), ticket, error, failure)) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    server_->Queue(testkit::kTicketsPath, testkit::WebAnswer::Status(200, R"({"ticket":"t1"})"));
    Directory::PlayTicket ticket;
    std::string error;
    TicketFailure failure;
    ASSERT_TRUE(Directory::Shared().RequestTicket(std::string(36, 'h'), ticket, error, failure));
    // A reply that does not say whom the ticket is for is treated as a guest ticket, so the client
    // does not claim an account it was not given.
    EXPECT_TRUE(ticket.guest);  // "as" missing
    EXPECT_EQ(ticket.ticket, "t1");
}
