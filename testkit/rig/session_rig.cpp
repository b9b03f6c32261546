/*
 * Sets up a complete launcher session on one machine: a test certificate authority, directory, web
 * and game server doubles, a tiny game installation and a port pair. The constructor starts the
 * doubles and writes the folders under root_. A test then chooses mods with SetMods, turns them
 * into server scripts with JoinSteps or TrafficSteps, starts the launcher with Arguments, and
 * talks to it through ConnectCommand, ConnectRelay and PlayTraffic. The mod list, its link plan
 * and the resume flag are shared with the web handler under mods_mutex_. Started games are known
 * through a record file, which GameStarts reads and EndGames uses to stop them.
 */
#include "testkit/session_rig.h"


#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/known_folders.h"
#include "testkit/child_process.h"

namespace korvat_test {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps a newline at one byte on Windows, so the file's size equals
    // content.size(), which the constructor puts in the integrity list. The temporary stream
    // closes at the end of the statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Game copies learn this path from the environment; SetGameRole rewrites the file.
fs::path ScenarioFile(const fs::path& root) { return root / "game-scenario.json"; }
// One JSON object a line. The scenario file carries this path to the game, and GameStarts reads
// the lines back.
fs::path RecordFile(const fs::path& root) { return root / "game-starts.jsonl"; }

// Acknowledged bindings and counter nonces: the stricter of the server's hello forms.
constexpr std::uint32_t kServerFlags = 3;
// The server pair and the handshake plan must use the same id, so both take it from here.
constexpr std::uint32_t kClientId = 42;

// 64 printable bytes, fresh for each rig.
std::string EndpointToken() {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::string token;
    // Sixteen divides the generator's 32-bit range evenly, so no digit is favoured.
    for (int i = 0; i < 64; ++i) token.push_back(kDigits[random() % 16]);
    return token;
}

}  // namespace

// The stream and datagram halves are made together so that they share one token, client id and
// flag set. Plan reads the token and flags back from udp_, which keeps the handshake in step with
// it.
void SessionRig::StartGameServer(const testkit::PemPair& certificate) {
    testkit::GameServerOptions options;
    options.certificate = certificate;
    auto pair = testkit::StartGameServerPair(options, EndpointToken(), kClientId, kServerFlags);
    server_ = std::move(pair.tcp);
    udp_ = std::move(pair.udp);
}

// The order matters: the CA file and the servers come first, then the installation, then the
// environment and the port. Arguments and Plan rely on all of them being in place.
SessionRig::SessionRig(const fs::path& root) : root_(root) {
    fs::create_directories(data());
    fs::create_directories(user() / "current");
    ca_.WriteCertificate(data() / "cacert.pem");
    directory_ = std::make_unique<testkit::DirectoryServer>(ca_, minter_);
    StartGameServer(ca_.IssueLocalhost());
    // The delivery network: HTTPS with a leaf of the test CA, which the run trusts like the
    // directory's.
    testkit::WebServerOptions web_options;
    const testkit::PemPair web_leaf = ca_.IssueLocalhost();
    web_options.tls = true;
    web_options.cert_pem = web_leaf.cert;
    web_options.key_pem = web_leaf.key;
    // The handler holds this, so the rig must stay at its address while web_ runs. Until SetMods
    // is called it finds no mod and answers 404.
    web_ = std::make_unique<testkit::WebServer>([this](const testkit::WebRequest& r) { return AnswerWeb(r); },
                                                std::move(web_options));

    // A small installation: the size level needs only the sizes of the list to match.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"lua/ge/main.lua", "print('main')\n"}, {"ui/app.js", "console.log(1)\n"}, {"art/road.dds", std::string(2048, 'r')}};
    json list = json::array();
    for (const auto& [path, content] : files) {
        Write(game() / path, content);
        // An entry is a triple with a leading slash on the path, for example ["/lua/ge/main.lua",
        // 14, "0000000000000000"], where 14 counts the newline.
        list.push_back({"/" + path, content.size(), "0000000000000000"});
    }
    Write(game() / "integrity.json", json{{"buildinfo", "0.32.1.0.1"}, {"integritydata", list}}.dump());
    fs::create_directories(game() / "Bin64");
    fs::copy_file(BuiltProgram("testkit/korvat-test-game"), game() / "Bin64" / "BeamNG.drive.x64.exe",
                  fs::copy_options::overwrite_existing);
    // A default role, so that a test that sets none still has a game that runs and ends by itself.
    SetGameRole({{"run_ms", 3000}, {"exit_code", 0}});
    // The run and the game copies inherit these; no registry of this machine counts.
    platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", ScenarioFile(root_).string());
    // The environment belongs to the whole process, so children started later inherit the values
    // of the rig constructed last.
    platform::SetEnvironment("KORVAT_REGISTRY_FILE", (root_ / "registry.json").string());
    // Commands go to port_ and the relay to port_ + 1. The value is 0 when no pair was found.
    port_ = FreePortPair();
}

