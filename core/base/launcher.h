// The launcher folder, the launcher's version and the running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// With a path, first replaces the launcher folder by the path's folder part (everything up to
// and including the last separator; empty when it has none). Returns the launcher folder.
std::filesystem::path LauncherDirectory(const std::optional<std::filesystem::path>& path = std::nullopt);
std::string LauncherVersion();
std::filesystem::path ExecutablePath();
