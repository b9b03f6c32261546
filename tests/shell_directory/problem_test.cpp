// Failure replies read into the error object, byte for byte.
#include <gtest/gtest.h>

#include "directory/problem.h"
#include "directory/request.h"

namespace {

// One failure reply and the JSON text expected from it. The comparison is made on text, so key
// order and spacing count as well as the values.
struct ReplyCase {
    int status;
    const char* body;
    const char* error_object;
};

// The rows fix how status and body combine. A detail wins over a title unless it is blank: three
// spaces as detail give way to the title, trimmed to "No entry". With neither, the message is
// built from the status. Among these rows only a 404 without a usable code is given one,
// not_found; the 500 keeps an empty code. Blank support_url and decision_id values are left out,
// while a filled support_url keeps its outer spaces. A ban without a reason and a maintenance
// without an until show null there.
const ReplyCase kReplies[] = {
    {404, "", R"({"code":"not_found","message":"the directory returned 404 Not Found","status":404})"},
    {500, "<html><body>oops</body></html>",
     R"({"code":"","message":"the directory returned 500 Internal Server Error","status":500})"},
    {599, "", R"({"code":"","message":"the directory returned 599 <unknown status code>","status":599})"},
    {403, R"({"code":"forbidden","detail":"   ","title":"  No entry  "})",
     R"({"code":"forbidden","message":"No entry","status":403})"},
    {403, R"({"detail":" Banned. ","support_url":"","decision_id":"  "})",
     R"({"code":"","message":"Banned.","status":403})"},
    {403,
     R"({"code":"banned","detail":"You are banned.","ban":{"until":"2027-01-01T00:00:00Z"},"support_url":" https://help ","decision_id":"D-1","retry_after":60})",
     R"({"ban":{"reason":null,"until":"2027-01-01T00:00:00Z"},"code":"banned","decision_id":"D-1","message":"You are banned.","retry_after":60,"status":403,"support_url":" https://help "})"},
    {503, R"({"code":"maintenance","title":"Maintenance","maintenance":{"since":"2026-12-19T10:00:00Z"}})",
     R"({"code":"maintenance","maintenance":{"since":"2026-12-19T10:00:00Z","until":null},"message":"Maintenance","status":503})"},
    // A member of the wrong type makes the whole body count as absent.
    {429, R"({"code":"slow_down","detail":"Wait.","retry_after":-5})",
     R"({"code":"","message":"the directory returned 429 Too Many Requests","status":429})"},
    {404, R"({"code":7})", R"({"code":"not_found","message":"the directory returned 404 Not Found","status":404})"},
    {400, R"({"code":"a","code":"b"})", R"({"code":"","message":"the directory returned 400 Bad Request","status":400})"},
    {400, R"({"code":"x","ban":"yes"})", R"({"code":"","message":"the directory returned 400 Bad Request","status":400})"},
    {401, R"({"code":"token_expired","detail":"Expired.","extra":{"a":1}})",
     R"({"code":"token_expired","message":"Expired.","status":401})"},
    {418, R"({"code":null,"detail":null})", R"({"code":"","message":"the directory returned 418 I'm a teapot","status":418})"},
};

TEST(ErrorObject, failure_replies_give_the_error_object_byte_for_byte) {
    for (const auto& row : kReplies) {
        // EXPECT_EQ lets the loop run on after a mismatch, so the trace is what tells which body
        // failed.
        SCOPED_TRACE(row.body);
        directory::Response reply;
        reply.status = row.status;
        reply.body = row.body;
        EXPECT_EQ(directory::problem_json(directory::read_problem(reply)).dump(), row.error_object);
    }
}

// Problems made on this side carry status 0, which no HTTP reply has, so a caller can tell them
// from an answer of the directory.
TEST(ErrorObject, local_failures_and_the_refresh_rules) {
    EXPECT_EQ(directory::problem_json(directory::Problem::from_message("x")).dump(),
              R"({"code":"","message":"x","status":0})");
    auto answer = directory::command_error(directory::signed_out_problem());
    // Has to stop the test on success, because the next line reads error(), which only a failed
    // result holds.
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().dump(), R"({"code":"signed_out","message":"not signed in","status":0})");
    lib::http::Error e{lib::http::ErrorKind::Connect, "refused"};
    EXPECT_EQ(directory::problem_json(directory::network_problem(e)).dump(),
              R"({"code":"network","message":"could not reach the directory: refused","status":0})");

    // Whether to refresh and whether the sign-in has ended are separate answers: token_expired
    // asks for a refresh only, token_invalid ends the sign-in only, session_expired does both. The
    // status must be 401, so token_expired with 403 gives neither, and codes are compared with
    // case, so Token_Expired gives neither.
    struct Rule {
        int status;
        const char* code;
        bool refresh;
        bool ended;
    } rules[] = {
        {401, "token_expired", true, false},  {401, "session_expired", true, true},
        {401, "session_revoked", true, true}, {401, "token_invalid", false, true},
        {403, "token_expired", false, false}, {401, "Token_Expired", false, false},
        {401, "", false, false},
    };
    for (const auto& r : rules) {
        SCOPED_TRACE(r.code);
        directory::Problem p;
        p.status = static_cast<std::uint16_t>(r.status);
        p.code = r.code;
        EXPECT_EQ(p.wants_refresh(), r.refresh);
        // Held to the same column as wants_refresh(), so the two must change together.
        EXPECT_EQ(directory::is_access_token_refused(p), r.refresh);
        EXPECT_EQ(directory::is_sign_in_ended(p), r.ended);
    }
}

}  // namespace