// Games end first, while the record and the installation are still there to identify them. The web
// server is stopped before the members are destroyed, because its handler reads mods_ and
// mods_mutex_.
SessionRig::~SessionRig() {
    EndGames();
    server_->Stop();
    udp_.reset();
    web_->Stop();
    directory_->Stop();
}

// Describes the handshake for the rig as it stands now; a later SetMods does not change a plan
// already made. It locks mods_mutex_, which is not recursive, so the caller must not hold it.
testkit::HandshakePlan SessionRig::Plan() const {
    testkit::HandshakePlan plan;
    plan.host_permit = minter_.HostPermit("5f0c2a9e-6d3b-4e61-9a7c-0b1d2e3f4a5b", server_->fingerprint());
    plan.check_level = 1;
    plan.client_id = kClientId;
    plan.server_flags = udp_->server_flags();
    plan.endpoint_token = udp_->token();
    std::lock_guard<std::mutex> lock(mods_mutex_);
    // Without mods the plan keeps its default list and flags.
    if (!mods_.empty()) {
        plan.mod_list = ModListLocked();
        plan.mod_list_flags = resume_ ? 2 : 0;  // bit 1: requests may carry a start offset
    }
    return plan;
}

// The server's half of the exchange that PlayTraffic plays from the client's side. Two rounds
// give: read, server name, "server tick 0", read, "server tick 1", silence. Zero rounds give the
// silence alone.
std::vector<testkit::GameStep> SessionRig::TrafficSteps(int rounds) {
    std::vector<testkit::GameStep> script;
    for (int i = 0; i < rounds; ++i) {
        // The next frame of game traffic; the launcher's own frames on the way (a resumed link's
        // datagram set-up, pings) are recorded and passed over.
        script.push_back([](testkit::GameConnection& c) {
            testkit::GameFrame frame;
            while (c.ReadFrame(frame))
                if (frame.category == 4) return true;
            // Reading ended before a game frame came.
            return false;
        });
        // The server's name, once the game has the session: the launcher then shows it as done.
        if (i == 0)
            script.push_back(testkit::steps::Send(testkit::game_wire::Id(1, 7), testkit::client_wire::Text("Korvat Test Server")));
        script.push_back(testkit::steps::Send(testkit::game_wire::Id(4, 1),
                                              testkit::client_wire::Text("server tick " + std::to_string(i))));
    }
    script.push_back(testkit::steps::Silent());  // until the launcher leaves
    return script;
}

// The token file is read afresh on each call. Until it holds 64 characters the answer is false
// without a connection attempt, so a caller can poll while the launcher starts.
bool SessionRig::ConnectCommand(testkit::LoopbackClient& client, int timeout_ms) const {
    const std::string token = testkit::client_wire::ReadTokenFile(user() / "current");
    return token.size() == 64 && client.Connect(static_cast<std::uint16_t>(port_), timeout_ms) && client.SendToken(token);
}

// Uses the same token as ConnectCommand, on the port above it.
bool SessionRig::ConnectRelay(testkit::LoopbackClient& client, int timeout_ms) const {
    const std::string token = testkit::client_wire::ReadTokenFile(user() / "current");
    return token.size() == 64 && client.Connect(static_cast<std::uint16_t>(port_ + 1), timeout_ms) &&
           client.SendToken(token);
}

