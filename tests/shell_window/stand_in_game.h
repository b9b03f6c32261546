// The stand-in game's window for the watch's tests: korvat-test-game-window copied under an
// executable name into a folder of the test's own and started, with its window of a given
// size and state on the test's display.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/child_process.h"

namespace korvat_test {

inline bool HaveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

class StandInGame {
public:
    // `show`: "shown", "hidden" or "minimised".
    StandInGame(const std::filesystem::path& folder, const std::string& executable, const std::string& size,
                const std::string& show = "shown") {
        std::filesystem::create_directories(folder);
        path_ = folder / executable;
        std::filesystem::copy_file(BuiltProgram("testkit/korvat-test-game-window"), path_,
                                   std::filesystem::copy_options::overwrite_existing);
        if (!child_.Start(path_, {"--size", size, "--show", show})) return;
        if (!child_.WaitForStdout("\n", 20000)) return;
        const std::string out = child_.Stdout();
        if (out.rfind("window ", 0) == 0) handle_ = std::stoull(out.substr(7));
    }
    // The window's handle once it exists; 0 when it could not be made.
    std::uint64_t handle() const { return handle_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
    std::string Output() const { return child_.Stdout() + child_.Stderr(); }

private:
    std::filesystem::path path_;
    ChildProcess child_;
    std::uint64_t handle_ = 0;
};

}  // namespace korvat_test
