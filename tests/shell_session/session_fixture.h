// The fixture of the tests that run sessions of the core in korvat-testkit-shell's own process:
// the session rig's doubles (game server, directory, test game), a launcher folder that names
// the rig's port and cache, and waits for the runner's events.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/session_rig.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace shell_session_test {

namespace fs = std::filesystem;
namespace steps = testkit::steps;
using nlohmann::json;

constexpr int kLimitMs = 30000;

class ShellSession : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_.path() / "rig");
        rig_ = std::make_unique<korvat_test::SessionRig>(temp_.path() / "rig");
        // No Discord of this machine: the core's presence looks in a folder of the test's own.
        fs::create_directories(temp_.path() / "run");
        ::setenv("XDG_RUNTIME_DIR", (temp_.path() / "run").c_str(), 1);
        const fs::path helper = local() / "Korvat" / "helper";
        fs::create_directories(helper);
        fs::copy_file(rig_->data() / "cacert.pem", helper / "cacert.pem");
        std::ofstream(helper / "Launcher.cfg") << json{{"Port", rig_->port()}, {"CacheDirectory", rig_->cache().string()}}.dump();
        // The game's own file names the user folder, as the shell passes no --user-path.
        std::ofstream(rig_->game() / "startup.ini") << "[filesystem]\nUserPath=" << rig_->user().string() << "\n";
    }
    void TearDown() override { rig_->EndGames(); }

    fs::path local() const { return temp_.path() / "local"; }
    std::vector<std::string> ShellArguments() const {
        std::vector<std::string> args = {"--data-dir", local().string()};
        const auto core = rig_->Arguments("");
        // The directory, the permit issuer and its signer, as the rig gives them to a run.
        args.insert(args.end(), core.begin(), core.begin() + 6);
        for (const char* t : {"game_quick_quit_ms=100", "game_copy_successor_ms=300"}) {
            args.push_back("--timing");
            args.push_back(t);
        }
        return args;
    }
    json StartArgs(const std::string& id) const {
        return {{"server", rig_->ServerText()}, {"sessionId", id}, {"fingerprint", rig_->server().fingerprint()},
                {"name", "Player"}, {"ticket", "given-ticket"}, {"gameDir", rig_->game().string()},
                {"serverName", "  Korvat Test Server "}};
    }
    void HoldingServer() {
        auto script = steps::Handshake(rig_->Plan());
        script.push_back(steps::Silent());
        rig_->server().AddConnection(script);
        rig_->SetGameRole({{"until_file", (temp_.path() / "quit").string()}, {"run_ms", kLimitMs}, {"exit_code", 0}});
    }
    // The first event that `match` accepts, or null when none came within the limit.
    static json WaitForEvent(korvat_test::ShellRunner& shell, const std::function<bool(const json&)>& match) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& event : shell.Events())
                if (match(event)) return event;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    static std::function<bool(const json&)> Status(const std::string& id, const std::string& detail) {
        return [=](const json& e) {
            return e["event"] == "session-status" && e["payload"]["sessionId"] == id &&
                   e["payload"]["detail"].get<std::string>().find(detail) != std::string::npos;
        };
    }
    static std::function<bool(const json&)> Exit(const std::string& id) {
        return [=](const json& e) { return e["event"] == "session-exit" && e["payload"]["sessionId"] == id; };
    }
    static bool LogHas(const json& exit, const std::string& part) {
        for (const auto& line : exit["payload"]["log"])
            if (line.get<std::string>().find(part) != std::string::npos) return true;
        return false;
    }
    static std::size_t IndexOf(const std::vector<json>& lines, const json& wanted) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == wanted) return i;
        return lines.size();
    }

    korvat_test::TempFolder temp_;
    std::unique_ptr<korvat_test::SessionRig> rig_;
};

}  // namespace shell_session_test
