// The host program's double against the bridge script run by node on loopback (node's own fetch
// and timers; the shell's commands stood in for by bridge-in-node.mjs), against curl as a client
// of its own, and as the program korvat-test-host with a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/temp_folder.h"
#include "testkit/child_process.h"
#include "testkit/host_double.h"

namespace {

using testkit::HostDouble;
using testkit::HostJson;
namespace fs = std::filesystem;

// The build sets KORVAT_NODE. When it is empty, the HostDoubleTest fixture skips its tests.
const std::string kNode = KORVAT_NODE;
const std::string kRunner = std::string(KORVAT_SOURCE_DIR) + "/tests/bridge/bridge-in-node.mjs";
const std::string kSession = "3f2a9c1e-0b7d-4e58-9a61-2c4d8e0f7b13";
// The round brackets matter: they give 64 characters of 'a', while braces would make a string of
// two characters.
const std::string kFingerprint(64, 'a');

// The value is the same on every call, so a second send with the same id is an exact repeat of the
// first command.
HostJson StartCommand(int id) {
    return {{"id", id},
            {"action", "start"},
            {"value", {{"sessionId", kSession}, {"fingerprint", kFingerprint}, {"cacheDir", "/tmp/c"}, {"hostId", "h-1"},
                       {"server", "127.0.0.1:30814"}}}};
}

HostJson Command(int id, const std::string& action) { return {{"id", id}, {"action", action}}; }

// Where in the recorded events the first one like `pattern` stands; -1 when none.
long IndexOf(const std::vector<HostJson>& events, const HostJson& pattern) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (HostDouble::Matches(events[i], pattern)) return static_cast<long>(i);
    return -1;
}

// HostDoubleChecks does not derive from this fixture, because its tests use curl as the client and
// need no node.
class HostDoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip inside SetUp also keeps the test body from running, so nothing tries to start an
        // empty program path.
        if (kNode.empty()) GTEST_SKIP() << "node is not installed";
    }
};

// The test waits for the reply to each of ids 1 to 4 before it sends a new id, so the order of the
// recorded events shows what the bridge did and not a race between commands.
TEST_F(HostDoubleTest, drives_the_bridge_through_a_whole_session) {
    HostDouble host;
    korvat_test::ChildProcess bridge;
    // The double has to exist first, since its link tells the bridge where to poll. The process is
    // declared after it and is therefore destroyed before it.
    ASSERT_TRUE(bridge.Start(kNode, {kRunner, host.Link()}));
    ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, 20000));

    host.Send(StartCommand(1));
    const auto started = host.WaitForEvent({{"kind", "reply"}, {"id", 1}}, 20000);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["result"], "in-process");
    ASSERT_TRUE(host.WaitForEvent({{"kind", "status"}, {"state", "game-running"}}, 20000));

    // The second argument is the number of polls that hand the command out. The count of replies
    // to id 1 at the end must still be 1.
    host.Send(StartCommand(1), 3);  // the host repeats a command: it runs once
    host.Send(Command(2, "running"));
    const auto running = host.WaitForEvent({{"kind", "reply"}, {"id", 2}}, 20000);
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["result"], true);

    host.Send(Command(3, "stop"));
    ASSERT_TRUE(host.WaitForEvent({{"kind", "reply"}, {"id", 3}}, 20000));
    // The same question as id 2, now expected to give false: once stop is answered, the session is
    // really over.
    host.Send(Command(4, "running"));
    const auto after = host.WaitForEvent({{"kind", "reply"}, {"id", 4}}, 20000);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["result"], false);

    host.Send(Command(5, "quit"));
    EXPECT_EQ(bridge.Wait(20000), 0) << bridge.Stderr();

    // Copied after the process has ended, so no further event can arrive while the checks below
    // run.
    const auto events = host.Events();
    int replies_to_1 = 0;
    for (const auto& e : events) replies_to_1 += HostDouble::Matches(e, {{"kind", "reply"}, {"id", 1}});
    EXPECT_EQ(replies_to_1, 1);
    const long exit = IndexOf(events, {{"kind", "exit"}, {"sessionId", kSession}, {"code", 130}});
    // This must be ruled out first: -1 is less than any index, so a missing exit event would pass
    // the order check that follows.
    ASSERT_NE(exit, -1);
    EXPECT_LT(exit, IndexOf(events, {{"kind", "reply"}, {"id", 3}})) << "the exit goes before the stop's reply";
    EXPECT_EQ(IndexOf(events, {{"kind", "reply"}, {"id", 5}}), -1) << "no reply to quit";
    // Comparing the dumped text checks the order of the members and that there are no others,
    // which a pattern match would not.
    EXPECT_EQ(events.front().dump(), R"({"sequence":1,"kind":"ready","schema":1})");
    EXPECT_EQ(host.Violations(), std::vector<std::string>{});
}

