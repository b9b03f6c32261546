// Processes: the running executable, process images, listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// The full path of the running executable; empty on failure.
std::filesystem::path ExecutablePath();
std::uint32_t CurrentProcessId();

}  // namespace platform
