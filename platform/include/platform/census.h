// What this process holds: its open files (descriptors, or handles on Windows) and its threads.
// For the tests of a process that runs the core many times and must not grow with every run.
#pragma once

namespace platform {

// -1 when the count cannot be read.
int OpenFileCount();
int ThreadCount();

}  // namespace platform
