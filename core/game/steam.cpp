/*
 * Finds the game through Steam, finds Steam itself, and tells Steam installations from other ones.
 * The search for the game goes from a Steam folder to its libraryfolders.vdf, from there to the
 * listed libraries, and hands each library's game path to CheckCandidate until one is accepted.
 * The functions keep no state between calls and report failure through an empty or false result,
 * or a log line.
 */
#include "game/steam.h"

#include "game/game_folder.h"
#include "game/registry_string.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "base/log.h"
#include "base/outside_file.h"

namespace Game {
namespace {

using platform::RegistryRoot;
using platform::RegistryView;

constexpr const char* kLibraryLabel = "Steam libraryfolders.vdf";

bool ExistsAnyKind(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status, true) == 0;
}

std::filesystem::path VdfIn(const std::filesystem::path& steam_folder) {
    return steam_folder / "steamapps" / "libraryfolders.vdf";
}

// A REG_SZ value read the way Steam's own values are: into a buffer of 2048 bytes, so a value
// of 1024 UTF-16 units or more does not fit and counts as unreadable.
bool ReadSteamValue(RegistryRoot root, const std::string& key, const std::string& name, std::filesystem::path& out) {
    platform::RegistryValue value;
    if (platform::ReadRegistryValue(root, key, name, RegistryView::View64, value) != 0) return false;
    if (value.type != platform::RegistryType::String) return false;
    WideString text = Utf8ToWide(value.text);
    // The text is cut at its first NUL before it is measured, so padding after the NUL does not
    // count: 1023 units pass, 1024 fail. On every failure `out` keeps its old value.
    if (const auto nul = text.find(u'\0'); nul != WideString::npos) text.resize(nul);
    if (text.size() >= 1024) return false;
    out = PathFromWide(text);
    return true;
}

}  // namespace

bool SearchSteamLibraries() {
    WideString steam = ReadRegistryString(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
    if (steam.empty()) steam = ReadRegistryString(RegistryRoot::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath");
    // A Steam folder named by the registry settles the search: when its libraries lack the game,
    // the result is false and the default folders below are not tried.
    if (!steam.empty()) return SteamCommonFolder(VdfIn(PathFromWide(steam)), kLibraryLabel);
    // No registry on Linux: Steam's own folders, where it keeps them.
    for (const auto& folder : platform::DefaultSteamFolders()) {
        if (SteamCommonFolder(VdfIn(folder), kLibraryLabel)) return true;
    }
    return false;
}

bool SteamCommonFolder(const std::filesystem::path& vdf, const std::string& label) {
    platform::FileStatus status;
    if (platform::StatPath(vdf, status) != 0) return false;
    for (const auto& library : SteamLibraryFolders(vdf)) {
        // The first accepted library ends the loop, so file order decides when several hold the
        // game.
        if (CheckCandidate(WideFromPath(library / "steamapps" / "common" / "BeamNG.drive"), label)) return true;
    }
    return false;
}

std::vector<std::filesystem::path> SteamLibraryFolders(const std::filesystem::path& vdf) {
    std::vector<std::filesystem::path> libraries;
    std::string content;
    if (Core::ReadOutsideFile(vdf, kMaxVdfBytes, content, "its libraries are not searched for the game") != 0)
        return libraries;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        // Moved on before the checks below, so that a skipped line cannot be read again forever.
        // After a last line without a newline this is one past the size, which also ends the loop.
        start = end + 1;
        if (line.size() < 6) continue;
        const auto key = line.find("\"path\"");
        if (key == std::string::npos) continue;
        // The search starts behind the six characters of the quoted key, so the key's own quotes
        // are not taken for the value's. In a line "path"  "D:\\Games" with two spaces between,
        // key is 0, open is 8 and close is 18.
        const auto open = line.find('"', key + 6);
        if (open == std::string::npos) continue;
        const auto close = line.find('"', open + 1);
        if (close == std::string::npos) continue;
        std::string value;
        for (std::size_t i = open + 1; i < close; ++i) {
            value.push_back(line[i]);
            // Of a doubled backslash one is kept and the second skipped, so D:\\Games in the file
            // becomes D:\Games. A single backslash stays as it is.
            if (line[i] == '\\' && i + 1 < close && line[i + 1] == '\\') ++i;
        }
        if (value.empty()) continue;
        // A value that is not UTF-8 names no folder we could find; an empty path here would
        // make the search look in the current folder instead.
        const WideString wide = Utf8ToWideStrict(value);
        if (!wide.empty()) libraries.push_back(PathFromWide(wide));
    }
    return libraries;
}

std::filesystem::path FindSteam() {
    std::filesystem::path value;
    // SteamExe is tested as the path of the program itself, while InstallPath below is a folder
    // that still needs steam.exe added.
    if (ReadSteamValue(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamExe", value) && !value.empty() &&
        ExistsAnyKind(value)) {
        return value;
    }
    // The second key is read only when the first cannot be read; a readable first value is used
    // even if no steam.exe lies there.
    if (ReadSteamValue(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath", value) ||
        ReadSteamValue(RegistryRoot::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath", value)) {
        const auto exe = value / "steam.exe";
        if (ExistsAnyKind(exe)) return exe;
    }
    return {};
}

bool IsSteamInstall(const std::filesystem::path& game_folder) {
    // A path ending in a separator has an empty file name, which would shift the parent steps
    // below by one level. The loop strips that ending and stops at a bare root, whose parent is
    // itself.
    auto folder = game_folder;
    while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
    // For <library>/steamapps/common/BeamNG.drive two steps up give steamapps, where the manifest
    // is looked for.
    if (folder.has_filename() && ExistsAnyKind(folder.parent_path().parent_path() / "appmanifest_284160.acf")) {
        return true;
    }
    // Without the manifest, a folder named steamapps in any letter case, anywhere on the way up,
    // is enough. The walk ends at the root, which has no file name.
    for (auto p = folder; p.has_filename(); p = p.parent_path()) {
        if (ToLowerAscii(PathText(p.filename())) == "steamapps") return true;
    }
    return false;
}

void AddWineSteamKey() {
    // Without Wine's own key nothing is written, so an ordinary Windows registry stays untouched.
    if (!platform::RegistryKeyExists(RegistryRoot::CurrentUser, "Software\\Wine", RegistryView::View64)) return;
    if (!platform::GetEnvironment("USER")) return;
    const std::string key = "Software\\Valve\\Steam\\Apps\\284160";
    if (platform::CreateRegistryKey(RegistryRoot::CurrentUser, key, RegistryView::View64) != 0) {
        Log::Error("Running under Wine, but could not create Steam's key for BeamNG.drive; the game may not start");
        return;
    }
    if (platform::WriteRegistryString(RegistryRoot::CurrentUser, key, "Name", "BeamNG.drive", RegistryView::View64) !=
        0) {
        Log::Error("Running under Wine, but could not write Steam's key for BeamNG.drive; the game may not start");
        return;
    }
    Log::Core("Running under Wine/Proton: added Steam's key for BeamNG.drive");
}

}  // namespace Game
