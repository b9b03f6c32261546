// The game's user folder, found by the shell on its own, and the two fixed paths of the
// launcher's client mod below it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"

namespace modinstall {

inline constexpr const char* kNoLocalAppDataText = "LOCALAPPDATA is not set, so BeamNG's user folder cannot be found";

// The user folder: "UserPath" of [filesystem] in gameDir's "startup.ini", else "userFolder" of
// LOCALAPPDATA\BeamNG\BeamNG.Drive.ini, else LOCALAPPDATA\BeamNG\BeamNG.drive. A folder from an
// ini file is used as written, %NAME% references expanded; one that names an unset variable or
// is not an absolute path is refused (the game would not find it either, and folders named
// after the unexpanded text would be created below the working folder).
lib::Result<std::filesystem::path> game_user_dir(const std::optional<std::string>& game_dir);

// `key` in `section` of an ini text (any section, and before the first, when `section` is
// empty); names compare without regard to ASCII case, empty values do not count.
std::optional<std::string> read_ini_value(const std::string& text, const std::string& section, const std::string& key);
// %NAME% references of the environment; an unset one stays as written.
std::string expand_env_vars(const std::string& text);

// U/current/mods/multiplayer/Korvat.zip and U/current/mods/unpacked/korvat; neither touches the disk.
std::filesystem::path archive_path(const std::filesystem::path& user_dir);
std::filesystem::path dev_copy_path(const std::filesystem::path& user_dir);

// Text of a path for answers and messages, invalid characters replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace modinstall
