// korvat-demo-desktop: the host program's double drives the desktop program's test build
// (korvat-testkit-desktop with the program's own front end, whose bridge script polls the host)
// through one whole session against the test doubles: start, the status up to the hold, the game
// attaching on its command channel, stop, running, quit. Each bridge event is printed as a line
// as it arrives. It needs a display and a session bus (./dev demo runs it under Xvfb).
//
//   korvat-demo-desktop [FOLDER]     FOLDER default ./korvat-demo-desktop, emptied first
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "testkit/child_process.h"
#include "testkit/host_double.h"
#include "testkit/session_rig.h"

namespace {

namespace fs = std::filesystem;
constexpr int kWaitMs = 60000;

bool Step(bool held, const std::string& what, korvat_test::ChildProcess& program) {
    if (!held) std::cerr << "korvat-demo-desktop: " << what << " did not come\n" << program.Stderr();
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = fs::absolute(argc > 1 ? argv[1] : "korvat-demo-desktop");
    std::error_code ec;
    fs::remove_all(root, ec);
    for (const char* sub : {"rig", "run", "data", "config", "cache"}) fs::create_directories(root / sub);
    platform::SetEnvironment("XDG_DATA_HOME", (root / "data").string());
    platform::SetEnvironment("XDG_CONFIG_HOME", (root / "config").string());
    platform::SetEnvironment("XDG_CACHE_HOME", (root / "cache").string());
    platform::SetEnvironment("XDG_RUNTIME_DIR", (root / "run").string());
    platform::SetEnvironment("KORVAT_APP_ID_SUFFIX", "demo" + std::to_string(platform::CurrentProcessId()));

    korvat_test::SessionRig rig(root / "rig");
    rig.SetGameRole({{"until_file", (root / "game-quit").string()}, {"run_ms", kWaitMs}, {"exit_code", 0}});
    std::vector<std::string> arguments = {"--embedded-assets"};
    const auto seams = rig.PrepareShellSession(root / "local");
    arguments.insert(arguments.end(), seams.begin(), seams.end());

    testkit::HostDouble host;
    std::mutex print;
    host.SetObserver([&print](const testkit::HostJson& event) {
        // The exit's run log is long: its line count stands in for it.
        testkit::HostJson shown = event;
        if (shown.contains("log") && shown["log"].is_array()) shown["log"] = std::to_string(shown["log"].size()) + " lines";
        std::lock_guard<std::mutex> lock(print);
        std::cout << "event " << shown.dump() << std::endl;
    });
    arguments.push_back(host.Link());
    std::cout << "Korvat desktop demo: the host double drives korvat-testkit-desktop through one session\n"
              << "  game server   " << rig.ServerText() << "\n  directory     " << rig.directory().BaseUrl() << "\n"
              << "  host          127.0.0.1:" << host.port() << "\n\n";

    korvat_test::ChildProcess program;
    if (!program.StartWithInput(korvat_test::BuiltProgram("desktop/testkit/korvat-testkit-desktop"), arguments)) {
        std::cerr << "korvat-demo-desktop: cannot start korvat-testkit-desktop\n";
        return 1;
    }
    auto send = [&](const testkit::HostJson& command) {
        {
            std::lock_guard<std::mutex> lock(print);
            std::cout << "host  " << command.value("action", "") << " " << command["id"].dump() << std::endl;
        }
        host.Send(command);
    };
    const std::string session = "5b0c2e7a-91d4-4f63-8e2a-7c1d9b3f0a64";
    testkit::LoopbackClient command;
    testkit::ClientFrame names;
    bool held = Step(host.WaitForEvent({{"kind", "ready"}}, kWaitMs).has_value(), "the bridge's ready", program);
    if (held) send(rig.HostStart("start-1", session));
    held = held && Step(host.WaitForEvent({{"kind", "reply"}, {"id", "start-1"}}, kWaitMs).has_value(), "the start's reply", program) &&
           Step(host.WaitForStatusDetail("Waiting for the game to finish loading", kWaitMs).has_value(), "the hold", program) &&
           Step(rig.ConnectCommand(command) && command.ReadUntil(names, 7, 13, kWaitMs), "the game's attach", program);
    if (held) send({{"id", "stop-2"}, {"action", "stop"}});
    held = held && Step(host.WaitForEvent({{"kind", "reply"}, {"id", "stop-2"}}, kWaitMs).has_value(), "the stop's reply", program);
    if (held) send({{"id", "running-3"}, {"action", "running"}});
    held = held && Step(host.WaitForEvent({{"kind", "reply"}, {"id", "running-3"}}, kWaitMs).has_value(), "the running reply", program);
    rig.EndGames();
    send({{"id", "quit-4"}, {"action", "quit"}});
    const int code = program.Wait(kWaitMs);
    std::ofstream(root / "desktop-stderr.log") << program.Stderr();
    const auto violations = host.Violations();
    for (const auto& v : violations) std::cout << "protocol: " << v << "\n";
    std::cout << "\nkorvat-testkit-desktop ended with " << code << "; logs in " << root.string() << "\n";
    return held && code == 0 && violations.empty() ? 0 : 1;
}
