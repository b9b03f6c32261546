/*
 * Checks the sentences a player sees when the directory fails, along with the retry decision and
 * the helpers for waits and times beneath them. No server is involved: replies are filled in by
 * hand, either from a status and body through Failed or member by member. Where a sentence depends
 * on the present time, the test passes that time in, so the results do not change with the day of
 * the run.
 */
#include <gtest/gtest.h>

#include "directory/reply.h"
#include "directory/settings.h"
#include "directory/time_text.h"

using Directory::Reply;
using nlohmann::json;

namespace {

// Makes a reply that did arrive, with its problem members read from the body. An empty, non-JSON
// or non-object body skips ReadProblem, so the sentence falls back to the status, as with "the
// directory returned 502".
Reply Failed(int status, const std::string& body) {
    Reply r;
    r.received = true;
    r.status = status;
    r.body = body;
    // The last argument turns exceptions off: a body such as "<html>" gives a discarded value,
    // which the next line replaces with null.
    r.json = json::parse(body, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    if (r.json.is_object()) Reply::ReadProblem(r.json, r);
    return r;
}

// A bad timestamp is reported and the value then stays 0. EXPECT is used since ASSERT needs a
// function that returns nothing.
std::int64_t At(const char* timestamp) {
    std::int64_t t = 0;
    EXPECT_TRUE(Directory::ParseUtcTimestamp(timestamp, t)) << timestamp;
    return t;
}

}  // namespace

TEST(DirectoryReply, failure_sentences_follow_the_problem_members) {
    const std::string updates = "Updates: " + Directory::ProductionSettings().status_page_host;
    // The rows show which member wins: detail, then title, then code, then the status. An empty or
    // null member counts as absent, and so does a negative or fractional retry_after. The huge
    // wait is cut to 2592000 s, printed as 720 h. A ban object without members still yields a
    // sentence, with no reason and no end, whereas a null ban adds nothing.
    struct {
        const char* name;
        int status;
        const char* body;
        int header_retry;  // what the retry-after header gave, applied when the body gave none
        std::string expected;
    } cases[] = {
        {"html 502", 502, "<html>bad</html>", 0, "the directory returned 502"},
        {"429 with retry-after 120", 429, "", 120, "the directory returned 429 (wait 2 min)"},
        {"code only", 400, R"({"code":"bad_request"})", 0, "bad_request"},
        {"title when no detail", 400, R"({"title":"Bad","detail":""})", 0, "Bad"},
        {"detail over title", 400, R"({"title":"Bad","detail":"Very bad"})", 0, "Very bad"},
        {"ban with end and reference", 403,
         R"({"detail":"You are banned.","ban":{"reason":"cheating","until":"2025-03-01T12:30:00Z"},"decision_id":"D-7"})",
         0, "You are banned. Reason: cheating, until 2025-03-01 12:30 UTC. (reference D-7)"},
        {"permanent ban without reason", 403, R"({"detail":"Banned.","ban":{}})", 0,
         "Banned. Reason: none given, permanent."},
        {"body retry wins over header", 429, R"({"detail":"Slow down.","retry_after":30})", 120,
         "Slow down. (wait 30 s)"},
        {"negative body retry reads the header", 429, R"({"detail":"Slow down.","retry_after":-5})", 61,
         "Slow down. (wait 1 min 1 s)"},
        {"fraction body retry is absent", 429, R"({"detail":"Slow down.","retry_after":2.5})", 0, "Slow down."},
        {"huge body retry is capped", 429, R"({"detail":"Later.","retry_after":99999999999})", 0,
         "Later. (wait 720 h)"},
        {"help and wrong-typed member", 400, R"({"detail":"No.","support_url":"https://help.test/x","code":7})", 0,
         "No. Help: https://help.test/x"},
        {"null members are absent", 400, R"({"detail":null,"code":"nope","ban":null})", 0, "nope"},
        {"duplicate member: last counts", 400, R"({"detail":"first","detail":"second"})", 0, "second"},
    };
    for (const auto& c : cases) {
        Reply r = Failed(c.status, c.body);
        // The header only fills a gap: with 30 in the body and 120 in the header the sentence says
        // 30 s, while -5 in the body leaves room for the header's 61.
        if (r.retry_after == 0) r.retry_after = c.header_retry;
        EXPECT_EQ(r.ErrorText(), c.expected) << c.name;
    }
    Reply none;
    none.detail = "connection refused";
    EXPECT_EQ(none.ErrorText(), "could not reach the directory: connection refused");
    (void)updates;
}

TEST(DirectoryReply, maintenance_sentence_names_the_expected_end_in_moscow_time) {
    // The host comes from the settings, so a new status page address does not break the expected
    // sentences.
    const std::string updates = "Updates: " + Directory::ProductionSettings().status_page_host;
    // 11:30 UTC is 14:30 in UTC+3.
    Reply same_day = Failed(503, R"({"code":"maintenance","maintenance":{"since":"x","until":"2025-03-01T11:30:00Z"}})");
    // Now is 11:00 in Moscow on the day of the end, so the time alone is given; the next reply
    // ends four days later and needs the date.
    EXPECT_EQ(same_day.MaintenanceText(At("2025-03-01T08:00:00Z")),
              "Maintenance is in progress. We expect to be back by 14:30 Moscow time. " + updates);
    Reply later = Failed(503, R"({"code":"maintenance","maintenance":{"until":"2025-03-05T11:30:00Z"}})");
    EXPECT_EQ(later.MaintenanceText(At("2025-03-01T08:00:00Z")),
              "Maintenance is in progress. We expect to be back by 5 Mar, 14:30 Moscow time. " + updates);
    // 22:00 UTC on 1 March is already 2 March in UTC+3: the same day there.
    Reply past_midnight = Failed(503, R"({"code":"maintenance","maintenance":{"until":"2025-03-02T02:05:00Z"}})");
    EXPECT_EQ(past_midnight.MaintenanceText(At("2025-03-01T22:00:00Z")),
              "Maintenance is in progress. We expect to be back by 05:05 Moscow time. " + updates);
    // Half an hour after the announced end, the sentence must stop promising 14:30.
    EXPECT_EQ(same_day.MaintenanceText(At("2025-03-01T12:00:00Z")),
              "Maintenance is in progress. The work is taking longer than planned. " + updates);
    // Without an end the sentence does not depend on the clock, so this reply can also go through
    // ErrorText, which takes no time.
    Reply no_end = Failed(503, R"({"code":"maintenance"})");
    EXPECT_EQ(no_end.MaintenanceText(0), "Maintenance is in progress. The work is taking longer than planned. " + updates);
    // A detail sent by the directory replaces the built sentence even though an end is given, and
    // the status page is still appended.
    Reply with_time = Failed(503, R"({"code":"maintenance","detail":"Back at 14:30.","maintenance":{"until":"2025-03-01T11:30:00Z"}})");
    EXPECT_EQ(with_time.MaintenanceText(At("2025-03-01T08:00:00Z")), "Back at 14:30. " + updates);
    // The failure sentence of a 503 maintenance reply is the maintenance sentence.
    EXPECT_EQ(no_end.ErrorText(), "Maintenance is in progress. The work is taking longer than planned. " + updates);
}

TEST(DirectoryReply, only_transport_failures_and_listed_server_faults_are_worth_retrying) {
    // The status alone does not decide: a 500 with no code or "internal" is retried, one with the
    // code "oops" is not. Maintenance is a 503 that a quick retry will not cure.
    struct {
        bool received;
        int status;
        const char* code;
        bool retry;
    } cases[] = {
        {false, 0, "", true}, {true, 500, "", true}, {true, 500, "internal", true}, {true, 502, "bad_gateway", true},
        {true, 503, "unavailable", true}, {true, 503, "service_unavailable", true}, {true, 504, "gateway_timeout", true},
        {true, 500, "oops", false}, {true, 503, "maintenance", false}, {true, 429, "", false}, {true, 403, "", false},
        {true, 600, "", false},
    };
    for (const auto& c : cases) {
        // Filled in directly because Failed marks each reply as received, and the first row needs
        // one that never arrived.
        Reply r;
        r.received = c.received;
        r.status = c.status;
        r.code = c.code;
        EXPECT_EQ(r.IsRetryable(), c.retry) << c.status << " " << c.code;
    }
}

TEST(DirectoryReply, retry_after_header_takes_only_short_digit_runs) {
    EXPECT_EQ(Directory::RetryAfterHeader("120"), 120);
    // Seven digits are read and capped at 2592000 s, which is 30 days. Eight digits are not capped
    // but ignored, and 0 means that no wait was given.
    EXPECT_EQ(Directory::RetryAfterHeader("8000000"), 2592000);
    EXPECT_EQ(Directory::RetryAfterHeader("12345678"), 0);
    EXPECT_EQ(Directory::RetryAfterHeader("Wed, 21 Oct 2015 07:28:00 GMT"), 0);
    // A sign or a leading space, which the usual C number parsers accept, makes the value invalid
    // here.
    EXPECT_EQ(Directory::RetryAfterHeader("+5"), 0);
    EXPECT_EQ(Directory::RetryAfterHeader(" 5"), 0);
    EXPECT_EQ(Directory::RetryAfterHeader(""), 0);
}

TEST(DirectoryText, durations_and_timestamps_read_as_the_player_expects) {
    // At most two units are shown, so 3725 s, which is 1 h 2 min 5 s, loses its seconds.
    std::pair<int, const char*> durations[] = {{1, "1 s"}, {45, "45 s"}, {59, "59 s"}, {60, "1 min"}, {61, "1 min 1 s"},
                                               {3599, "59 min 59 s"}, {3600, "1 h"}, {3725, "1 h 2 min"}, {7200, "2 h"}};
    for (auto [s, text] : durations) EXPECT_EQ(Directory::DurationText(s), text) << s;
    EXPECT_EQ(Directory::TimestampText("2025-03-01T12:30:00Z"), "2025-03-01 12:30 UTC");
    // A time with an offset is neither converted nor labelled UTC; text that is no timestamp comes
    // back unchanged.
    EXPECT_EQ(Directory::TimestampText("2025-03-01T12:30:00+01:00"), "2025-03-01 12:30");
    EXPECT_EQ(Directory::TimestampText("soon"), "soon");
    EXPECT_EQ(Directory::TwoDigits(7), "07");
    EXPECT_EQ(Directory::TwoDigits(42), "42");
}

TEST(DirectoryText, utc_timestamps_parse_strictly_and_convert_back) {
    EXPECT_EQ(At("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(At("2025-03-01T12:30:00Z"), 1740832200);
    EXPECT_EQ(At("2025-03-01T12:30:00.123Z"), 1740832200);
    // A second before the epoch is a valid result, so failure has to be told by the returned bool
    // and not by a negative value.
    EXPECT_EQ(At("1969-12-31T23:59:59Z"), -1);
    std::int64_t t = 0;
    for (const char* bad : {"2025-03-01T12:30:00", "2025-13-01T12:30:00Z", "2025-03-00T12:30:00Z",
                            "2025-03-01T24:00:00Z", "2025-03-01 12:30:00Z", "2025-3-01T12:30:00Z", "x"})
        EXPECT_FALSE(Directory::ParseUtcTimestamp(bad, t)) << bad;
    Directory::CivilTime c = Directory::ToCivilTime(1740832200);
    EXPECT_EQ(c.year, 2025);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour, 12);
    EXPECT_EQ(c.minute, 30);
    // Days must be rounded down, not towards zero: -1 belongs to day -1 at 86399 s, or 23:59:59,
    // while plain division would give day 0 in 1970.
    Directory::CivilTime before = Directory::ToCivilTime(-1);
    EXPECT_EQ(before.year, 1969);
    EXPECT_EQ(before.day, 31);
    EXPECT_EQ(before.hour, 23);
    EXPECT_EQ(before.minute, 59);
}
