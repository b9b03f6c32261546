#include "content/managed_mods.h"

#include <cerrno>
#include <vector>

#include "content/mod_cache.h"
#include "content/sha256.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/outside_file.h"
#include "base/text.h"

namespace ContentSync {
namespace {

constexpr const char* kManifestName = ".korvat-managed.json";
// A name and a digest for each mod the launcher installed.
constexpr std::uint64_t kMaxManifestBytes = 16 << 20;

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Members of the manifest that name a folder entry, matched without regard to ASCII case: the
// keys are lower-cased, and on a case-sensitive file system the file keeps the case the server
// gave it.
std::vector<std::string> EntriesNamed(const std::vector<platform::DirEntry>& listing, const std::string& key) {
    const std::string wanted = ToLowerAscii(key);
    std::vector<std::string> names;
    for (const auto& entry : listing) {
        if (ToLowerAscii(entry.name) == wanted) names.push_back(entry.name);
    }
    return names;
}

}  // namespace

std::mutex& InstallLock() {
    static std::mutex lock;
    return lock;
}

bool IsInstallableName(const std::string& file_name) {
    if (file_name.empty() || file_name == "." || file_name == "..") return false;
    if (ToLowerAscii(file_name) == "korvat.zip") return false;
    if (file_name.find_first_of("/\\") != std::string::npos) return false;
    if (file_name.size() >= 2 && IsDriveLetter(file_name[0]) && file_name[1] == ':') return false;
    // Windows forms the record could name: a stream of another file ("a.zip:b.zip") or a
    // device ("aux.zip"), which removing or hashing would reach instead of a mod.
    if (file_name.find(':') != std::string::npos || IsWindowsDeviceName(file_name)) return false;
    std::string stem;
    std::string extension;
    SplitStemExtension(file_name, stem, extension);
    return ToLowerAscii(extension) == ".zip";
}

std::filesystem::path TempPathFor(const std::filesystem::path& target) { return platform::SideFileName(target); }

bool ReadManagedManifest(const std::filesystem::path& mods_folder, nlohmann::json& manifest) {
    const auto path = mods_folder / kManifestName;
    platform::FileStatus status;
    const int error = platform::StatPath(path, status, true);
    if (error == ENOENT) {
        manifest = nlohmann::json::object();
        return true;
    }
    if (error != 0) {
        manifest = nlohmann::json::object();
        return false;
    }
    if (status.is_symlink || !status.is_regular) return false;
    std::string content;
    if (Core::ReadOutsideFile(path, kMaxManifestBytes, content, "the managed mods are left where they are") != 0)
        return false;
    manifest = nlohmann::json::parse(content, nullptr, false, false);
    return manifest.is_object();
}

bool SaveManagedManifest(const std::filesystem::path& mods_folder, const nlohmann::json& manifest) {
    const auto path = mods_folder / kManifestName;
    const std::string text = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return platform::WriteFileVia(TempPathFor(path), path, text) == 0;
}

void RemoveManagedMods(const std::filesystem::path& mods_folder) {
    std::lock_guard<std::mutex> lock(InstallLock());
    nlohmann::json manifest;
    if (!ReadManagedManifest(mods_folder, manifest) || manifest.empty()) return;
    std::vector<platform::DirEntry> listing;
    if (const int error = platform::ListFolder(mods_folder, listing); error != 0) {
        // Without the listing nothing can be told apart: an emptied record would forget every
        // managed copy still on disk, and those would then pass for the player's own files.
        Log::Warn("Could not list the mods folder to remove the managed mods (" + platform::SystemErrorText(error) +
                  "); their record is kept");
        return;
    }
    auto kept = nlohmann::json::object();
    for (auto it = manifest.begin(); it != manifest.end(); ++it) {
        if (!IsInstallableName(it.key()) || !it.value().is_string()) continue;
        const std::string recorded = it.value().get<std::string>();
        for (const auto& name : EntriesNamed(listing, it.key())) {
            const auto file = mods_folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
            platform::FileStatus status;
            const int stat_error = platform::StatPath(file, status, true);
            if (stat_error == ENOENT || (stat_error == 0 && !status.is_regular)) continue;
            const std::string digest = stat_error == 0 ? ToLowerAscii(Sha256File(file)) : std::string{};
            // A copy that cannot be looked at may still be ours: it stays recorded.
            if (digest.empty()) {
                kept[it.key()] = recorded;
                continue;
            }
            if (digest != recorded) continue;
            // A copy that stays on disk must stay recorded: forgotten, it would count as the
            // player's own file and block the next install of that mod.
            if (platform::RemoveFile(file) != 0) kept[it.key()] = recorded;
        }
    }
    if (!SaveManagedManifest(mods_folder, kept)) Log::Error("Could not update managed-mod manifest");
}

}  // namespace ContentSync
