// Whole runs of the core (korvat-testkit-launcher in a child process with a time limit) against
// the game server double and the directory double: how the start-up join's end becomes the
// run's exit code, and stops at each step of the join.
#include <functional>

#include "join_fixture.h"
#include "testkit/child_process.h"
#include "support/test_ca_trust.h"
#include "testkit/directory_server.h"

using namespace join_test;
namespace hs = testkit::hs;
namespace steps = testkit::steps;

namespace {

// One run of the core: korvat-testkit-launcher with its seams, then "--" and the core's options.
class CoreRun {
public:
    // The seams must come before the "--" and the core's own options after it, so the two lists
    // stay apart here and in Start(). A constructor has no return value, so whether the child
    // started is kept in started_ for Start() to check.
    CoreRun(const std::vector<std::string>& seams, const std::vector<std::string>& arguments) {
        std::vector<std::string> all = seams;
        all.push_back("--");
        all.insert(all.end(), arguments.begin(), arguments.end());
        started_ = child_.Start(korvat_test::BuiltProgram("testkit/korvat-testkit-launcher"), all);
    }
    bool started() const { return started_; }
    // Waits on the child's stderr, where the core's log goes; the state messages come on stdout
    // and are read with States(). A log line seen here therefore says nothing about whether the
    // matching state has been read yet, and tests poll for that separately.
    bool WaitForLog(const std::string& text, int timeout_ms = 20000) { return child_.WaitForStderr(text, timeout_ms); }
    // Only asks the run to stop. The caller still has to call Wait() to learn the exit code, which
    // these tests expect to be 130.
    void Stop() { child_.Signal(platform::ProcessSignal::Interrupt); }
    int Wait(int timeout_ms = 30000) { return child_.Wait(timeout_ms); }
    std::string Log() const { return child_.Stderr(); }
    std::string States() const { return child_.Stdout(); }

private:
    korvat_test::ChildProcess child_;
    bool started_ = false;
};

class RunTest : public ::testing::Test {
protected:
    // The order matters: the data folder must exist before the CA certificate is written into it,
    // and both server doubles take what the same CA issues, so the child can verify them through
    // the cacert.pem in its --data-dir. Nothing is started as a child here; each test scripts the
    // game server first and then calls Start().
    void SetUp() override {
        const testkit::TestCa& ca = testsupport::TrustedTestCa();
        std::filesystem::create_directories(data_dir());
        ca.WriteCertificate(data_dir() / "cacert.pem");
        std::filesystem::create_directories(temp_.path() / "user" / "current");
        game_ = MakeGameInstall(temp_.path() / "BeamNG.drive", temp_.path());
        directory_ = std::make_unique<testkit::DirectoryServer>(ca, minter_);
        testkit::GameServerOptions options;
        options.certificate = ca.IssueLocalhost();
        server_ = std::make_unique<testkit::GameServer>(options);
    }
    void TearDown() override {
        server_->Stop();
        directory_->Stop();
    }
    std::filesystem::path data_dir() const { return temp_.path() / "data"; }

    // The permit is minted for the fingerprint of the running server double, so this can be called
    // only once SetUp() has created server_. The default level 0 turns the file check off; a
    // strict plan (level 4) also needs its manifest_id set by the caller.
    testkit::HandshakePlan Plan(std::uint8_t level = 0) const {
        testkit::HandshakePlan plan;
        plan.host_permit = minter_.HostPermit("5f0c2a9e-6d3b-4e61-9a7c-0b1d2e3f4a5b", server_->fingerprint());
        plan.check_level = level;
        return plan;
    }

