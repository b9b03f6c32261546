// The sign-in state against the directory double: the token cache, the refresh with its
// rotation, and what ends the sign-in.
#include <thread>

#include "directory/request.h"
#include "directory/client.h"
#include "shell_fixture.h"

namespace {

using shelltest::ShellDirectoryTest;
using testkit::kRefreshPath;

// A token counts as usable for expires_in less 60 seconds. With 3600 that leaves 3540, so the
// second use is served from the cache and one refresh is enough. With 60 nothing is left, and 30
// and 0 fall below zero, which must count as expired and not wrap to a huge lifetime; each use
// then refreshes.
TEST_F(ShellDirectoryTest, the_token_is_cached_for_its_lifetime_less_a_minute) {
    struct Row {
        int expires_in;
        std::size_t refreshes_for_two_uses;
    } rows[] = {{3600, 1}, {60, 2}, {30, 2}, {0, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expires_in);
        // The first row's token is good for almost an hour. Left in the cache, it could serve the
        // later rows and hide the refreshes they expect.
        state_->forget();
        server_->expires_in = row.expires_in;
        // The server's count runs on over all rows, so each row measures the difference from here.
        const std::size_t before = server_->Count(kRefreshPath);
        SignIn();
        auto first = directory::access_token(*state_, directory::base_url());
        ASSERT_TRUE(first.ok()) << first.error().message;
        auto second = directory::access_token(*state_, directory::base_url());
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(server_->Count(kRefreshPath) - before, row.refreshes_for_two_uses);
        // Holds in both cases: the cached token is still the last one issued, and a refreshed one
        // has just become it.
        EXPECT_EQ(second.value(), server_->LastAccessToken());
    }
}

TEST_F(ShellDirectoryTest, a_stale_token_is_skipped_and_a_different_cached_one_is_taken) {
    SignIn();
    auto token = directory::access_token(*state_, directory::base_url());
    ASSERT_TRUE(token.ok());
    // The second argument names a token the caller knows to be stale. The cache holds exactly that
    // one, so the answer is empty and not the refused token again.
    EXPECT_FALSE(directory::cached_access_token(*state_, token.value()).has_value());
    // A stale token that differs from the cached one means someone has refreshed since, so the
    // cached token is handed out without a request.
    EXPECT_EQ(directory::cached_access_token(*state_, std::string("acc-other")), token.value());
    EXPECT_EQ(directory::cached_access_token(*state_), token.value());
    // Refreshed past the stale one: a new token, one more refresh.
    auto fresh = directory::refreshed_access_token(*state_, directory::base_url(), token.value());
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(fresh.value(), token.value());
    // One refresh filled the cache and one replaced the stale token; the three cache lookups in
    // between sent nothing.
    EXPECT_EQ(server_->Count(kRefreshPath), 2u);
}

// Finding no token leaves the other entries alone, while finding an unusable one clears the
// sign-in. The unusable rows are the bare prefix, a text without it and the prefix in capitals.
// The caller gets the same signed_out problem either way.
TEST_F(ShellDirectoryTest, a_missing_or_unusable_stored_token_answers_not_signed_in) {
    struct Row {
        const char* stored;  // nullptr: none
        bool erased;
    } rows[] = {{nullptr, false}, {"kvrt", true}, {"abcde0123456789", true}, {"KVRT_0123456789", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored ? row.stored : "(none)");
        std::string error;
        // Written anew for each row, so that its absence afterwards can only come from the refresh
        // attempt.
        Directory::EntryStore(Directory::kAccountIdEntry).write("17", error);
        // The entry is written directly, since SignIn() would store a usable token. The null row
        // erases it to make sure that nothing is left there.
        if (row.stored) Directory::EntryStore(Directory::kRefreshTokenEntry).write(row.stored, error);
        else Directory::EntryStore(Directory::kRefreshTokenEntry).erase();
        auto result = directory::refresh_tokens(*state_, directory::base_url());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(directory::problem_json(result.error()).dump(),
                  R"({"code":"signed_out","message":"not signed in","status":0})");
        EXPECT_EQ(Directory::EntryStore(Directory::kAccountIdEntry).read().has_value(), !row.erased);
    }
    // Checked once for all rows: an unusable token is turned down before a request is sent.
    EXPECT_EQ(server_->Count(kRefreshPath), 0u);
}

// Erasing takes both a 401 and one of the codes that end a sign-in. A 401 with token_expired, a
// 500 and a 403 ban leave the stored refresh token and the cached access token in place, so a
// later try can still succeed.
TEST_F(ShellDirectoryTest, only_a_refusal_that_ends_the_sign_in_erases_it) {
    struct Row {
        int status;
        const char* code;
        bool erased;
    } rows[] = {{401, "session_revoked", true}, {401, "token_invalid", true}, {401, "session_expired", true},
                {401, "token_expired", false},  {500, "oops", false},         {403, "banned", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // Drops the refusal scripted by the row before, which would otherwise meet this row's
        // access_token() call.
        server_->ClearScripts();
        std::string stored = SignIn();
        ASSERT_TRUE(directory::access_token(*state_, directory::base_url()).ok());  // a cached token
        server_->Refuse(kRefreshPath, row.status, {{"code", row.code}, {"detail", "Refused."}});
        auto result = directory::refresh_tokens(*state_, directory::base_url());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().status, row.status);
        EXPECT_EQ(result.error().code, row.code);
        EXPECT_EQ(state_->credentials().read_refresh_token().has_value(), !row.erased);
        // The cached access token must share the fate of the stored refresh token; otherwise an
        // ended sign-in would go on working until the token ran out.
        EXPECT_EQ(directory::cached_access_token(*state_).has_value(), !row.erased);
    }
    // No reply at all erases nothing either.
    server_->ClearScripts();
    SignIn();
    UseBaseUrl(UnreachableUrl());
    auto unreachable = directory::refresh_tokens(*state_, directory::base_url());
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().code, "network");
    // rfind with position 0 tests for a prefix. The rest of the message is the transport's own
    // error text, which the test leaves open.
    EXPECT_EQ(unreachable.error().message.rfind("could not reach the directory: ", 0), 0u);
    EXPECT_TRUE(state_->credentials().read_refresh_token().has_value());
}

