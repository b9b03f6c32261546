// What this process holds: its open files (descriptors, or handles on Windows) and its threads,
// for the tests of a process that runs the core many times and must not grow with every run;
// and the most memory it has held, for the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// -1 when the count cannot be read.
int OpenFileCount();
int ThreadCount();
// The peak resident set of this process so far, in KiB (the peak working set on Windows); -1
// when it cannot be read.
std::int64_t PeakResidentKiB();
// What each open file is (a path, "socket:[N]", "pipe:[N]"), for the message of a check that
// found one too many; empty where the system does not say.
std::vector<std::string> OpenFileNames();

}  // namespace platform
