#include "session/console_run.h"

#include <cstdio>
#include <string>

#include "base/command_line.h"
#include "base/launcher.h"
#include "korvat/core_api.h"
#include "platform/signals.h"

namespace Core {
namespace {

void PrintState(const char* text) {
    std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}

void PrintLog(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

}  // namespace

int RunOnConsole(int argc, char** argv) {
    // Answered before any run: neither needs the game, the log or Launcher.cfg.
    const CommandLineScan scan = ScanCommandLine(argc, argv);
    if (scan.help || scan.version) {
        const std::string text = scan.help ? UsageText("korvat-launcher")
                                           : "korvat-launcher " + LauncherVersion() + "\n";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // Prepare first: a stop that came before core_prepare would be wiped by it, and the run
    // would go on after the user's Ctrl+C. Until the handler is in place, the signal's default
    // action ends the program instead.
    core_prepare();
    platform::HandleStopSignals(core_stop);
    core_set_sinks(PrintState, PrintLog);
    return core_run(argc, argv);
}

}  // namespace Core
