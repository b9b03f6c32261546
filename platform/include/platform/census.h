// What this process holds: its open files (descriptors, or handles on Windows) and its threads.
// For the tests of a process that runs the core many times and must not grow with every run.
#pragma once

#include <string>
#include <vector>

namespace platform {

// -1 when the count cannot be read.
int OpenFileCount();
int ThreadCount();
// What each open file is (a path, "socket:[N]", "pipe:[N]"), for the message of a check that
// found one too many; empty where the system does not say.
std::vector<std::string> OpenFileNames();

}  // namespace platform