// Roles are joined with commas and may be missing, and an array in field order is read like an
// object. A missing or negative expires_in, a repeated key and an empty body are rejected with the
// old sign-in kept. Account id 0 is different: the reply is well formed but names no account, and
// the sign-in is erased.
TEST_F(ShellDirectoryTest, a_token_reply_is_read_strictly_and_stored_in_order) {
    struct Row {
        const char* reply;
        const char* error_prefix;  // "" when accepted
        const char* roles;
        bool signed_in_after;  // a refresh token stays stored
    } rows[] = {
        {R"({"access_token":"acc-1","refresh_token":"kvrt_new1","expires_in":900,"account":{"account_id":5,"username":"A","roles":["admin","tester"]}})",
         "", "admin,tester", true},
        {R"({"access_token":"acc-1","refresh_token":"kvrt_new2","expires_in":900,"account":{"account_id":5,"username":"A"}})",
         "", "", true},
        {R"(["acc-1","kvrt_new3",900,[5,"A",["x"]]])", "", "x", true},
        {R"({"access_token":"acc-1","refresh_token":"kvrt_new4","account":{"account_id":5,"username":"A"}})",
         "unexpected reply from the directory: ", "", true},
        {R"({"access_token":"acc-1","refresh_token":"kvrt_new5","expires_in":-1,"account":{"account_id":5,"username":"A"}})",
         "unexpected reply from the directory: ", "", true},
        {R"({"access_token":"acc-1","access_token":"acc-2","refresh_token":"kvrt_new6","expires_in":9,"account":{"account_id":5,"username":"A"}})",
         "unexpected reply from the directory: ", "", true},
        {"", "unexpected reply from the directory: ", "", true},
        {R"({"access_token":"acc-1","refresh_token":"kvrt_new7","expires_in":900,"account":{"account_id":0,"username":"A"}})",
         "the directory answered without an account identity", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        std::string stored = SignIn();
        // Status 200 makes sure that a failure comes from reading the body and not from the HTTP
        // status.
        server_->Queue(kRefreshPath, testkit::WebAnswer::Status(200, row.reply, {{"Content-Type", "application/json"}}));
        auto result = directory::refresh_tokens(*state_, directory::base_url());
        auto now_stored = state_->credentials().read_refresh_token();
        if (*row.error_prefix == '\0') {
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result->access_token, "acc-1");
            EXPECT_EQ(result->account.roles, row.roles);
            EXPECT_EQ(result->account.id, 5);
            // 900 seconds less the minute leaves 840, so the new token is still served from the
            // cache.
            EXPECT_EQ(directory::cached_access_token(*state_), "acc-1");
            EXPECT_EQ(Stored(Directory::kAccountIdEntry), "5");
            EXPECT_NE(now_stored, stored);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message.rfind(row.error_prefix, 0), 0u) << result.error().message;
            // The HTTP status was 200, yet the problem reports 0, as for other failures found on
            // this side.
            EXPECT_EQ(result.error().status, 0);
            EXPECT_EQ(result.error().code, "");
            if (row.signed_in_after) EXPECT_EQ(now_stored, stored);  // nothing stored
            else EXPECT_FALSE(now_stored.has_value());
        }
        state_->forget();
    }
}

