// The user's well-known folders and the environment, in the terms the Windows side uses.
// POSIX answers with the nearest XDG equivalent: the local application data folder is
// $XDG_DATA_HOME (default ~/.local/share), the roaming one $XDG_CONFIG_HOME (default ~/.config),
// Documents $XDG_DOCUMENTS_DIR (default ~/Documents) and the profile $HOME.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class KnownFolder { LocalAppData, RoamingAppData, Documents, Profile };

// False when the folder cannot be determined (no home folder at all).
bool GetKnownFolder(KnownFolder folder, std::filesystem::path& out);

// An environment variable; nullopt when it is not set. On POSIX the Windows names of the
// known folders (LOCALAPPDATA, APPDATA, USERPROFILE) fall back to those folders when the
// variable itself is not set, so that paths written for the game expand the same way.
// Names and values are UTF-8 (Windows converts from its UTF-16 environment).
std::optional<std::string> GetEnvironment(const std::string& name);
// Sets a variable of this process's environment (removes it when `value` is nullopt); programs
// started later inherit it.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value);

// Where Steam keeps its folder when no setting names it: empty on Windows (the registry does),
// ~/.steam/steam and ~/.local/share/Steam on Linux, in that order.
std::vector<std::filesystem::path> DefaultSteamFolders();

}  // namespace platform