    // Points the child at the doubles: the directory's address, the permit issuer and the signer's
    // public key, written as key id, "=", key. Each timing is a name=value text such as
    // "handshake_silence_ms=300" and gets its own --timing before it. A failed start is recorded
    // with EXPECT, because ASSERT cannot be used in a function that returns a value, and the run
    // is returned all the same.
    std::unique_ptr<CoreRun> Start(const std::string& server_text, std::vector<std::string> timings = {}) {
        std::vector<std::string> seams = {"--directory-url", directory_->BaseUrl(), "--permit-issuer", minter_.issuer,
                                          "--permit-signer", minter_.kid + "=" + minter_.key.public_b64,
                                          "--credential-folder", (temp_.path() / "credentials").string()};
        for (const auto& t : timings) {
            seams.push_back("--timing");
            seams.push_back(t);
        }
        // Asked for anew on each call, so the runs that one test starts in a loop do not depend on
        // one fixed port being free. A result of 0 or less counts as a failure.
        const int port = korvat_test::FreePortPair();
        EXPECT_GT(port, 0);
        auto run = std::make_unique<CoreRun>(
            seams,
            std::vector<std::string>{"--data-dir", data_dir().string(), "--cache-dir", (temp_.path() / "cache").string(),
                                     "--port", std::to_string(port), "--server", server_text, "--ticket", "given-ticket",
                                     "--no-launch", "--game-dir", game_.folder.string(), "--user-path",
                                     (temp_.path() / "user").string()});
        EXPECT_TRUE(run->started());
        return run;
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // Members are destroyed in reverse order, so the temporary folder and the minter outlive both
    // servers.
    korvat_test::TempFolder temp_;
    testkit::PermitMinter minter_;
    std::unique_ptr<testkit::DirectoryServer> directory_;
    std::unique_ptr<testkit::GameServer> server_;
    GameInstall game_;
};

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0, and the last sleep is followed by one more test before giving up. The steady clock
// keeps a change of the system time from shortening or stretching the wait.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST_F(RunTest, a_refusal_ends_the_run_with_1_and_the_servers_reason_in_the_state) {
    // The refusal comes right after Identity, before any authorization, so neither a permit nor a
    // plan is needed.
    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Refuse("This server is full")});
    auto run = Start(Server());
    EXPECT_EQ(run->Wait(), 1) << run->Log();
    EXPECT_NE(run->States().find("{\"state\":\"disconnected\",\"detail\":\"This server is full\"}"), std::string::npos)
        << run->States();
    EXPECT_NE(run->Log().find("the server refused the session: This server is full"), std::string::npos);
}

TEST_F(RunTest, a_malformed_mod_list_ends_the_run_as_a_refusal_with_1) {
    auto script = steps::UpToAuthorization(Plan());
    script.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(3)));
    // The body is the level alone, 0 here. The launcher answers a level-off check with a report
    // too, so the script has to read that report before the mod list request can arrive.
    script.push_back(steps::Send(hs::CheckRequest, {0}));
    script.push_back(steps::Expect(hs::IntegrityReport));
    script.push_back(steps::Expect(hs::ModListRequest));
    // The empty body is what makes the list malformed. The server sends no refusal itself: the
    // launcher treats the bad list as one, which gives exit code 1 and not the 2 of a lost
    // connection.
    script.push_back(steps::Send(hs::ModList, {}));
    server_->AddConnection(script);
    auto run = Start(Server());
    EXPECT_EQ(run->Wait(), 1) << run->Log();
    EXPECT_NE(run->Log().find("the server refused the session: Malformed mod list from the server"), std::string::npos)
        << run->Log();
}

TEST_F(RunTest, a_connection_cut_during_the_handshake_ends_the_run_with_2) {
    // The reset falls at the same point as the refusal in the first test, but without a reason
    // from the server, so the run counts as lost and ends with 2.
    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Reset()});
    auto run = Start(Server());
    EXPECT_EQ(run->Wait(), 2) << run->Log();
    EXPECT_NE(run->States().find("\"state\":\"disconnected\""), std::string::npos) << run->States();
}

TEST_F(RunTest, a_host_name_that_does_not_resolve_ends_the_run_with_2) {
    // The .invalid domain is reserved and never resolves, so the run fails before any connection
    // and server_ needs no script. The state is connect_failed here, not disconnected, yet the
    // exit code is the same 2.
    auto run = Start("no-such-host.invalid:30814");
    EXPECT_EQ(run->Wait(), 2) << run->Log();
    EXPECT_NE(run->States().find("{\"state\":\"connect_failed\",\"detail\":\"DNS Lookup Failed\"}"), std::string::npos)
        << run->States();
}

