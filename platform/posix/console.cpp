/*
 * Tells whether standard output goes to a terminal.
 */
#include "platform/console.h"

#include <unistd.h>

namespace platform {

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace platform
