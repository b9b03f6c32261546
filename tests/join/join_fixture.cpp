/*
 * Gives a join test a launcher environment, a directory server, a game installation and a game
 * server, and records what the launcher logs and reports. Setup points process-wide launcher state
 * at a temporary folder and installs two sinks that append to lists under one mutex; teardown ends
 * the session before it resets that state. A test scripts the server's connections, starts the
 * join, then reads the captured messages or the frames the server received.
 */
#include "join_fixture.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "directory/authorize.h"
#include "directory/join_ticket.h"
#include "directory/settings_testing.h"
#include "game/game_folder.h"
#include "integrity/check_packets.h"
#include "link/server_link.h"
#include "platform/credentials.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/options.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/text.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "support/command_output.h"
#include "support/test_ca_trust.h"

namespace fs = std::filesystem;
using korvat_test::CommandOutput;
using korvat_test::ShellQuote;

namespace join_test {
namespace {

// Guards both lists, because a test can search the log on one thread while a fetch on another
// still writes to it.
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_states;

void CaptureLog(const char* line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
}

void CaptureState(const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_states.emplace_back(text);
}

// Binary mode keeps the file size equal to content.size(). The temporary stream closes at the end
// of its statement, so a tool run next reads the complete file.
void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Cuts a tool's output down to its digest: "ab12  /tmp/f" gives "ab12". Text without a space, tab
// or newline comes back whole.
std::string FirstWord(const std::string& text) { return text.substr(0, text.find_first_of(" \t\n")); }

}  // namespace

std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::vector<std::string> StateMessages() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_states;
}

std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : LogLines())
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

bool Logged(const std::string& text) { return !LinesWith(text).empty(); }

std::string Hex(const std::vector<std::uint8_t>& bytes) { return HexLower(bytes.data(), bytes.size()); }

// Puts the game files and integrity.json into folder, and the manifest and its compressed form
// into scratch. The order matters: integrity.json must be on disk before the second loop, which
// hashes it with the game files.
GameInstall MakeGameInstall(const fs::path& folder, const fs::path& scratch) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"lua/ge/main.lua", "print('main')\n"},
        {"ui/app.js", "console.log(1)\n"},
        {"art/road.dds", std::string(2048, 'r')},
    };
    nlohmann::json data = nlohmann::json::array();
    for (const auto& [path, content] : files) {
        Write(folder / path, content);
        const std::string digest = FirstWord(CommandOutput("xxh64sum " + ShellQuote((folder / path).string())));
        // A row looks like ["/ui/app.js", 15, digest]; the manifest rows below carry no leading
        // slash.
        data.push_back({"/" + path, content.size(), digest});
    }
    Write(folder / "integrity.json", nlohmann::json{{"buildinfo", "0.32.1.0.1"}, {"integritydata", data}}.dump());

    nlohmann::json root = nlohmann::json::array();
    for (const std::string path : {"lua/ge/main.lua", "ui/app.js", "art/road.dds", "integrity.json"}) {
        const std::string sha = FirstWord(CommandOutput("sha256sum " + ShellQuote((folder / path).string())));
        root.push_back({path, fs::file_size(folder / path), sha});
    }
    const nlohmann::json reference = {{"format", 2},         {"game", "BeamNG.drive"}, {"build", 1},
                                      {"root", root},        {"root_complete", true},  {"archives", nlohmann::json::object()},
                                      {"volatile", nlohmann::json::array()}};
    Write(scratch / "reference.json", reference.dump());
    GameInstall install;
    install.folder = folder;
    // The id is the SHA-256 of the compressed bytes, not of the JSON. The same bytes go to
    // reference.zst for hashing, so manifest_bytes and manifest_id agree.
    install.manifest_bytes = CommandOutput("zstd -q -c " + ShellQuote((scratch / "reference.json").string()));
    Write(scratch / "reference.zst", install.manifest_bytes);
    install.manifest_id = FirstWord(CommandOutput("sha256sum " + ShellQuote((scratch / "reference.zst").string())));
    return install;
}

