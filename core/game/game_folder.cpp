/*
 * Finds the folder of the installed game and keeps it for later callers. FindGameFolder tries the
 * option first; SearchGameFolder then asks the ini file, the registry and the Steam libraries in
 * turn and stops at the first hit. The sources read here pass their raw text to CheckCandidate,
 * which trims, expands and tests it and stores the folder only when the test passes. GameFolder
 * hands out copies, so a later search can replace the stored path at any time.
 */
#include "game/game_folder.h"

#include <array>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "game/ini.h"
#include "game/registry_string.h"
#include "game/steam.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/log.h"
#include "base/options.h"
#include "base/outside_file.h"
#include "base/path_text.h"

namespace Game {
namespace {

using platform::RegistryRoot;

constexpr const char* kNotFound =
    "BeamNG.drive was not found. Choose its folder (the launcher's Settings > Game, or --game-dir), or start "
    "the game once so it records where it is.";

// Guards g_game_folder, which CheckCandidate writes and GameFolder copies out.
std::mutex g_folder_mutex;
std::filesystem::path g_game_folder;

bool IsLeadingTrim(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'"'; }
// Separators are trimmed at the end only: CheckCandidate appends its own one there, while leading
// separators can be the start of a network path and must stay.
bool IsTrailingTrim(char16_t c) { return IsLeadingTrim(c) || c == u'/' || c == u'\\'; }

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsNameChar(char16_t c) { return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_'; }

WideString EnvironmentValue(const WideString& name) {
    const auto value = platform::GetEnvironment(WideToUtf8Lenient(name));
    return value ? Utf8ToWide(*value) : WideString{};
}

// The last argument is no_follow, so a link is looked at itself and not its target. A directory of
// the right name counts as much as a file.
bool ExistsAnyKind(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status, true) == 0;
}

// Each failure here only returns false, so that SearchGameFolder goes on to its next source.
bool CheckIniCandidate() {
    std::filesystem::path local;
    if (!platform::GetKnownFolder(platform::KnownFolder::LocalAppData, local)) return false;
    std::string content;
    if (Core::ReadOutsideFile(local / "BeamNG" / "BeamNG.Drive.ini", kMaxIniBytes, content,
                              "looking for the game in the registry and Steam") != 0)
        return false;
    const std::string value = ReadInstallPathIni(content);
    if (value.empty()) return false;
    // Text that is not valid UTF-8 becomes empty in the strict conversion, and CheckCandidate
    // turns an empty candidate down. No folder with replaced characters is ever tested.
    if (CheckCandidate(Utf8ToWideStrict(value), "BeamNG.Drive.ini")) return true;
    Log::Debug("BeamNG.Drive.ini points at a folder without the game; trying the registry and Steam");
    return false;
}

// Whether the registry could be read for the search. POSIX's stand-in file may be anything
// another program put there; its reads then answer "missing", so the search says once why the
// registry gave nothing (Windows has no such file).
bool RegistryReadable() {
    const int error = platform::RegistryStoreError();
    if (error == 0) return true;
    const std::string instead = "the game search goes on without the registry";
    const auto file = platform::RegistryStoreFile();
    // EINVAL stands for contents that were read but are no JSON object, so it gets its own
    // wording; other errors go through the common text for unreadable files.
    Log::Error(error == EINVAL ? PathText(file) + " cannot be read: it is not a JSON object; " + instead
                               : Core::CannotReadText(file, error, platform::kMaxRegistryStoreBytes, instead));
    return false;
}

}  // namespace

// The same uninstall entry in the two registry views: the plain one first, then WOW6432Node, where
// 64-bit Windows keeps the entries of 32-bit programs.
const std::array<const char*, 2>& SteamUninstallKeys() {
    static const std::array<const char*, 2> keys = {
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 284160",
        "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 284160",
    };
    return keys;
}

std::filesystem::path PathFromWide(const WideString& text) {
    const std::string utf8 = WideToUtf8Lenient(text);
    // The char8_t string makes the path constructor read the bytes as UTF-8. A plain std::string
    // would be read in the narrow code page on Windows and spoil non-ASCII folder names.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

WideString WideFromPath(const std::filesystem::path& path) { return Utf8ToWide(PathText(path)); }

WideString Utf8ToWideStrict(const std::string& text) {
    // Sanitising changes only invalid text, so a difference from the original shows a bad
    // sequence.
    return SanitizeUtf8(text) == text ? Utf8ToWide(text) : WideString{};
}

void FindGameFolder() {
    const std::string& option = Core::CurrentOptions().game_dir;
    if (!option.empty()) {
        if (CheckCandidate(Utf8ToWide(option), "--game-dir")) return;
        // A wrong option is not fatal: the run warns and searches as if none had been given.
        Log::Warn("--game-dir is not a BeamNG.drive folder; searching for the game");
    }
    if (SearchGameFolder()) return;
    Log::Error(kNotFound);
    // Finish throws, so a normal return from this function means that a folder was found.
    Core::Finish(4, kNotFound);
}

std::filesystem::path GameFolder() {
    // The copy is made under the lock, since a reference would let a caller read the path while
    // CheckCandidate replaces it.
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    return g_game_folder;
}

StrictPaths StrictCheckPaths() { return {ExecutablePath(), LauncherDirectory(), Core::CacheFolder()}; }

const ImageNames& GameImageNames() {
    static const ImageNames names{"BeamNG.drive.x64.exe", "BeamNG.drive.exe"};
    return names;
}

bool SearchGameFolder() {
    if (CheckIniCandidate()) return true;
    if (CheckCandidate(ReadRegistryString(RegistryRoot::CurrentUser, "Software\\BeamNG\\BeamNG.drive", "rootpath"),
                       "HKCU Software\\BeamNG\\BeamNG.drive")) {
        return true;
    }
    // With an unreadable store the uninstall keys would all come back as missing, so they are
    // skipped and the Steam libraries are tried directly.
    if (!RegistryReadable()) return SearchSteamLibraries();
    for (const char* key : SteamUninstallKeys()) {
        // For each key the machine-wide entry goes before the user's own; the second read happens
        // only when the first gives no game folder.
        if (CheckCandidate(ReadRegistryString(RegistryRoot::LocalMachine, key, "InstallLocation"),
                           "Steam App 284160 registry") ||
            CheckCandidate(ReadRegistryString(RegistryRoot::CurrentUser, key, "InstallLocation"),
                           "Steam App 284160 registry (HKCU)")) {
            return true;
        }
    }
    return SearchSteamLibraries();
}

bool CheckCandidate(WideString candidate, const std::string& label) {
    std::size_t start = 0;
    while (start < candidate.size() && IsLeadingTrim(candidate[start])) ++start;
    candidate.erase(0, start);
    while (!candidate.empty() && IsTrailingTrim(candidate.back())) candidate.pop_back();
    // Reached by a missing value as well as by text made only of blanks, quotes or separators.
    if (candidate.empty()) return false;
    const WideString expanded = ExpandPathVars(candidate);
    if (!HasGameFiles(PathFromWide(expanded))) return false;
    std::filesystem::path folder = PathFromWide(expanded);
    folder += std::filesystem::path::preferred_separator;
    {
        // Taken only after the disk checks, so readers never wait for them, and a failed candidate
        // leaves the earlier folder in place.
        std::lock_guard<std::mutex> lock(g_folder_mutex);
        g_game_folder = folder;
    }
    Log::Debug(Utf8ToWide("GameDir from " + label + ": ") + WideFromPath(folder));
    return true;
}

bool HasGameFiles(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    platform::FileStatus status;
    if (platform::StatPath(folder, status) != 0 || !status.is_directory) return false;
    return ExistsAnyKind(folder / "Bin64" / "BeamNG.drive.x64.exe") || ExistsAnyKind(folder / "integrity.json") ||
           ExistsAnyKind(folder / "BeamNG.drive.exe");
}

// One pass from left to right; inserted values are not scanned again, so a variable that refers to
// itself cannot loop. A reference without its closing mark or without a name is copied as it
// stands.
WideString ExpandPathVars(const WideString& text) {
    WideString out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u'%') {
            const auto close = text.find(u'%', i + 1);
            // An empty name is no reference: the first '%' is copied and the scan resumes at the
            // next one. With A set to x, "%%A%" gives "%x".
            if (close != WideString::npos && close > i + 1) {
                out += EnvironmentValue(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        } else if (c == u'$' && i + 1 < text.size() && text[i + 1] == u'{') {
            const auto close = text.find(u'}', i + 2);
            if (close != WideString::npos && close > i + 2) {
                out += EnvironmentValue(text.substr(i + 2, close - i - 2));
                i = close + 1;
                continue;
            }
        } else if (c == u'$' && i + 1 < text.size() && (IsAsciiLetter(text[i + 1]) || text[i + 1] == u'_')) {
            // The name runs to the first character that is no letter, digit or underscore: in
            // "$HOME/x" end stops at 5 and HOME is looked up. A digit cannot start a name, so "$1"
            // stays literal.
            std::size_t end = i + 1;
            while (end < text.size() && IsNameChar(text[end])) ++end;
            out += EnvironmentValue(text.substr(i + 1, end - i - 1));
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string ReadVersion(const std::filesystem::path& game_folder) {
    std::string content;
    if (Core::ReadOutsideFile(game_folder / "integrity.json", kMaxGameListBytes, content,
                              "the game's version is not known") != 0)
        return {};
    // With exceptions turned off, malformed JSON gives a discarded value, which the is_object test
    // below also catches.
    const auto doc = nlohmann::json::parse(content, nullptr, false);
    if (!doc.is_object()) return {};
    const auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) return {};
    std::string version;
    // Other characters are dropped one by one: "v0.32.5" gives "0.32.5".
    for (char c : it->get<std::string>()) {
        if ((c >= '0' && c <= '9') || c == '.') version.push_back(c);
    }
    return version;
}

}  // namespace Game
