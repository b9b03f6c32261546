/*
 * Finds the user's folders from XDG variables, HOME and the password database, and answers some
 * Windows variable names with them. GetKnownFolder builds on XdgFolder and HomeFolder, where an
 * empty path means not found. GetEnvironment goes through it when a Windows name is not set.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

std::filesystem::path HomeFolder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    return home && *home ? std::filesystem::path(home) : std::filesystem::path{};
}

// An XDG variable counts only when it holds an absolute path, as the XDG rules say.
std::filesystem::path XdgFolder(const char* variable, const char* default_under_home) {
    if (const char* v = std::getenv(variable); v && *v == '/') return v;
    const auto home = HomeFolder();
    // An empty home is passed on as it is; joining it would give a path relative to the current
    // folder.
    return home.empty() ? home : home / default_under_home;
}

}  // namespace

bool GetKnownFolder(KnownFolder folder, std::filesystem::path& out) {
    switch (folder) {
        case KnownFolder::LocalAppData: out = XdgFolder("XDG_DATA_HOME", ".local/share"); break;
        case KnownFolder::RoamingAppData: out = XdgFolder("XDG_CONFIG_HOME", ".config"); break;
        case KnownFolder::Documents: out = XdgFolder("XDG_DOCUMENTS_DIR", "Documents"); break;
        case KnownFolder::Profile: out = HomeFolder(); break;
    }
    return !out.empty();
}

std::optional<std::string> GetEnvironment(const std::string& name) {
    // A variable that is really set wins, even when its value is empty.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    KnownFolder folder;
    // With HOME=/home/u and no XDG_DATA_HOME, LOCALAPPDATA gives /home/u/.local/share.
    if (name == "LOCALAPPDATA") {
        folder = KnownFolder::LocalAppData;
    } else if (name == "APPDATA") {
        folder = KnownFolder::RoamingAppData;
    } else if (name == "USERPROFILE") {
        folder = KnownFolder::Profile;
    } else {
        return std::nullopt;
    }
    std::filesystem::path path;
    if (!GetKnownFolder(folder, path)) return std::nullopt;
    return path.string();
}

// No value removes the variable, after which GetEnvironment may answer from the folders again.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

// Candidates only: neither is checked for existence.
std::vector<std::filesystem::path> DefaultSteamFolders() {
    const auto home = HomeFolder();
    if (home.empty()) return {};
    return {home / ".steam" / "steam", home / ".local" / "share" / "Steam"};
}

}  // namespace platform
