// A path as UTF-8 text for log lines and messages, shared by every subsystem that names a file.
#pragma once

#include <filesystem>
#include <string>

// Invalid sequences are replaced, never thrown on.
std::string PathText(const std::filesystem::path& path);
