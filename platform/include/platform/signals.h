// Signals: the stop signals of a command-line program (SIGINT and SIGTERM; Ctrl+C and close on
// Windows), and the signals a test or the demo sends to a process it started.
#pragma once

#include <cstdint>

namespace platform {

// Blocks the stop signals in the calling thread (call it before starting other threads) and
// calls `on_stop` on a thread of its own each time one arrives.
void HandleStopSignals(void (*on_stop)());

// What can be sent to another process: an interrupt (Ctrl+C), a request to end, and an end that
// cannot be caught.
enum class ProcessSignal { Interrupt, Terminate, Kill };
// False when it could not be sent (no such process, or not ours to signal).
bool SendSignal(std::uint32_t pid, ProcessSignal signal);
// The POSIX number of the signal (2, 15, 9): a death by it ends a child with the exit status
// 128 + that number in a shell, and reads as 0xC0000000 | number through ProcessHandle.
int SignalNumber(ProcessSignal signal);

}  // namespace platform
