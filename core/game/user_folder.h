// The game's user folder, found by the game's own rules ("--user-path" overrides them), and
// its preparation at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace Game {

// Reads a whole file as bytes; false when it does not open.
using FileSource = std::function<bool(const std::filesystem::path& path, std::string& bytes)>;
bool ReadFileBytes(const std::filesystem::path& path, std::string& bytes);

// <base>/current, resolved anew (and logged) on every call.
std::filesystem::path UserFolder();
std::filesystem::path ResolveUserFolder();
// The base folder that the game itself uses for this installation.
std::filesystem::path DefaultUserFolder(const std::filesystem::path& game_folder);
std::filesystem::path FindUserFolder(const std::filesystem::path& local_data_folder,
                                     const std::filesystem::path& game_folder, const FileSource& source);

// Logs the installation and the user folder, removes the managed mods of earlier sessions and
// switches the client mod on in the game's mod database.
void PrepareUserFolder(const std::filesystem::path& game_folder);

}  // namespace Game