// The session core's client and the shell share one sign-in in one process.
TEST_F(ShellDirectoryTest, the_shell_reads_the_token_that_the_core_rotated) {
    SignIn();
    ASSERT_TRUE(directory::refresh_tokens(*state_, directory::base_url()).ok());
    std::string error;
    ASSERT_EQ(Directory::Shared().Refresh(error), Directory::RefreshResult::Ok) << error;
    auto again = directory::refresh_tokens(*state_, directory::base_url());
    ASSERT_TRUE(again.ok()) << again.error().message;
    auto sent = RefreshTokensSent();
    ASSERT_EQ(sent.size(), 3u);
    // Each request must carry a token different from the one before: the core sends what the
    // shell's first refresh stored, then the shell sends what the core stored. A private copy on
    // either side would repeat a used token.
    EXPECT_NE(sent[0], sent[1]);
    EXPECT_NE(sent[1], sent[2]);
}

TEST_F(ShellDirectoryTest, a_refresh_by_the_core_and_one_by_the_shell_at_once_keep_the_sign_in) {
    SignIn();
    // Both requests would be in flight together without the shared lock: the second would
    // then send the token the first had just used, and the service would end the sign-in.
    server_->Delay(kRefreshPath, 300);
    // Starts as Failed so that only a finished Refresh() can turn it into Ok.
    Directory::RefreshResult core_result = Directory::RefreshResult::Failed;
    std::string core_error;
    std::thread core([&] { core_result = Directory::Shared().Refresh(core_error); });
    auto shell = directory::refreshed_access_token(*state_, directory::base_url(), std::nullopt);
    // The thread writes to locals of this test, so they may be read only after the join. No ASSERT
    // may stand between its start and this line: an early return would destroy a running
    // std::thread and terminate the process.
    core.join();
    EXPECT_EQ(core_result, Directory::RefreshResult::Ok) << core_error;
    ASSERT_TRUE(shell.ok()) << shell.error().message;
    auto sent = RefreshTokensSent();
    ASSERT_EQ(sent.size(), 2u);
    // Whichever side came second waited, then read the store again and sent the token that the
    // first had just received.
    EXPECT_NE(sent[0], sent[1]);
    // The token left in the store is live.
    server_->ClearScripts();
    EXPECT_TRUE(directory::refresh_tokens(*state_, directory::base_url()).ok());
}

TEST_F(ShellDirectoryTest, a_waiter_given_up_leaves_the_line_and_the_next_is_served) {
    auto& lock = state_->refresh_lock();
    ASSERT_TRUE(lock.Lock());
    std::stop_source quit;
    // Starts as true, so the false expected below has to come from Lock() giving up.
    bool waited = true;
    std::thread waiter([&] { waited = lock.Lock([&] { return quit.stop_requested(); }); });
    quit.request_stop();
    // Join before Unlock(): if the lock were released first, the waiter could obtain it and return
    // true. The stop may come before or after the waiter begins to wait; both must end in false.
    waiter.join();
    EXPECT_FALSE(waited);
    lock.Unlock();
    // The line is free again: an ordinary refresh goes through.
    SignIn();
    EXPECT_TRUE(directory::refreshed_access_token(*state_, directory::base_url(), std::nullopt).ok());
}

}  // namespace
