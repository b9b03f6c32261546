// korvat-test-game: a stand-in for the game, its launcher stub and steam.exe. Tests copy it
// under those image names; what each copy does comes from the scenario file named by the
// environment variable KORVAT_TEST_GAME_SCENARIO:
//
//   {
//     "record": "<file>",           every start appends one JSON line: image, pid, role, args, cwd
//                                   and open_files, what the copy holds open as it starts (what
//                                   it inherited: a path, "socket:[N]", "pipe:[N]")
//     "roles": {
//       "<name>": {                 the role of a copy: KORVAT_TEST_GAME_ROLE when set, else the
//                                   copy's own image name ("BeamNG.drive.exe", "steam.exe", ...)
//         "write_file": {"path": "...", "text": "..."},   e.g. the game's beamng.log
//         "ready_file": "<file>",   created once the copy runs
//         "start": {"program": "<path>", "role": "<name>", "pass_args": false},
//                                   starts another program (the real game, another copy)
//         "run_ms": 0,              how long to run before the end
//         "until_file": "<file>",   ... or until this file exists (run_ms is then the limit)
//         "signal": 11,             die by this signal (a crash) instead of exiting
//         "exit_code": 0
//       }
//     }
//   }
//
// Each step of a role is one function below, so further behaviour (such as the game's loopback
// client) is one more key and one more step.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/census.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json LoadScenario() {
    const char* path = std::getenv("KORVAT_TEST_GAME_SCENARIO");
    if (!path || !*path) return json::object();
    std::ifstream in(path);
    json scenario = json::parse(in, nullptr, /*allow_exceptions=*/false);
    return scenario.is_object() ? scenario : json::object();
}

std::string ImageName() { return platform::ExecutablePath().filename().string(); }

std::string RoleName(const json& roles) {
    const char* role = std::getenv("KORVAT_TEST_GAME_ROLE");
    if (role && *role && roles.contains(role)) return role;
    return ImageName();
}

void Record(const json& scenario, const std::string& role, const std::vector<std::string>& args) {
    if (!scenario.contains("record")) return;
    std::error_code ec;
    const json line = {{"image", ImageName()}, {"pid", platform::CurrentProcessId()}, {"role", role},
                       {"args", args}, {"cwd", fs::current_path(ec).string()},
                       {"open_files", platform::OpenFileNames()}};
    std::ofstream out(scenario["record"].get<std::string>(), std::ios::app);
    out << line.dump() << "\n";
}

void WriteFile(const json& step) {
    const fs::path path = step.value("path", "");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::app);
    out << step.value("text", "");
}

void Touch(const fs::path& path) { std::ofstream out(path, std::ios::app); }

void StartOther(const json& step, const std::vector<std::string>& own_args) {
    const fs::path program = step.value("program", "");
    std::vector<std::string> args;
    if (step.value("pass_args", false)) args = own_args;
    // The environment is inherited; the role variable tells the new copy who it is.
    const std::string role = step.value("role", "");
    platform::SetEnvironment("KORVAT_TEST_GAME_ROLE",
                             role.empty() ? std::nullopt : std::optional<std::string>(role));
    std::uint32_t pid = 0;
    if (int rc = platform::StartProcess(program, args, program.parent_path(), pid); rc != 0) {
        std::cerr << "korvat-test-game: could not start " << program << " (error " << rc << ")\n";
    }
}

void Run(const json& role) {
    const auto limit = std::chrono::milliseconds(role.value("run_ms", 0));
    const auto start = std::chrono::steady_clock::now();
    const std::string until = role.value("until_file", "");
    for (;;) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (until.empty() && elapsed >= limit) return;
        if (!until.empty()) {
            std::error_code ec;
            if (fs::exists(until, ec)) return;
            if (limit.count() > 0 && elapsed >= limit) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const json scenario = LoadScenario();
    const json roles = scenario.value("roles", json::object());
    const std::string name = RoleName(roles);
    const json role = roles.value(name, json::object());
    Record(scenario, name, args);

    if (role.contains("write_file")) WriteFile(role["write_file"]);
    if (role.contains("ready_file")) Touch(role["ready_file"].get<std::string>());
    if (role.contains("start")) StartOther(role["start"], args);
    Run(role);
    if (role.contains("signal")) platform::EndAsCrash(role["signal"].get<int>());
    return role.value("exit_code", 0);
}
