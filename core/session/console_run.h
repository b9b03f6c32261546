// One run of the core from a console program's command line: each state message goes to
// standard output and each log line to standard error, a stop signal stops the run, and the
// run's exit code is returned.
#pragma once

namespace Core {
int RunOnConsole(int argc, char** argv);
}
