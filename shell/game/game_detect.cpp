/*
 * Searches the places where the game's folder may be recorded and judges what it finds. Each
 * source yields a path that must pass check_game_candidate before validate_game_folder turns it
 * into a reply; the first source with a reply ends the search. A source that is missing,
 * unreadable or names an unsuitable folder gives none, and the next one is asked. A folder the
 * player picked goes straight to validate_game_folder, so a bad choice is explained and not
 * skipped.
 */
#include "game/game_detect.h"

#include <algorithm>

#include "common/utf8.h"
#include "korvat/game_install.h"
#include "lib/path_argument.h"
#include "lib/strict_json.h"
#include "lib/text.h"
#include "platform/file.h"
#include "platform/known_folders.h"

namespace game {
namespace {

using platform::RegistryRoot;

constexpr const char* kNotFoundDetail =
    "Could not find a BeamNG.drive install. Browse to it, or launch the game once so Steam writes its path.";

// "D:\Games\BeamNG.drive\\" becomes "D:\Games\BeamNG.drive"; a text of separators alone becomes
// empty.
std::string without_trailing_separators(std::string text) {
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
}

bool is_folder(const std::string& path) {
    platform::FileStatus status;
    return !path.empty() && platform::StatPath(lib::path_from_text(path), status) == 0 && status.is_directory;
}

bool regular_file_at(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status) == 0 && status.is_regular;
}

std::filesystem::path executable_in(const std::string& folder) {
    return lib::path_from_text(folder) / "Bin64" / "BeamNG.drive.x64.exe";
}

// A whole file as UTF-8 text; none when it cannot be read, is longer than `max_bytes` or is
// not UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::string text;
    // Sanitising changes a text just where it is not valid UTF-8, so an unchanged result proves it
    // valid.
    if (platform::ReadRegularFile(path, max_bytes, text) != 0 || common::sanitize_utf8(text) != text)
        return std::nullopt;
    return text;
}

// Passes each trimmed line to `f` until it returns false. The bound includes text.size(), so a
// text ending in a line feed yields one last empty line: "a\n" gives "a" and "".
template <class F>
void for_each_line(const std::string& text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (!f(lib::trim_unicode_white(text.substr(start, end - start)))) return;
        start = end + 1;
    }
}

// The candidate test is wider than the final judgement: a folder with integrity.json but no Bin64
// executable passes, and its missing_exe reply ends the search.
std::optional<GameDetectReply> judged_if_candidate(const std::string& path) {
    if (!check_game_candidate(path)) return std::nullopt;
    return validate_game_folder(path);
}

std::optional<GameDetectReply> from_ini() {
    const auto local = platform::GetEnvironment("LOCALAPPDATA");
    if (!local) return std::nullopt;
    const auto text = read_utf8(lib::path_from_text(*local) / "BeamNG" / "BeamNG.Drive.ini", Game::kMaxIniBytes);
    if (!text) return std::nullopt;
    const std::string value = ini_install_path(*text);
    if (value.empty()) return std::nullopt;
    return judged_if_candidate(value);
}

std::optional<GameDetectReply> from_registry_value(RegistryRoot root, const std::string& key, const std::string& name) {
    const auto value = read_registry_string(root, key, name);
    if (!value) return std::nullopt;
    return judged_if_candidate(without_trailing_separators(*value));
}