// The number in first lets a later call go on where an earlier one stopped. Against
// TrafficSteps(5), a call with rounds 3 and first 0 covers ticks 0 to 2, and one with rounds 2 and
// first 3 covers ticks 3 and 4.
bool SessionRig::PlayTraffic(testkit::LoopbackClient& relay, int rounds, int pause_ms, int first) {
    for (int i = first; i < first + rounds; ++i) {
        if (!relay.Send(4, 2, testkit::client_wire::Text("game tick " + std::to_string(i)))) return false;
        testkit::ClientFrame frame;
        do {
            // The limit applies to each read, so a round with several notices may take longer than
            // 30000 in total.
            if (!relay.Read(frame, 30000)) return false;
        } while (frame.category != 4);  // arrival stamps, the launcher's notices (a resume's steps)
        // The exact number is compared, so a lost, repeated or reordered tick fails here.
        if (frame.text() != "server tick " + std::to_string(i)) return false;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

// Files the caller put in link are replaced by those of the mods marked on_link. Call it before
// JoinSteps or Plan, which use the list as they find it; the web server sees the change at its
// next request.
void SessionRig::SetMods(std::vector<RigMod> mods, testkit::FileServePlan link, bool resume) {
    link.files.clear();
    for (const auto& mod : mods)
        if (mod.on_link) link.files.push_back(mod.file);
    std::lock_guard<std::mutex> lock(mods_mutex_);
    mods_ = std::move(mods);
    link_ = std::move(link);
    resume_ = resume;
}

std::string SessionRig::ModListText() const {
    std::lock_guard<std::mutex> lock(mods_mutex_);
    return ModListLocked();
}

// The caller holds mods_mutex_. Plan needs the text while it already has the lock, hence the split
// from ModListText.
std::string SessionRig::ModListLocked() const {
    json list = json::array();
    for (const auto& mod : mods_) {
        json entry = {{"file_name", mod.file.name},
                      {"file_size", mod.file.size},
                      {"hash", mod.Digest()},
                      {"hash_algorithm", "sha256"}};
        // A mod with web_missing set still gets its address here; AnswerWeb then refuses it with
        // 404, which gives a listed download that cannot be fetched.
        if (mod.on_web) entry["url"] = web_->Url("/mods/" + mod.file.name);
        if (mod.is_protected) entry["protected"] = true;
        list.push_back(std::move(entry));
    }
    return list.dump();
}

std::vector<testkit::GameStep> SessionRig::JoinSteps() {
    // Plan takes the lock itself, so it must be finished before the lock below is taken.
    const testkit::HandshakePlan plan = Plan();
    auto script = testkit::steps::Handshake(plan);
    // A new log for each join: files_ refers to the latest one, while an earlier script keeps its
    // own through the shared pointer.
    files_ = std::make_shared<testkit::FileServeLog>();
    std::lock_guard<std::mutex> lock(mods_mutex_);
    if (mods_.empty()) return script;
    script.push_back(testkit::steps::ServeFiles(link_, files_));
    // The datagram side's key once the mods are in place.
    if (!plan.endpoint_token.empty())
        script.push_back(testkit::steps::Send(testkit::hs::EndpointToken, testkit::game_wire::Bytes(plan.endpoint_token)));
    return script;
}

testkit::WebAnswer SessionRig::AnswerWeb(const testkit::WebRequest& request) const {
    RigMod found;
    {
        std::lock_guard<std::mutex> lock(mods_mutex_);
        const auto it = std::find_if(mods_.begin(), mods_.end(), [&](const RigMod& mod) {
            return mod.on_web && !mod.web_missing && request.target == "/mods/" + mod.file.name;
        });
        if (it == mods_.end()) return testkit::WebAnswer::Status(404, "no such file");
        // The mod is copied so that the lock is released before the body is generated and SetMods
        // does not wait for it.
        found = *it;
    }
    testkit::WebAnswer answer = testkit::ServeBytes(request, Bytes(found.file));
    // Applies the mod's piece size and delay to the whole answer, which makes slow downloads
    // possible.
    for (auto& step : answer.steps) {
        step.piece = found.web_piece;
        step.delay_ms = found.web_piece_ms;
    }
    return answer;
}

// Reads and drops frames until the server stops or the connection ends. A failed read means either
// silence or an end, and the elapsed time tells them apart: false after about 500 ms is silence
// and the loop goes on, false after 3 ms is an end.
testkit::GameStep SessionRig::Listen() {
    return [](testkit::GameConnection& c) {
        testkit::GameFrame frame;
        while (!c.stopping()) {
            const auto asked = std::chrono::steady_clock::now();
            if (c.ReadFrame(frame, 500)) continue;
            // A quiet slice uses up its whole wait; a connection that ended answers at once.
            if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(250)) return true;
        }
        return true;
    };
}

// The web answers and the cache files take their content from here, so a seed and size stand for
// the same bytes in both places.
std::string SessionRig::Bytes(const testkit::ServedFile& file) {
    std::string bytes(file.size, '\0');
    testkit::SeededBytes(file.seed, 0, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

// "roads.zip" with a digest starting 0123456789 becomes "roads-01234567.zip". Folders in the name
// are dropped, and just the last extension is split off.
fs::path SessionRig::CachePathOf(const std::string& name, const std::string& sha256) const {
    const fs::path path(name);
    return cache() / (path.stem().string() + "-" + sha256.substr(0, 8) + path.extension().string());
}

void SessionRig::PutInCache(const testkit::ServedFile& file) const { Write(CachePathOf(file), Bytes(file)); }

// Unlike PutInCache, the name is the caller's, so content can lie under a name that does not match
// its digest.
void SessionRig::DropInCache(const testkit::ServedFile& file, const std::string& name) const {
    Write(cache() / name, Bytes(file));
}

std::string SessionRig::ServerText() const { return "127.0.0.1:" + std::to_string(server_->port()); }

// Replaces the whole scenario, including an earlier role. The record path stays the same, so
// starts already recorded remain readable.
void SessionRig::SetGameRole(const json& role) {
    Write(ScenarioFile(root_), json{{"record", RecordFile(root_).string()}, {"roles", {{"BeamNG.drive.x64.exe", role}}}}.dump());
}

std::vector<std::string> SessionRig::Arguments(const std::string& server, bool no_launch,
                                               const std::vector<std::string>& timings) const {
    std::vector<std::string> args = {"--directory-url", directory_->BaseUrl(), "--permit-issuer", minter_.issuer,
                                     "--permit-signer", minter_.kid + "=" + minter_.key.public_b64,
                                     "--credential-folder", (root_ / "credentials").string()};
    // These must go in before the bare "--", which separates the test options from the launcher's
    // own.
    for (const auto& t : timings) {
        args.push_back("--timing");
        args.push_back(t);
    }
    args.insert(args.end(), {"--", "--data-dir", data().string(), "--cache-dir", cache().string(), "--port",
                             std::to_string(port_), "--game-dir", game().string(), "--user-path", user().string()});
    // An empty server leaves out the whole join group. The fingerprint is that of server_,
    // whatever address the text names.
    if (!server.empty())
        args.insert(args.end(), {"--server", server, "--server-fp", server_->fingerprint(), "--server-name",
                                 "Korvat Test Server", "--name", "Player", "--ticket", "given-ticket"});
    if (no_launch) args.push_back("--no-launch");
    return args;
}

// Lays out the files a shell run reads, queues one connection that completes the handshake and
// then stays silent, and returns the shell's options. The plan is made here, so mods must be set
// before.
std::vector<std::string> SessionRig::PrepareShellSession(const fs::path& local) {
    const fs::path helper = local / "Korvat" / "helper";
    fs::create_directories(helper);
    fs::copy_file(data() / "cacert.pem", helper / "cacert.pem", fs::copy_options::overwrite_existing);
    // Gives the helper the port this rig claimed.
    std::ofstream(helper / "Launcher.cfg") << json{{"Port", port_}}.dump();
    std::ofstream(game() / "startup.ini") << "[filesystem]\nUserPath=" << user().string() << "\n";
    auto script = testkit::steps::Handshake(Plan());
    script.push_back(testkit::steps::Silent());
    server_->AddConnection(script);
    return {"--data-dir", local.string(), "--cacert", (data() / "cacert.pem").string(), "--directory-url",
            directory_->BaseUrl(), "--permit-issuer", minter_.issuer, "--permit-signer",
            minter_.kid + "=" + minter_.key.public_b64, "--timing", "game_quick_quit_ms=100", "--timing",
            "game_copy_successor_ms=300"};
}

// The server name has a space at both ends, unlike the one in Arguments, so the two match only
// after trimming.
json SessionRig::HostStart(const std::string& id, const std::string& session) const {
    return {{"id", id},
            {"action", "start"},
            {"value", {{"sessionId", session}, {"fingerprint", server_->fingerprint()}, {"cacheDir", cache().string()},
                       {"hostId", "h-1"}, {"server", ServerText()}, {"gameDir", game().string()},
                       {"serverName", " Korvat Test Server "}}}};
}

fs::path SessionRig::Launcher() const { return BuiltProgram("testkit/korvat-testkit-launcher"); }

// May be polled while games run: a missing file gives an empty list, and a line that is half
// written fails to parse without an exception and is skipped.
std::vector<json> SessionRig::GameStarts() const {
    std::vector<json> out;
    std::ifstream in(RecordFile(root_));
    for (std::string line; std::getline(in, line);) {
        json entry = json::parse(line, nullptr, false);
        if (entry.is_object()) out.push_back(std::move(entry));
    }
    return out;
}

void SessionRig::EndGames() const {
    for (const auto& start : GameStarts()) {
        // An entry without a pid yields 0, which is passed over below.
        const auto pid = start.value("pid", 0u);
        // Only while the number still names a copy of ours: a pid may have been reused.
        std::error_code ec;
        // Compares the files themselves, not the spelling of their paths. With ec an error, such
        // as a process already gone, counts as no match instead of throwing, which matters because
        // the destructor runs this.
        if (pid > 0 && fs::equivalent(platform::ProcessImagePath(pid), game() / "Bin64" / "BeamNG.drive.x64.exe", ec))
            platform::SendSignal(pid, platform::ProcessSignal::Kill);
    }
}

}  // namespace korvat_test
