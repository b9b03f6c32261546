#include "session/console_run.h"

#include <cstdio>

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
    // Prepare first: a stop that came before core_prepare would be wiped by it, and the run
    // would go on after the user's Ctrl+C. Until the handler is in place, the signal's default
    // action ends the program instead.
    core_prepare();
    platform::HandleStopSignals(core_stop);
    core_set_sinks(PrintState, PrintLog);
    return core_run(argc, argv);
}

}  // namespace Core
