// The stop signals of a command-line program (SIGINT and SIGTERM; Ctrl+C and close on Windows).
#pragma once

namespace platform {

// Blocks the stop signals in the calling thread (call it before starting other threads) and
// calls `on_stop` on a thread of its own each time one arrives.
void HandleStopSignals(void (*on_stop)());

}  // namespace platform
