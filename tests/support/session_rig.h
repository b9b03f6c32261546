// Everything one whole session of the core needs on this machine, made in a folder of its own:
// the test CA (trusted through the launcher folder's "cacert.pem"), the directory double that
// issues player permits, the game server double with a certificate of the CA and its datagram
// side on the same port number, a game folder
// whose game images are copies of korvat-test-game (acting as the scenario written here says),
// a user folder, and the command line of korvat-testkit-launcher that joins it all up. The
// end-to-end tests and `./dev demo` share it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/directory_server.h"
#include "testkit/game_client.h"
#include "testkit/game_handshake.h"
#include "testkit/game_server.h"
#include "testkit/game_udp.h"
#include "testkit/jws.h"
#include "testkit/test_ca.h"

namespace korvat_test {

class SessionRig {
public:
    // `root` must exist and be empty or the rig's own from an earlier run.
    explicit SessionRig(const std::filesystem::path& root);
    ~SessionRig();
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    testkit::GameServer& server() { return *server_; }
    testkit::DirectoryServer& directory() { return *directory_; }
    // The server's datagram side: it acknowledges hellos and answers pings; echoing is off.
    testkit::GameUdpServer& udp() { return *udp_; }
    // A handshake whose host permit is bound to the server's certificate, checked at the size
    // level against the game folder's list, with no mods; the Welcome carries the datagram
    // side's flags and the handshake ends with its endpoint token.
    testkit::HandshakePlan Plan() const;
    // The server's side of game traffic after the handshake: `rounds` times, one frame of the
    // game read and one "server tick N" (4/1) sent back, the server's name (1/7) after the first;
    // then it waits for the launcher's close.
    static std::vector<testkit::GameStep> TrafficSteps(int rounds);
    // The game's side (what its client mod does): connects the command channel (port P) or the
    // relay (P+1) and sends the run's token from the user folder.
    bool ConnectCommand(testkit::LoopbackClient& client, int timeout_ms = 10000) const;
    bool ConnectRelay(testkit::LoopbackClient& client, int timeout_ms = 10000) const;
    // `rounds` times: "game tick N" (4/2) to the relay, then the next game-traffic frame (4/x;
    // arrival stamps and the launcher's notices are passed over), which must be "server tick N". False at the first that fails.
    static bool PlayTraffic(testkit::LoopbackClient& relay, int rounds, int pause_ms = 0);
    // "127.0.0.1:<port>" of the game server double.
    std::string ServerText() const;

    // The game's image "Bin64/BeamNG.drive.x64.exe" acts as `role` (see korvat-test-game).
    void SetGameRole(const nlohmann::json& role);
    // The core's arguments; `server` empty: a run without a server. `no_launch`: no game start.
    std::vector<std::string> Arguments(const std::string& server, bool no_launch = false,
                                       const std::vector<std::string>& timings = {}) const;
    std::filesystem::path Launcher() const;  // korvat-testkit-launcher of this build
    // The game copies that started, as korvat-test-game recorded them.
    std::vector<nlohmann::json> GameStarts() const;
    // Ends every game copy of the record that still runs (they live in groups of their own, so
    // no stop signal of the run reaches them).
    void EndGames() const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path game() const { return root_ / "BeamNG.drive"; }
    std::filesystem::path user() const { return root_ / "user"; }
    std::filesystem::path cache() const { return root_ / "cache"; }
    std::filesystem::path log_file() const { return data() / "logs" / "launcher.log"; }
    int port() const { return port_; }

private:
    void StartGameServer(const testkit::PemPair& certificate);

    std::filesystem::path root_;
    testkit::TestCa ca_;
    testkit::PermitMinter minter_;
    std::unique_ptr<testkit::DirectoryServer> directory_;
    std::unique_ptr<testkit::GameServer> server_;
    std::unique_ptr<testkit::GameUdpServer> udp_;
    int port_ = 0;
};

}  // namespace korvat_test