void JoinTest::SetUp() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
        g_states.clear();
    }
    const testkit::TestCa& ca = testsupport::TrustedTestCa();
    const fs::path launcher = temp_.path() / "launcher";
    fs::create_directories(launcher);
    ca.WriteCertificate(launcher / "cacert.pem");
    platform::SetCredentialFolderForTests(temp_.path() / "credentials");
    LauncherDirectory(launcher / "korvat-launcher");
    // Created before the settings are filled in, because the base URL comes from it.
    directory_ = std::make_unique<testkit::DirectoryServer>(ca, minter_);
    Directory::Settings settings = Directory::ProductionSettings();
    settings.base_url = directory_->BaseUrl();
    settings.issuer = minter_.issuer;
    settings.permit_signers = {{minter_.kid, minter_.key.public_b64}};
    Directory::Testing::ReplaceSettings(settings);

    Core::ResetEndState();
    Core::ResetOptions();
    Core::ResetTimings();
    Core::SetCacheFolder(cache());
    Core::SetSinks(CaptureState, CaptureLog);
    fs::create_directories(user_folder());
    Core::CurrentOptions().user_path = (temp_.path() / "user").string();
    game_ = MakeGameInstall(temp_.path() / "BeamNG.drive", temp_.path());
    ASSERT_TRUE(Game::CheckCandidate(Utf8ToWide(game_.folder.string()), "test"));
    Directory::PendingJoinTicket().Set("given-ticket", false);
    Permit::ForgetSession();
    UiState::Set(UiState::Idle, "");
    {
        // The sinks were installed before the installation check, so state messages from setup are
        // dropped here. Log lines are kept and stay visible to Logged and LinesWith.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_states.clear();
    }

    testkit::GameServerOptions options;
    options.certificate = ca.IssueLocalhost();
    server_ = std::make_unique<testkit::GameServer>(options);
}

// Ends the session and waits for it first, so that servers, settings and sinks are not taken away
// under a running join.
void JoinTest::TearDown() {
    Session::Terminate();
    Session::WaitPrevious();
    server_->Stop();
    directory_->Stop();
    Session::ResetState();
    Join::SetReportFolders({});
    Directory::PendingJoinTicket().Set("", false);
    Directory::Testing::RestoreProductionSettings();
    platform::SetCredentialFolderForTests({});
    Core::SetSinks(nullptr, nullptr);
    Core::ResetTimings();
    Core::ResetOptions();
    Core::ResetEndState();
}

// Reads the fingerprint of server_, so SetUp must have created the server.
testkit::HandshakePlan JoinTest::Plan(std::uint8_t level) const {
    testkit::HandshakePlan plan;
    plan.host_permit = minter_.HostPermit("5f0c2a9e-6d3b-4e61-9a7c-0b1d2e3f4a5b", server_->fingerprint());
    plan.check_level = level;
    return plan;
}

// Checks the condition before the clock, so it runs at least once even with a timeout of 0. The
// wait can overrun by one sleep plus the condition's own time.
bool JoinTest::WaitFor(const std::function<bool()>& condition, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Either outcome ends the wait, so a test that needs a held join must check holding itself. A
// timeout records a failure but lets the test go on.
void JoinTest::JoinAndWait(int timeout_ms) {
    Session::Join("127.0.0.1", server_->port(), true);
    const auto& state = Session::CurrentState();
    EXPECT_TRUE(WaitFor([&] { return state.holding.load() || state.terminate.load(); }, timeout_ms));
}

std::vector<std::uint8_t> JoinTest::ReceivedBody(std::uint16_t id) const {
    for (const auto& frame : server_->Received())
        if (frame.id() == id) return frame.body;
    ADD_FAILURE() << "the server received no packet " << id;
    return {};
}

// Zero records no failure, unlike in ReceivedBody, so a test can use it to show that a packet
// never arrived.
std::size_t JoinTest::ReceivedCount(std::uint16_t id) const {
    std::size_t n = 0;
    for (const auto& frame : server_->Received()) n += frame.id() == id;
    return n;
}

}  // namespace join_test
