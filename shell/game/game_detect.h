// Finding the game's installation folder for the front end, or judging one the player picked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry.h"

namespace game {

struct GameDetectReply {
    std::string path;
    std::optional<std::string> version;
    bool ok = false;
    std::string status;  // found, missing_exe, invalid_path, not_found
    std::string detail;
};

nlohmann::ordered_json reply_json(const GameDetectReply& reply);

// The search: the game's ini, its registry key, Steam's uninstall entries, Steam's libraries.
GameDetectReply find_game_install();
GameDetectReply validate_game_folder(const std::string& path);
bool check_game_candidate(const std::string& path);
// A string value of the 64-bit view (no expansion); none when missing, of another type or blank.
std::optional<std::string> read_registry_string(platform::RegistryRoot root, const std::string& sub_key,
                                                const std::string& name);
// The game folders that the "path" lines of libraryfolders.vdf name, in the file's order.
std::vector<std::string> steam_library_folders(const std::string& vdf);
std::optional<std::string> read_integrity_version(const std::string& folder);
// The first usable installPath value of BeamNG.Drive.ini's text; empty when none.
std::string ini_install_path(const std::string& ini);

}  // namespace game
