// korvat-test-game-window: a stand-in for the game's main window. Tests copy it under the game's
// executable names (BeamNG.drive.x64.exe, ...) and start it; it opens one top-level window on
// the desktop (the display of DISPLAY on X11) and keeps it until it is ended or its time is up.
//
//   korvat-test-game-window [--size WxH] [--show shown|hidden|minimised] [--title TEXT]
//                           [--run-ms MS]
//
// Once the window exists (shown, when it is to be shown) it prints "window N", N its handle in
// decimal, on a line of its own. Without a desktop it prints "no window" and exits with 3.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/top_windows.h"

namespace {

[[noreturn]] void Usage(const std::string& problem) {
    std::fprintf(stderr, "korvat-test-game-window: %s\n", problem.c_str());
    std::exit(64);
}

int Number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        Usage("not a number: " + text);
    return std::stoi(text);
}

}  // namespace

int main(int argc, char** argv) {
    using Show = platform::TestWindowSettings::Show;
    platform::TestWindowSettings settings;
    settings.title = "Korvat test game";
    int run_ms = 120000;
    static const std::map<std::string, Show> shows = {
        {"shown", Show::Shown}, {"hidden", Show::Hidden}, {"minimised", Show::Minimised}};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--size") {
            const auto x = value.find('x');
            if (x == std::string::npos) Usage("--size WxH");
            settings.width = Number(value.substr(0, x));
            settings.height = Number(value.substr(x + 1));
        } else if (option == "--show") {
            const auto show = shows.find(value);
            if (show == shows.end()) Usage("--show shown|hidden|minimised");
            settings.show = show->second;
        } else if (option == "--title") {
            settings.title = value;
        } else if (option == "--run-ms") {
            run_ms = Number(value);
        } else {
            Usage("unknown option " + option);
        }
    }
    if (argc % 2 == 0) Usage("an option without its value");

    auto window = platform::TestWindow::Open(settings);
    if (!window) {
        std::printf("no window\n");
        return 3;
    }
    std::printf("window %llu\n", static_cast<unsigned long long>(window->handle()));
    std::fflush(stdout);
    window->Pump(run_ms);
    return 0;
}