TEST_F(RunTest, a_server_that_stays_silent_after_tls_ends_the_run_as_lost_with_2) {
    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()});
    // The silence limit is cut to 300 ms so that the run gives up by itself well within the 30
    // seconds Wait() allows.
    auto run = Start(Server(), {"handshake_silence_ms=300"});
    EXPECT_EQ(run->Wait(), 2) << run->Log();
    EXPECT_NE(run->Log().find("session over: The server stopped answering during the handshake"), std::string::npos)
        << run->Log();
}

TEST_F(RunTest, a_stop_during_any_step_of_the_join_ends_the_run_with_130) {
    testkit::GameServerOptions never;
    never.certificate = testsupport::TrustedTestCa().IssueLocalhost();
    never.mode = testkit::GameServerOptions::Mode::NeverAccept;
    testkit::GameServer unreachable(never);

    auto strict = Plan(4);
    strict.manifest_id = game_.manifest_id;
    // The check request must name the manifest id the plan was given. The double answers the
    // manifest request with one chunk and then says nothing, which leaves the launcher waiting
    // inside the transfer.
    auto stalled_manifest = steps::UpToAuthorization(strict);
    stalled_manifest.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(3)));
    stalled_manifest.push_back(steps::Send(hs::CheckRequest, testkit::game_wire::CheckRequestBody(4, game_.manifest_id)));
    stalled_manifest.push_back(steps::Expect(hs::ManifestRequest));
    stalled_manifest.push_back(steps::Send(hs::ManifestChunk, testkit::game_wire::ChunkBody(0, 3, "abc")));
    stalled_manifest.push_back(steps::Silent());

    auto no_mod_list = steps::UpToAuthorization(Plan());
    no_mod_list.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(3)));
    no_mod_list.push_back(steps::Send(hs::CheckRequest, {0}));
    no_mod_list.push_back(steps::Expect(hs::IntegrityReport));
    no_mod_list.push_back(steps::Expect(hs::ModListRequest));
    no_mod_list.push_back(steps::Silent());

    struct Row {
        std::string name;
        std::string server;
        std::vector<testkit::GameStep> script;
        std::string log_marker;  // the run has reached the step
        // Set for the authorization row only: the directory then leaves the permit request
        // unanswered, which holds the run at that step.
        bool directory_silent = false;
    };
    const std::vector<Row> rows = {
        {"the connect", "127.0.0.1:" + std::to_string(unreachable.port()), {}, "TCP: connecting to"},
        {"the wait for the challenge", Server(), {steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()},
         "handshake: waiting for the server's Welcome"},
        {"the authorization", Server(), steps::UpToAuthorization(Plan()), "handshake: waiting for the server's Welcome", true},
        {"the manifest transfer", Server(), stalled_manifest, "asking the server for its integrity manifest"},
        {"the wait for the mod list", Server(), no_mod_list, "asking for the mod list"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set for every row, not just the silent one, so that the silence of the authorization row
        // does not carry over to the rows after it.
        directory_->Silence(testkit::kPermitsPath, row.directory_silent);
        if (!row.script.empty()) server_->AddConnection(row.script);
        auto run = Start(row.server);
        ASSERT_TRUE(run->WaitForLog(row.log_marker)) << run->Log();
        // The challenge and authorization rows share one log marker, so the marker alone does not
        // show that the permit was asked for. The stop waits until the directory has counted a
        // request.
        if (row.directory_silent) {
            ASSERT_TRUE(WaitUntil([&] { return directory_->Count(testkit::kPermitsPath) > 0; })) << run->Log();
        }
        run->Stop();
        // 130 is the usual code for a program ended by an interrupt: 128 plus signal number 2.
        EXPECT_EQ(run->Wait(30000), 130) << run->Log();
    }
    directory_->Silence(testkit::kPermitsPath, false);
}

TEST_F(RunTest, a_join_that_holds_lets_the_run_go_on_until_a_stop) {
    server_->AddConnection(steps::Handshake(Plan(1)));
    auto run = Start(Server());
    ASSERT_TRUE(run->WaitForLog("holding the server until the game attaches")) << run->Log();
    // The state arrives on another stream than the log line above, so it is polled for and not
    // expected to be there already.
    ASSERT_TRUE(WaitUntil([&] { return run->States().find("Waiting for the game to finish loading") != std::string::npos; }))
        << run->States();
    run->Stop();
    EXPECT_EQ(run->Wait(30000), 130) << run->Log();
}
