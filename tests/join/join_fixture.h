// What the join tests share: a launcher folder, cache and credential store of the test's own,
// the directory double that issues the player permits, a small game installation with its
// integrity list and a reference manifest (digests from xxh64sum and sha256sum, the frame from
// the zstd tool), the game server double, and the captured state messages and log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/run_part.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "testkit/directory_server.h"
#include "testkit/game_handshake.h"
#include "testkit/game_server.h"
#include "testkit/jws.h"

namespace join_test {

std::vector<std::string> LogLines();
std::vector<std::string> StateMessages();
std::vector<std::string> LinesWith(const std::string& text);
bool Logged(const std::string& text);

// The game folder's files and the stored bytes of its reference manifest.
struct GameInstall {
    std::filesystem::path folder;
    std::string manifest_bytes;
    std::string manifest_id;
};
GameInstall MakeGameInstall(const std::filesystem::path& folder, const std::filesystem::path& scratch);

class JoinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A plan whose host permit is bound to this server's certificate.
    testkit::HandshakePlan Plan(std::uint8_t level = 1) const;
    // Starts the launcher's join to the game server and waits until it holds or ends.
    void JoinAndWait(int timeout_ms = 20000);
    bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 20000) const;
    // The body of the first frame the server received with this id.
    std::vector<std::uint8_t> ReceivedBody(std::uint16_t id) const;
    std::size_t ReceivedCount(std::uint16_t id) const;
    std::filesystem::path cache() const { return temp_.path() / "cache"; }
    std::filesystem::path user_folder() const { return temp_.path() / "user" / "current"; }

    // What the links and the game bridge call up to, as a run hands it over: first in, last out.
    Session::LowerCalls session_calls_;
    Core::OwnedPart<Core::SessionCallsSlot> session_calls_slot_{session_calls_};
    korvat_test::TempFolder temp_;
    testkit::PermitMinter minter_;
    std::unique_ptr<testkit::DirectoryServer> directory_;
    std::unique_ptr<testkit::GameServer> server_;
    GameInstall game_;
};

std::string Hex(const std::vector<std::uint8_t>& bytes);

// A join thread's work of the test's own, in place of the server link with the join driver
// alone; notices are logged as without a game.
class SessionBody : public Session::LinkRunner {
public:
    using Body = std::function<void(const std::string& address, std::uint16_t port)>;
    explicit SessionBody(Body body) : body_(std::move(body)) {}
    void RunSession(const std::string& address, std::uint16_t port) override { body_(address, port); }

private:
    Body body_;
};

}  // namespace join_test
