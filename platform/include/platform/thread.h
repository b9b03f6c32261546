// Threads whose stack size matters: std::thread takes the system's default, which is not the
// same everywhere (8 MiB on Linux, 1 MiB on Windows); and threads kept on one processor.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. False when
// the system refuses the thread (`body` has then not run). What `body` throws is caught on its
// thread and is the caller's to avoid: the thread ends normally.
bool RunOnThreadWithStack(std::size_t stack_bytes, const std::function<void()>& body);
// Starts `body` on a new detached thread with a stack of `stack_bytes` and returns at once: 0,
// or the system error number when the system refuses the thread (`body` has then not run).
// What `body` throws is caught on its thread.
int StartDetachedThreadWithStack(std::size_t stack_bytes, std::function<void()> body);
// Keeps the calling thread on processor `cpu` (numbered from 0) from now on; the threads it
// starts afterwards inherit that. False when the system refuses or has no such processor.
bool PinCurrentThread(unsigned cpu);

}  // namespace platform
