// The console (terminal) this process writes to.
#pragma once

namespace platform {

// True when standard output is a terminal (a console on Windows), where a line can be
// overwritten in place; false for a file or a pipe.
bool StandardOutputIsTerminal();

}  // namespace platform
