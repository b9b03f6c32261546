// A run of the core in this process, on a thread of its own, without a server and without
// starting the game: it serves until something ends it.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvat/core_api.h"
#include "support/machine_fixture.h"

namespace runtime_test {

inline std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Its data folder and a game under `folder`, its ports from `port`.
inline std::vector<std::string> ServingArguments(const std::filesystem::path& folder, int port) {
    std::vector<std::string> args{"korvat-launcher", "--data-dir", folder.string(), "--no-launch", "--port",
                                  std::to_string(port)};
    const auto game = korvat_test::TestGameArguments(folder);
    args.insert(args.end(), game.begin(), game.end());
    return args;
}

// core_run with `args` on a new thread, its exit code stored in `result`; both must outlive it.
inline std::thread StartRun(std::vector<std::string>& args, std::atomic<int>& result) {
    return std::thread([&args, &result] {
        auto argv = Argv(args);
        result = core_run(static_cast<int>(args.size()), argv.data());
    });
}

}  // namespace runtime_test
