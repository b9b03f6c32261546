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
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/directory_server.h"
#include "testkit/game_client.h"
#include "testkit/game_files.h"
#include "testkit/game_handshake.h"
#include "testkit/game_server.h"
#include "testkit/game_udp.h"
#include "testkit/jws.h"
#include "testkit/test_ca.h"
#include "testkit/web_server.h"

namespace korvat_test {

// A mod that the rig's server announces in its mod list, with where its bytes come from.
struct RigMod {
    testkit::ServedFile file;   // name, size and seeded bytes; `fault` applies when the server sends it
    bool on_link = true;        // the game server double sends it on request (else "cannot find")
    bool on_web = false;        // the list names a copy on the rig's web double (the delivery network)
    bool web_missing = false;   // ... which the web double does not have (404)
    bool is_protected = false;  // the server never sends it: it must be in the cache already
    std::size_t web_piece = 0;  // the web double sends its answer in pieces of this size ...
    int web_piece_ms = 0;       // ... with this pause after each (0: at once)
    std::string sha256;         // announced instead of the seeded bytes' digest (a copy made otherwise)
    std::string Digest() const { return sha256.empty() ? file.sha256() : sha256; }
};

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
    bool ConnectCommand(testkit::LoopbackClient& client, int timeout_ms = 30000) const;
    bool ConnectRelay(testkit::LoopbackClient& client, int timeout_ms = 30000) const;
    // `rounds` times: "game tick N" (4/2) to the relay, then the next game-traffic frame (4/x;
    // arrival stamps and the launcher's notices are passed over), which must be "server tick N". False at the first that fails.
    // Rounds are numbered from `first`.
    static bool PlayTraffic(testkit::LoopbackClient& relay, int rounds, int pause_ms = 0, int first = 0);
    // "127.0.0.1:<port>" of the game server double.
    std::string ServerText() const;

    // The mods of the server's list, in list order: from now on Plan() announces them (with the
    // resume flag when `resume`), the server double serves those `on_link` with `link`'s pacing
    // and faults, and the web double (HTTPS, test CA) serves those `on_web`.
    void SetMods(std::vector<RigMod> mods, testkit::FileServePlan link = {}, bool resume = true);
    const std::vector<RigMod>& mods() const { return mods_; }
    // The mod list as the server sends it (JSON text).
    std::string ModListText() const;
    // The handshake of Plan(), then, when the list is not empty, the file transfers until the
    // launcher's ModsSynced (recorded in files()).
    std::vector<testkit::GameStep> JoinSteps();
    // What the server double saw of the transfers of the last JoinSteps().
    std::shared_ptr<testkit::FileServeLog> files() const { return files_; }
    testkit::WebServer& web() { return *web_; }
    // Reads and records every frame of the launcher until it leaves (keep-alives during a hold).
    static testkit::GameStep Listen();

    // A mod file's bytes, generated from its seed.
    static std::string Bytes(const testkit::ServedFile& file);
    // Where the cache keeps a mod: its stem, "-", the first 8 hex digits of its SHA-256, its extension.
    std::filesystem::path CachePathOf(const std::string& name, const std::string& sha256) const;
    std::filesystem::path CachePathOf(const testkit::ServedFile& file) const { return CachePathOf(file.name, file.sha256()); }
    void PutInCache(const testkit::ServedFile& file) const;
    // A copy the player dropped into the cache folder by hand, under `name`.
    void DropInCache(const testkit::ServedFile& file, const std::string& name) const;
    // The game's mods folder for multiplayer in the rig's user folder.
    std::filesystem::path mods_folder() const { return user() / "current" / "mods" / "multiplayer"; }

    // The game's image "Bin64/BeamNG.drive.x64.exe" acts as `role` (see korvat-test-game).
    void SetGameRole(const nlohmann::json& role);
    // The core's arguments; `server` empty: a run without a server. `no_launch`: no game start.
    std::vector<std::string> Arguments(const std::string& server, bool no_launch = false,
                                       const std::vector<std::string>& timings = {}) const;
    // A session of the shell (korvat-testkit-shell, korvat-testkit-desktop) that holds the server
    // for the game: `local` (its --data-dir) gets the launcher's helper folder with the test CA
    // and the rig's port, the game folder the user path, and the server double a handshake and
    // then silence. Answers the shell's seam options for it: the data folder, the CA, the
    // directory and the permit signer, and game waits short enough for a test game.
    std::vector<std::string> PrepareShellSession(const std::filesystem::path& local);
    // The host program's "start" of that session, under command id `id`.
    nlohmann::json HostStart(const std::string& id, const std::string& session) const;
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
    std::string ModListLocked() const;
    testkit::WebAnswer AnswerWeb(const testkit::WebRequest& request) const;

    std::filesystem::path root_;
    testkit::TestCa ca_;
    testkit::PermitMinter minter_;
    std::unique_ptr<testkit::DirectoryServer> directory_;
    std::unique_ptr<testkit::GameServer> server_;
    std::unique_ptr<testkit::GameUdpServer> udp_;
    int port_ = 0;
    std::unique_ptr<testkit::WebServer> web_;
    mutable std::mutex mods_mutex_;  // the web double's threads read the list
    std::vector<RigMod> mods_;
    testkit::FileServePlan link_;
    bool resume_ = true;
    std::shared_ptr<testkit::FileServeLog> files_ = std::make_shared<testkit::FileServeLog>();
};

}  // namespace korvat_test