std::optional<GameDetectReply> from_steam_libraries() {
    // The user's key and the machine's key hold the path under different value names.
    auto steam = read_registry_string(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
    if (!steam) steam = read_registry_string(RegistryRoot::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath");
    if (!steam) return std::nullopt;
    // Steam writes its path with forward slashes; the platform's own separator is used.
    for (char& c : *steam)
        if (c == '/') c = static_cast<char>(std::filesystem::path::preferred_separator);
    const auto vdf = read_utf8(lib::path_from_text(*steam) / "steamapps" / "libraryfolders.vdf", Game::kMaxVdfBytes);
    if (!vdf) return std::nullopt;
    // The libraries are tried in the file's order, and the first that holds a candidate wins.
    for (const auto& folder : steam_library_folders(*vdf))
        if (auto reply = judged_if_candidate(folder)) return reply;
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json reply_json(const GameDetectReply& reply) {
    // ordered_json keeps the members in the order they are set here; an unknown version is written
    // as null.
    nlohmann::ordered_json out;
    out["path"] = reply.path;
    out["version"] = reply.version ? nlohmann::ordered_json(*reply.version) : nullptr;
    out["ok"] = reply.ok;
    out["status"] = reply.status;
    out["detail"] = reply.detail;
    return out;
}

GameDetectReply validate_game_folder(const std::string& path) {
    GameDetectReply reply;
    // The reply shows the path without trailing separators, while the checks below use it as
    // given.
    reply.path = without_trailing_separators(path);
    if (!is_folder(path)) {
        reply.status = "invalid_path";
        reply.detail = "That folder does not exist";
        return reply;
    }
    // The version is read before the executable is looked for, so a missing_exe reply can carry
    // one too.
    reply.version = read_integrity_version(path);
    if (regular_file_at(executable_in(path))) {
        reply.ok = true;
        reply.status = "found";
        reply.detail = reply.version ? "Version " + *reply.version : "Install found, version unknown";
    } else {
        reply.status = "missing_exe";
        reply.detail = "No Bin64\\BeamNG.drive.x64.exe in this folder";
    }
    return reply;
}

bool check_game_candidate(const std::string& path) {
    if (!is_folder(path)) return false;
    const auto folder = lib::path_from_text(path);
    return regular_file_at(executable_in(path)) || regular_file_at(folder / "integrity.json") ||
           regular_file_at(folder / "BeamNG.drive.exe");
}

std::optional<std::string> read_registry_string(RegistryRoot root, const std::string& sub_key, const std::string& name) {
    platform::RegistryValue value;
    if (platform::ReadRegistryValue(root, sub_key, name, platform::RegistryView::View64, value) != 0) return std::nullopt;
    using platform::RegistryType;
    if (value.type != RegistryType::String && value.type != RegistryType::ExpandString &&
        value.type != RegistryType::MultiString)
        return std::nullopt;
    // Trailing NULs go before the inner ones become line feeds; the other way round, the
    // terminators would leave empty lines at the end. "A\0B\0\0" gives "A\nB".
    std::string text = common::sanitize_utf8(value.text);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The strings of a REG_MULTI_SZ, one a line.
    if (value.type == RegistryType::MultiString) std::replace(text.begin(), text.end(), '\0', '\n');
    if (lib::is_blank(text)) return std::nullopt;
    return text;
}

std::vector<std::string> steam_library_folders(const std::string& vdf) {
    std::vector<std::string> folders;
    for_each_line(vdf, [&](const std::string& line) {
        if (line.rfind("\"path\"", 0) != 0) return true;
        // The 6 skipped characters are "path" with its quotes. What remains must be a quoted value
        // of at least one character.
        const std::string rest = lib::trim_unicode_white(line.substr(6));
        if (rest.size() < 3 || rest.front() != '"' || rest.back() != '"') return true;
        std::string value = rest.substr(1, rest.size() - 2);
        // The file doubles its backslashes. After one is erased the search resumes behind the one
        // kept, so "D:\\\\Lib" with four gives two, not one.
        for (std::size_t at = value.find("\\\\"); at != std::string::npos; at = value.find("\\\\", at + 1))
            value.erase(at, 1);
        folders.push_back(lib::path_text(lib::path_from_text(value) / "steamapps" / "common" / "BeamNG.drive"));
        return true;
    });
    return folders;
}

std::optional<std::string> read_integrity_version(const std::string& folder) {
    const auto text = read_utf8(lib::path_from_text(folder) / "integrity.json", Game::kMaxGameListBytes);
    if (!text) return std::nullopt;
    const auto doc = lib::json::parse_bounded(*text);
    // The object test comes first, since indexing by name is valid for objects alone.
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return std::nullopt;
    std::string version = lib::trim_unicode_white(doc["version"].get<std::string>());
    if (version.empty()) return std::nullopt;
    return version;
}

std::string ini_install_path(const std::string& ini) {
    std::string text = ini;
    static const std::string kBom = "\xEF\xBB\xBF";
    while (text.rfind(kBom, 0) == 0) text.erase(0, kBom.size());
    std::string found;
    for_each_line(text, [&](const std::string& line) {
        if (line.rfind("installPath", 0) != 0) return true;
        // 11 is the length of "installPath". From `installPath = "D:\BeamNG"` the loop skips
        // blanks and the equals sign, and the quotes are then stripped to give D:\BeamNG.
        std::size_t at = 11;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '=' || line[at] == ':')) ++at;
        std::string value = lib::trim_unicode_white(line.substr(at));
        while (!value.empty() && value.front() == '"') value.erase(0, 1);
        while (!value.empty() && value.back() == '"') value.pop_back();
        // An empty value does not end the search; a later installPath line may still supply one.
        if (value.empty()) return true;
        found = value;
        return false;
    });
    return found;
}

GameDetectReply find_game_install() {
    if (auto reply = from_ini()) return *reply;
    if (auto reply = from_registry_value(RegistryRoot::CurrentUser, "Software\\BeamNG\\BeamNG.drive", "rootpath"))
        return *reply;
    // Both roots are tried with each uninstall key, the machine's before the user's.
    for (const RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser})
        for (const char* key : Game::SteamUninstallKeys())
            if (auto reply = from_registry_value(root, key, "InstallLocation")) return *reply;
    if (auto reply = from_steam_libraries()) return *reply;
    GameDetectReply none;
    none.status = "not_found";
    none.detail = kNotFoundDetail;
    return none;
}

}  // namespace game
