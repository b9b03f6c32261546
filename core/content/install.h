// Putting a verified mod from the cache into the game's mods folder for multiplayer.
#pragma once

#include <filesystem>
#include <functional>

#include "content/mod.h"

namespace ContentSync {

enum InstallResult : int {
    kInstalled = 0,    // in place: installed now, or an identical copy was there
    kBadCopy = 1,      // the cache copy (or the copy made of it) does not match; fetch it again
    kInstallFailed = 2 // Error line written; after the name check the join has been ended
};

// Installs `mod` into `mods_folder`; `target` receives the target path once the folder exists.
// An existing file is replaced only when the manifest records it as the launcher's unchanged
// copy. `end_join` is what ends the join (the join's terminate flag); called on every failure
// after the name check. `cancelled` is looked at between the pieces of the copy; once it says
// true the copy is abandoned (no file left behind) and the result is kInstallFailed.
int InstallMod(const Mod& mod, const std::filesystem::path& mods_folder, std::filesystem::path& target,
               const std::function<void()>& end_join = {}, const std::function<bool()>& cancelled = {});

}  // namespace ContentSync
