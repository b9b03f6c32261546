// korvat-launcher: runs one session of the core from its own command line, prints each state
// message on standard output and each log line on standard error, and exits with the run's code.
#include "session/console_run.h"

int main(int argc, char** argv) { return Core::RunOnConsole(argc, argv); }
