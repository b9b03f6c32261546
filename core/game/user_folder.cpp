/*
 * Works out the game's user folder and prepares it for a session. An existing folder from the
 * option wins; otherwise FindUserFolder asks two ini files in turn and falls back to a fixed place
 * under the local data folder. ResolveUserFolder adds "current" to whichever base was found, and
 * PrepareUserFolder works inside that result.
 */
#include "game/user_folder.h"

#include "content/managed_mods.h"
#include "game/game_folder.h"
#include "game/ini.h"
#include "game/mod_db.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "base/log.h"
#include "base/options.h"
#include "base/outside_file.h"

namespace Game {

bool ReadFileBytes(const std::filesystem::path& path, std::string& bytes) {
    std::string content;
    if (Core::ReadOutsideFile(path, kMaxIniBytes, content, "looking for the user folder in the next place") != 0)
        return false;
    // Handed over only after a successful read, so a failed one leaves the caller's bytes
    // unchanged.
    bytes = std::move(content);
    return true;
}

std::filesystem::path UserFolder() { return ResolveUserFolder(); }

std::filesystem::path ResolveUserFolder() {
    std::filesystem::path base;
    const auto& option = Core::CurrentOptions().user_path;
    if (option && !option->empty()) {
        const auto path = PathFromWide(Utf8ToWide(*option));
        platform::FileStatus status;
        if (platform::StatPath(path, status, true) == 0) {
            base = path;
            Log::Debug("user folder from --user-path: " + PathText(path));
        } else {
            Log::Warn("--user-path " + PathText(path) + " does not exist; using the game's own user folder");
        }
    }
    // Still empty when the option is absent, empty or names a path that does not exist, so a wrong
    // option costs a warning and not the run.
    if (base.empty()) {
        base = DefaultUserFolder(GameFolder());
        platform::FileStatus status;
        // The check only chooses the log line; the folder is returned even when it does not exist
        // yet.
        if (platform::StatPath(base, status) == 0 && status.is_directory) {
            Log::Debug("user folder: " + PathText(base));
        } else {
            Log::Warn("The game's user folder (" + PathText(base) +
                      ") does not exist yet; the game creates it on its first start");
        }
    }
    return base / "current";
}

std::filesystem::path DefaultUserFolder(const std::filesystem::path& game_folder) {
    std::filesystem::path local;
    if (!platform::GetKnownFolder(platform::KnownFolder::LocalAppData, local)) local.clear();
    return FindUserFolder(local, game_folder, ReadFileBytes);
}

std::filesystem::path FindUserFolder(const std::filesystem::path& local_data_folder,
                                     const std::filesystem::path& game_folder, const FileSource& source) {
    std::string bytes;
    std::string value;
    // An empty game folder is skipped, since the path would then be a bare startup.ini in the
    // current directory. An unreadable file or a missing value moves on to the next source.
    if (!game_folder.empty() && source(game_folder / "startup.ini", bytes) &&
        ReadIniValue(bytes, "filesystem", "UserPath", value)) {
        return ResolveIniPath(value, game_folder);
    }
    const auto beamng = local_data_folder / "BeamNG";
    // Each ini value is resolved against the folder of its own file: the game folder above, BeamNG
    // here.
    if (source(beamng / "BeamNG.Drive.ini", bytes) && ReadIniValue(bytes, "", "userFolder", value)) {
        return ResolveIniPath(value, beamng);
    }
    return beamng / "BeamNG.drive";
}

void PrepareUserFolder(const std::filesystem::path& game_folder) {
    Log::Game("found BeamNG.drive " + ReadVersion(game_folder) + " at " + PathText(game_folder));
    Log::Game("user folder at " + PathText(UserFolder()));
    const auto user = UserFolder();
    // `user` already ends in "current", so this is <base>/current/mods/multiplayer.
    ContentSync::RemoveManagedMods(user / "mods" / "multiplayer");
    EnableClientModInDb(user);
}

}  // namespace Game
