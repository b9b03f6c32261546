/*
 * Runs the link on a thread of its own and records what it does, so that a test can wait for it
 * and inspect it. SetUp puts the process-wide options, timings, session and link state back to a
 * known start, InstallHooks fills the peer, and StartLink hands that peer to the thread. Log lines
 * gather behind one mutex and delivered packets behind another, because the test reads them while
 * the link may still be running. TearDown stops and joins the thread before it takes away anything
 * the thread uses.
 */
#include "link_fixture.h"

#include "base/end.h"
#include "base/launcher.h"
#include "base/options.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace link_test {
namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void CaptureLog(const char* line) {
    std::lock_guard<std::mutex> guard(g_lines_mutex);
    g_lines.emplace_back(line);
}

}  // namespace

// Returns a copy made under the lock, so callers can search it while other threads go on logging.
std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> guard(g_lines_mutex);
    return g_lines;
}

std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : LogLines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

bool Logged(const std::string& text) { return !LinesWith(text).empty(); }

int LineIndex(const std::string& text, int from) {
    const auto lines = LogLines();
    // A negative `from` counts as 0, and one past the end finds nothing.
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

std::string StateDetail(std::uint8_t& code) {
    std::string detail;
    code = UiState::Get(detail);
    return detail;
}

void LinkTest::SetUp() {
    {
        std::lock_guard<std::mutex> guard(g_lines_mutex);
        g_lines.clear();
    }
    LauncherDirectory(folder_.path() / "launcher.exe");
    Core::ResetOptions();
    Core::ResetTimings();
    Core::SetCacheFolder(folder_.path() / "cache");
    // Tests that run several cases set up again in the same folder, each against a server of a
    // new certificate on a port the system picks; a port handed out again would meet the pin of
    // an earlier case's certificate.
    std::filesystem::remove(KnownServers());
    Core::SetSinks(nullptr, &CaptureLog);
    auto& state = Session::CurrentState();
    // TearDown leaves terminate set and EndSessionByLauncher sets ending_logged too, so a second
    // set-up in one test has to clear both.
    state.terminate = false;
    state.ending_logged = false;
    state.end_kind = Session::EndKind::Ended;
    ServerLink::ResetState();
    peer_ = korvat_test::ServerLinkPeer{};
    UiState::Set(UiState::Idle, "");
    Session::MarkJoinStarted();
}

void LinkTest::TearDown() {
    // The join below has no time limit, so the link must be told to end first. State and log sink
    // go after the join, while no link thread can be using them.
    Session::CurrentState().terminate = true;
    ServerLink::Terminate();
    if (link_.joinable()) link_.join();
    ServerLink::ResetState();
    Core::SetSinks(nullptr, nullptr);
}

void LinkTest::StartLink(std::uint16_t port, const std::string& address) {
    auto& join = Session::CurrentJoin();
    join.host = address;
    join.port = port;
    join.address_text = address + ":" + std::to_string(port);
    // A std::thread has no timed join, so the promise signals the end of Run and JoinLink waits on
    // its future. An earlier link must be joined before this is called, since assigning over a
    // joinable thread terminates the process.
    auto done = std::make_shared<std::promise<void>>();
    link_done_ = done->get_future();
    link_ = std::thread([this, address, port, done] {
        ServerLink::Run(address, port, peer_);
        done->set_value();
    });
}

bool LinkTest::JoinLink(int ms) {
    if (!link_.joinable()) return true;
    // On a timeout the thread stays joinable and is left for TearDown.
    if (link_done_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return false;
    link_.join();
    return true;
}

// Call this before StartLink: peer_ itself has no lock, only the records in delivered_ do.
void LinkTest::InstallHooks(std::function<void()> run_join) {
    korvat_test::ServerLinkPeer& hooks = peer_;
    hooks.run_join = std::move(run_join);
    hooks.dispatch = [this](Packet&& p) {
        std::lock_guard<std::mutex> guard(delivered_.mutex);
        delivered_.packets.push_back(std::move(p));
    };
    hooks.send_notice = [this](const std::string& text) {
        std::lock_guard<std::mutex> guard(delivered_.mutex);
        delivered_.notices.push_back(text);
    };
    hooks.send_to_game = [this](Wire::PacketId id, std::span<const std::uint8_t> body) {
        std::lock_guard<std::mutex> guard(delivered_.mutex);
        // The span does not own its bytes, so they are copied for the test to read later.
        delivered_.to_game.emplace_back(id, std::vector<std::uint8_t>(body.begin(), body.end()));
    };
}

std::filesystem::path LinkTest::KnownServers() const { return folder_.path() / "cache" / "known_servers.json"; }

void EndSessionByLauncher() {
    Session::CurrentState().ending_logged = true;
    Session::CurrentState().terminate = true;
}

std::vector<std::uint8_t> WelcomeBody(std::uint32_t client_id, bool with_token) {
    std::vector<std::uint8_t> body = testkit::game_wire::U32(client_id);
    if (with_token) {
        // Four bytes of client id and a 32-byte token make 36. The 7 lands inside the token, which
        // keeps it from being all zeros.
        body.resize(36, 0);
        body[10] = 7;
    }
    return body;
}

}  // namespace link_test
