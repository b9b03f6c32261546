#pragma once

#include <string>

namespace platform {

// The lock's name as a file name: every character outside [A-Za-z0-9._-] becomes '-', then
// ".lock".
std::string SafeLockName(const std::string& name);

}  // namespace platform