TEST_F(HostDoubleTest, a_host_that_goes_away_ends_the_bridge) {
    // Both ways of losing the host get a double and a process of their own, so the second round
    // starts from a working connection again.
    for (const auto mode : {HostDouble::Mode::Refuse, HostDouble::Mode::Fail}) {
        HostDouble host;
        korvat_test::ChildProcess bridge;
        ASSERT_TRUE(bridge.Start(kNode, {kRunner, "--loss-ms", "600", host.Link()}));
        // The bridge must have reached the host once before the mode changes. Otherwise this would
        // test a host that was never there.
        ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, 20000));
        host.SetMode(mode);
        // Losing the host is an orderly end for the bridge, so the exit code is 0 as it is after
        // quit.
        EXPECT_EQ(bridge.Wait(30000), 0) << bridge.Stderr();
        EXPECT_EQ(host.Violations(), std::vector<std::string>{});
    }
}

TEST_F(HostDoubleTest, a_bad_link_ends_the_bridge_without_a_request) {
    HostDouble host;
    std::string upper = host.nonce();
    // Only the letters a to f change: 'c' becomes 'C' and '7' stays. The cast is needed because
    // the arithmetic yields an int.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    const std::string port = std::to_string(host.port());
    // An upper-case nonce, a port with an encoded space before it, a port with ".0" after it, no
    // link, and two links. A loose number conversion in JavaScript would read both odd ports as
    // the right one, so these rows demand a strict check of the text.
    const std::vector<std::vector<std::string>> rows = {
        {"korvat://dravine-bridge/" + upper + "?port=" + port},
        {"korvat://dravine-bridge/" + host.nonce() + "?port=%20" + port},
        {"korvat://dravine-bridge/" + host.nonce() + "?port=" + port + ".0"},
        {},
        {host.Link(), host.Link()},
    };
    for (const auto& links : rows) {
        std::vector<std::string> arguments = {kRunner};
        arguments.insert(arguments.end(), links.begin(), links.end());
        korvat_test::ChildProcess bridge;
        ASSERT_TRUE(bridge.Start(kNode, arguments));
        EXPECT_EQ(bridge.Wait(20000), 0) << bridge.Stderr();
    }
    // One double serves the five rows, so its counters cover all of them. Each process has ended
    // by now, and a preflight alone would already count as a request.
    EXPECT_EQ(host.Polls() + host.Preflights(), 0u);
}

// The double's own checks, with curl as the client.
class HostDoubleChecks : public ::testing::Test {
protected:
    std::string Post(const HostDouble& host, const std::string& body, const std::string& nonce, int* status = nullptr) {
        // Nonce and body pass through a shell, so both are quoted; the JSON is full of double
        // quotes. The doubled backslash leaves \n for curl to turn into a line break between the
        // body and the status.
        const std::string out = korvat_test::CommandOutput(
            "curl -s -o - -w '\\n%{http_code}' -X POST -H 'Content-Type: application/json' -H " +
            korvat_test::ShellQuote("X-Dravine-Bridge: " + nonce) + " --data-binary " + korvat_test::ShellQuote(body) +
            " http://127.0.0.1:" + std::to_string(host.port()) + "/v1/korvat-bridge");
        // The last line break is the one curl added, so a body with line breaks of its own stays
        // whole. Output ending in a line break and 403 gives status 403.
        const auto cut = out.rfind('\n');
        if (status) *status = std::stoi(out.substr(cut + 1));
        return out.substr(0, cut);
    }
};

