/*
 * Runs the core for a console program: state text goes to standard output and log text to standard
 * error, flushed line by line, and core_run's result is returned.
 */
#include "runtime/console_run.h"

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
    platform::HandleStopSignals(core_stop);
    core_prepare();
    core_set_sinks(PrintState, PrintLog);
    return core_run(argc, argv);
}

}  // namespace Core
