// Test seam: only tests and the test-kit runner include this header.
#pragma once

#include "directory/settings.h"

namespace Directory::Testing {

// Replaces the settings of the process and rebuilds the shared directory client on its next
// use. Call it only while no directory request runs.
void ReplaceSettings(const Settings& settings);
void RestoreProductionSettings();

}  // namespace Directory::Testing