// curl sends no preflight by itself, so the test writes out the OPTIONS request a browser would
// make. The response headers go to standard output and the body is thrown away.
TEST_F(HostDoubleChecks, answers_the_preflight_for_the_page_origin) {
    HostDouble host;
    const std::string head = korvat_test::CommandOutput(
        "curl -s -D - -o /dev/null -X OPTIONS -H 'Origin: korvat://localhost' -H 'Access-Control-Request-Method: POST' "
        "-H 'Access-Control-Request-Headers: content-type,x-dravine-bridge' http://127.0.0.1:" +
        std::to_string(host.port()) + "/v1/korvat-bridge");
    EXPECT_NE(head.find("HTTP/1.1 204"), std::string::npos) << head;
    EXPECT_NE(head.find("Access-Control-Allow-Origin: korvat://localhost"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Dravine-Bridge"), std::string::npos) << head;
    EXPECT_EQ(host.Preflights(), 1u);
    EXPECT_TRUE(host.Violations().empty());
}

// Each row posts its bodies in order to a new double and looks at what the double recorded. The
// replies are not checked here.
TEST_F(HostDoubleChecks, records_good_polls_and_names_each_broken_rule) {
    const std::string ready = R"({"sequence":1,"kind":"ready","schema":1})";
    const std::string reply = R"({"sequence":2,"kind":"reply","id":1,"ok":true,"result":null})";
    struct Row {
        const char* name;
        std::vector<std::string> bodies;
        const char* violation;  // "" when every poll keeps the rules
    };
    const std::vector<Row> rows = {
        {"good polls", {R"({"schema":1,"events":[)" + ready + "]}", R"({"schema":1,"events":[)" + reply + "]}",
                        R"({"schema":1,"events":[]})"}, ""},
        {"an event sent again unchanged", {R"({"schema":1,"events":[)" + ready + "]}", R"({"schema":1,"events":[)" + ready + "]}"}, ""},
        {"a gap", {R"({"schema":1,"events":[)" + ready + "]}", R"({"schema":1,"events":[{"sequence":3,"kind":"ready","schema":1}]})"},
         "comes first"},
        {"a changed event", {R"({"schema":1,"events":[)" + ready + "]}", R"({"schema":1,"events":[{"sequence":1,"kind":"ready","schema":2}]})"},
         "changed"},
        {"events out of order", {R"({"schema":1,"events":[)" + ready + "," + ready + "]}"}, "was due"},
        {"no ready first", {R"({"schema":1,"events":[{"sequence":1,"kind":"status","sessionId":"s","state":"x","detail":""}]})"},
         "not \"ready\""},
        {"a state over 80 units",
         {R"({"schema":1,"events":[)" + ready + R"(,{"sequence":2,"kind":"status","sessionId":"s","state":")" +
          std::string(81, 's') + R"(","detail":""}]})"},
         "another form"},
        {"members out of order", {R"({"schema":1,"events":[)" + ready + R"(,{"sequence":2,"kind":"reply","ok":true,"id":1,"result":1}]})"},
         "another form"},
        {"another schema", {R"({"schema":2,"events":[]})"}, "another schema"},
        {"a lone surrogate", {R"({"schema":1,"events":[)" + ready + R"(,{"sequence":2,"kind":"reply","id":1,"ok":false,"error":"\ud83d"}]})"},
         "not JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The double remembers sequences and violations, so sharing one between rows would carry a
        // fault into the next row.
        HostDouble host;
        for (const auto& body : row.bodies) Post(host, body, host.nonce());
        const auto violations = host.Violations();
        if (std::string(row.violation).empty()) {
            EXPECT_EQ(violations, std::vector<std::string>{});
        } else {
            // Exactly one: a broken rule must not bring further messages after it. The assertion
            // also guards the access to the first element.
            ASSERT_EQ(violations.size(), 1u);
            EXPECT_NE(violations[0].find(row.violation), std::string::npos) << violations[0];
        }
    }
}

