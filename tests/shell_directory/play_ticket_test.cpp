// play_ticket in the library against the directory double: bodies, headers, the one refresh.
#include "directory/play_ticket.h"
#include "platform/file.h"
#include "shell_fixture.h"

namespace {

using shelltest::ShellDirectoryTest;
using testkit::kRefreshPath;
using testkit::kTicketsPath;
using testkit::WebAnswer;


// Calls directory::play_ticket against the directory double and checks both ends: the request the
// double recorded and the ticket or error that came back. The last argument chooses a guest
// request, which carries no bearer, or an account request, which needs the stored sign-in and may
// refresh its token once. An error keeps the status of a refusal by the service and has 0 when a
// reply could not be read. The request counts of the double add up over a test, so each expected
// count includes the calls before it.
TEST_F(ShellDirectoryTest, the_server_is_named_by_its_trimmed_host_id_else_by_its_trimmed_address) {
    // A host id of blanks counts as none, so the first row falls back to its address. When the
    // address is blank too, it is still sent, as an empty string.
    struct Row {
        std::optional<std::string> host_id;
        const char* addr;
        const char* body;
    } rows[] = {
        {std::string("  "), "  10.0.0.1:4444 ", R"({"server":{"address":"10.0.0.1:4444"}})"},
        {std::nullopt, "host:1", R"({"server":{"address":"host:1"}})"},
        {std::string(" h-123\t"), " ignored ", R"({"server":{"host_id":"h-123"}})"},
        {std::nullopt, "   ", R"({"server":{"address":""}})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(directory::ticket_request_body(row.host_id, row.addr).dump(), row.body);
    }
    // The same trimming seen through a whole call: the address x:1 is ignored because a host id is
    // left after trimming.
    auto ticket = directory::play_ticket(*state_, std::string(" h-9 "), "x:1", true);
    ASSERT_TRUE(ticket.ok()) << ticket.error().message;
    EXPECT_EQ(server_->Requests(kTicketsPath).back().body, R"({"server":{"host_id":"h-9"}})");
}

TEST_F(ShellDirectoryTest, a_guest_ticket_carries_the_install_id_and_language_and_never_a_bearer) {
    server_->require_client_headers = true;
    SignIn();  // signed in, yet a guest request does not use the sign-in
    // Going back to en shows that the header follows the setting at each request and is not kept
    // from an earlier one.
    for (const char* lang : {"en", "ru", "en"}) {
        directory::set_directory_language(lang);
        auto ticket = directory::play_ticket(*state_, std::string("h-1"), "", true);
        ASSERT_TRUE(ticket.ok()) << ticket.error().message;
        EXPECT_EQ(ticket->as, "guest");
        auto r = server_->Requests(kTicketsPath).back();
        EXPECT_EQ(r.Header("Accept-Language"), lang);
        EXPECT_EQ(r.Header("Korvat-Install"), *state_->credentials().install_id());
        EXPECT_EQ(r.Header("User-Agent"), "Korvat-Launcher/1.4.2");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_FALSE(r.HasHeader("Authorization"));
    }
    // The double saw no refresh although a sign-in was there to use.
    EXPECT_EQ(server_->Count(kRefreshPath), 0u);
    // A 401 to a guest is answered as it is, with no refresh.
    server_->Refuse(kTicketsPath, 401, {{"code", "token_expired"}, {"detail", "No."}});
    auto refused = directory::play_ticket(*state_, std::string("h-1"), "", true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_EQ(server_->Count(kRefreshPath), 0u);
}

TEST_F(ShellDirectoryTest, an_account_ticket_refreshes_once_after_a_refused_token_and_the_retry_is_final) {
    SignIn();
    // The shell state holds no access token yet, so this call makes the first refresh and then one
    // ticket request.
    auto first = directory::play_ticket(*state_, std::string("h-1"), "", false);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->as, "account");
    EXPECT_EQ(first->name, "Racer");
    // A refresh issues a new token, so the expected one is asked for after the call.
    EXPECT_EQ(server_->Requests(kTicketsPath).back().Header("Authorization"), "Bearer " + server_->LastAccessToken());

    // Expired: one refresh, one repeated request, success.
    server_->ExpireAccessTokens();
    // The old token is refused, a refresh follows and the request is repeated: refreshes go from 1
    // to 2, ticket requests from 1 to 3.
    auto second = directory::play_ticket(*state_, std::string("h-1"), "", false);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(server_->Count(kRefreshPath), 2u);
    EXPECT_EQ(server_->Count(kTicketsPath), 3u);

    // Refused twice: the second refusal is the answer, after exactly one refresh.
    server_->Refuse(kTicketsPath, 401, {{"code", "session_expired"}, {"detail", "Again."}});
    auto third = directory::play_ticket(*state_, std::string("h-1"), "", false);
    ASSERT_FALSE(third.ok());
    // The detail member of the refusal becomes the message, and the members are compared in the
    // order they are written.
    EXPECT_EQ(directory::problem_json(third.error()).dump(), R"({"code":"session_expired","message":"Again.","status":401})");
    EXPECT_EQ(server_->Count(kRefreshPath), 3u);
    EXPECT_EQ(server_->Count(kTicketsPath), 5u);

    // A refused token of another kind: no refresh at all.
    server_->Refuse(kTicketsPath, 401, {{"code", "token_invalid"}, {"detail", "Bad token."}});
    // The unchanged refresh count shows that the code of a 401 decides about refreshing, not the
    // status by itself.
    auto fourth = directory::play_ticket(*state_, std::string("h-1"), "", false);
    ASSERT_FALSE(fourth.ok());
    EXPECT_EQ(fourth.error().code, "token_invalid");
    EXPECT_EQ(server_->Count(kRefreshPath), 3u);
}

TEST_F(ShellDirectoryTest, a_ticket_reply_is_read_strictly) {
    // Unknown members are ignored, an array is read by position and 201 is as good as 200. A
    // missing member, an empty body, text after the object and a member given twice are each
    // refused.
    struct Row {
        int status;
        const char* reply;
        const char* error_prefix;  // "" when accepted
    } rows[] = {
        {200, R"({"ticket":"t","name":"n","as":"guest","extra":1})", ""},
        {200, R"(["t","n","guest"])", ""},
        {201, R"({"ticket":"t","name":"n","as":"guest"})", ""},
        {200, R"({"ticket":"t","name":"n"})", "unexpected reply from the directory: "},
        {200, "", "unexpected reply from the directory: "},
        {200, R"({"ticket":"t","name":"n","as":"guest"} trailing)", "unexpected reply from the directory: "},
        {200, R"({"ticket":"t","ticket":"u","name":"n","as":"guest"})", "unexpected reply from the directory: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        server_->Queue(kTicketsPath, WebAnswer::Status(row.status, row.reply, {{"Content-Type", "application/json"}}));
        auto ticket = directory::play_ticket(*state_, std::string("h-1"), "", true);
        if (*row.error_prefix == '\0') {
            ASSERT_TRUE(ticket.ok()) << ticket.error().message;
            // The accepted rows must come out alike: the extra member is gone and the array has
            // become an object with names.
            EXPECT_EQ(ticket->to_json().dump(), R"({"ticket":"t","name":"n","as":"guest"})");
        } else {
            ASSERT_FALSE(ticket.ok());
            EXPECT_EQ(ticket.error().message.rfind(row.error_prefix, 0), 0u) << ticket.error().message;
            // The reply came with 200, yet the error has 0, so callers can tell an unreadable
            // reply from a refusal.
            EXPECT_EQ(ticket.error().status, 0);
        }
    }
}

TEST_F(ShellDirectoryTest, a_reply_over_the_cap_is_a_network_problem) {
    // The body is 16,777,217 bytes, one more than 16 MiB; the ull suffix makes the product
    // unsigned 64-bit.
    server_->Script(kTicketsPath, [](const testkit::WebRequest& r) {
        return std::optional<WebAnswer>(testkit::ServePattern(r, 16ull * 1024 * 1024 + 1));
    });
    auto ticket = directory::play_ticket(*state_, std::string("h-1"), "", true);
    ASSERT_FALSE(ticket.ok());
    EXPECT_EQ(ticket.error().code, "network");
}

TEST_F(ShellDirectoryTest, without_an_install_id_the_request_goes_out_without_its_header) {
    // A store that cannot be read at the first use: no install id for the rest of the process.
    platform::SetFaultHook([folder = platform::CredentialFolder()](platform::FileOp op, const std::filesystem::path& p) {
        return op == platform::FileOp::Open && p.parent_path() == folder && p.extension() == ".cred" ? EIO : 0;
    });
    // A guest request is used because it would otherwise carry the install id.
    auto ticket = directory::play_ticket(*state_, std::string("h-1"), "", true);
    // Cleared before the first assertion, since a failed ASSERT leaves the test at once and would
    // leave the hook set. The second call then shows that the failed read is remembered.
    platform::SetFaultHook({});
    ASSERT_TRUE(ticket.ok()) << ticket.error().message;
    ASSERT_TRUE(directory::play_ticket(*state_, std::string("h-1"), "", true).ok());
    for (const auto& r : server_->Requests(kTicketsPath)) EXPECT_FALSE(r.HasHeader("Korvat-Install"));
    // Makes sure that the loop above had both requests to look at.
    EXPECT_EQ(server_->Count(kTicketsPath), 2u);
}

TEST_F(ShellDirectoryTest, an_account_request_without_a_sign_in_answers_signed_out_without_a_request) {
    // The answer is an error and not a guest ticket: an account request does not fall back to a
    // guest one.
    auto ticket = directory::play_ticket(*state_, std::string("h-1"), "", false);
    ASSERT_FALSE(ticket.ok());
    EXPECT_EQ(ticket.error().code, "signed_out");
    EXPECT_EQ(server_->Count(kTicketsPath), 0u);
}

}  // namespace
