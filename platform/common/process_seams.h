// What both backends of the process layer share: the test seams and the handle's moves.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

// True when a test replaced the desktop's link handler; `result` is then its answer.
bool OpenUrlThroughSeam(const std::string& url, int& result);
// Applies the test filter of SetProcessListFilter and sorts by process id.
void FilterAndSort(std::vector<ProcessInfo>& processes);

}  // namespace platform
