// korvat-launcher: runs one session of the core from its own command line, prints each state
// message on standard output and each log line on standard error, and exits with the run's code.
#include <cstdio>

#include "korvat/core_api.h"
#include "platform/signals.h"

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

int main(int argc, char** argv) {
    platform::HandleStopSignals(core_stop);
    core_prepare();
    core_set_sinks(PrintState, PrintLog);
    return core_run(argc, argv);
}