TEST_F(HostDoubleChecks, acknowledges_what_arrived_and_hands_out_each_command_as_often_as_asked) {
    HostDouble host;
    // Two deliveries are asked for, so the first two polls below carry the command and the third
    // gets null.
    host.Send(Command(7, "running"), 2);
    const std::string ready = R"({"schema":1,"events":[{"sequence":1,"kind":"ready","schema":1}]})";
    EXPECT_EQ(Post(host, ready, host.nonce()), R"({"ack":1,"command":{"id":7,"action":"running"}})");
    // A poll without events still gets ack 1, the last sequence that arrived, and not 0.
    EXPECT_EQ(Post(host, R"({"schema":1,"events":[]})", host.nonce()), R"({"ack":1,"command":{"id":7,"action":"running"}})");
    EXPECT_EQ(Post(host, R"({"schema":1,"events":[]})", host.nonce()), R"({"ack":1,"command":null})");
    int status = 0;
    Post(host, R"({"schema":1,"events":[]})", "not-the-nonce", &status);
    EXPECT_EQ(status, 403);
    ASSERT_EQ(host.Violations().size(), 1u);
    EXPECT_NE(host.Violations()[0].find("nonce"), std::string::npos);
}

TEST_F(HostDoubleTest, the_program_runs_a_script_and_prints_each_event) {
    korvat_test::TempFolder folder;
    // Each stream below is a temporary that closes at the end of its statement, so the script is
    // complete on disk before the program reads it.
    const fs::path script = folder.path() / "script.jsonl";
    std::ofstream(script) << "# start, stop, quit\n"
                          << R"({"wait": {"kind": "ready"}})" << "\n"
                          << R"({"send": {"id": 1, "action": "start", "value": {"sessionId": "${SESSION}", "fingerprint": "${FP}", "server": "h:1"}}})" << "\n"
                          << R"({"wait": {"kind": "status", "state": "held"}})" << "\n"
                          << R"({"send": {"id": 2, "action": "stop"}})" << "\n"
                          << R"({"wait": {"kind": "exit", "code": 130}})" << "\n"
                          << R"({"wait": {"kind": "reply", "id": 2}})" << "\n"
                          << R"({"send": {"id": 3, "action": "quit"}})" << "\n"
                          << R"({"exit": 0})" << "\n";
    const std::string program = korvat_test::BuiltProgram("testkit/korvat-test-host").string();
    korvat_test::ChildProcess run;
    // What follows "--" is the bridge's command line. It holds no link, because the double lives
    // inside the program and the test cannot know its port or nonce. The --set pairs fill in
    // ${SESSION} and ${FP} in the script.
    ASSERT_TRUE(run.Start(program, {"--script", script.string(), "--set", "SESSION=" + kSession, "--set", "FP=" + kFingerprint,
                                    "--", "node", kRunner}));
    EXPECT_EQ(run.Wait(60000), 0) << run.Stdout() << run.Stderr();
    EXPECT_NE(run.Stdout().find(R"(event {"sequence":1,"kind":"ready","schema":1})"), std::string::npos) << run.Stdout();
    EXPECT_NE(run.Stdout().find("passed"), std::string::npos);

    // A wait that is never met fails the run.
    std::ofstream(script) << R"({"wait": {"kind": "exit"}, "timeout_ms": 300})" << "\n" << R"({"send": {"id": 1, "action": "quit"}})" << "\n";
    // The rewritten script starts no session, so no exit event can come and the wait runs out
    // after its 300 ms.
    korvat_test::ChildProcess failing;
    ASSERT_TRUE(failing.Start(program, {"--script", script.string(), "--end-ms", "100", "--", "node", kRunner}));
    EXPECT_EQ(failing.Wait(60000), 1) << failing.Stdout() << failing.Stderr();
    EXPECT_NE(failing.Stderr().find("no event like"), std::string::npos) << failing.Stderr();
}

}  // namespace
