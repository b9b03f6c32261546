/*
 * Finds the game's user folder from the environment and the game's ini files, and derives the
 * mod's paths from it. game_user_dir tries its sources in order: a file that is missing,
 * unreadable or without the value passes the search on, while a value that is found settles it,
 * even when folder_from_ini then refuses it. The files are read afresh on each call, and nothing
 * is cached or written. archive_path and dev_copy_path expect the folder that game_user_dir
 * returned.
 */
#include "modinstall/user_folder.h"

#include <vector>

#include "common/ini.h"
#include "common/text.h"
#include "common/utf8.h"
#include "korvat/game_install.h"
#include "lib/local_app_data.h"
#include "platform/file.h"
#include "platform/known_folders.h"

namespace modinstall {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The look-up handed to common::expand_percent_vars, which both expansions in this file share.
std::optional<std::string> environment(const std::string& name) { return platform::GetEnvironment(name); }

// One of the game's ini files as UTF-8 text; none when it is missing, unreadable, longer than
// the core reads either or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::string bytes;
    if (platform::ReadRegularFile(path, Game::kMaxIniBytes, bytes) != 0) return std::nullopt;
    if (!common::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// A folder named by an ini file, expanded and checked.
lib::Result<std::filesystem::path> folder_from_ini(const std::string& value, const std::filesystem::path& file) {
    std::vector<std::string> unset;
    const std::string text = common::expand_percent_vars(value, environment, &unset);
    const std::string where = " (\"" + text + "\" in " + path_text(file) + ")";
    // Tested before the path itself, because a text such as "C:\%NAME%\x" is absolute whether or
    // not NAME is set and would pass the next check. When several variables are unset, the message
    // names the first one in the list.
    if (!unset.empty()) {
        return lib::fail("BeamNG's user folder names the environment variable " + unset.front() +
                         ", which is not set" + where);
    }
    std::filesystem::path folder = common::ini_text_path(text);
    // On Windows an absolute path needs both a drive or share and a root, so "Games\BeamNG" and
    // "\Games" are both refused.
    if (!folder.is_absolute()) return lib::fail("BeamNG's user folder is not an absolute path" + where);
    return folder;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    // u8string gives UTF-8 whatever the system's code page is. The cast only views those bytes as
    // char, and `text` must outlive the view, which it does until the return.
    const std::u8string text = path.u8string();
    return common::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// `start` moves on only after a full match of three bytes, so it never passes the end of the text
// and the substr below cannot throw. Two marks give a start of 6; a text of marks alone leaves an
// empty view.
std::optional<std::string> read_ini_value(const std::string& text, const std::string& section, const std::string& key) {
    // Every byte-order mark at the start goes, not only the first.
    std::size_t start = 0;
    while (text.compare(start, kBom.size(), kBom) == 0) start += kBom.size();
    return common::read_ini_value(std::string_view(text).substr(start), section, key, &common::trim_unicode_white);
}

// Passes no list for unset names, so unlike folder_from_ini it gives the caller no sign that a
// reference stayed unexpanded.
std::string expand_env_vars(const std::string& text) { return common::expand_percent_vars(text, environment); }

lib::Result<std::filesystem::path> game_user_dir(const std::optional<std::string>& game_dir) {
    // Without the variable even a usable startup.ini is not consulted.
    const auto local = lib::local_app_data();
    if (!local) return lib::fail(std::string(kNoLocalAppDataText));
    if (!local->is_absolute())
        return lib::fail("LOCALAPPDATA (" + path_text(*local) + ") is not an absolute path, so BeamNG's user folder cannot be found");
    // An empty folder counts as none; joined with the file name it would mean a "startup.ini" in
    // the working folder.
    if (game_dir && !game_dir->empty()) {
        // Built from char8_t so that the text is taken as UTF-8; on Windows a plain std::string
        // would be read in the active code page and folders with non-ASCII names would be missed.
        const auto file = std::filesystem::path(std::u8string(game_dir->begin(), game_dir->end())) / "startup.ini";
        if (auto text = read_text_file(file)) {
            if (auto value = read_ini_value(*text, "filesystem", "UserPath")) return folder_from_ini(*value, file);
        }
    }
    const auto beamng = *local / "BeamNG";
    const auto file = beamng / "BeamNG.Drive.ini";
    if (auto text = read_text_file(file)) {
        // The empty section lets the key count wherever it stands in the file.
        if (auto value = read_ini_value(*text, "", "userFolder")) return folder_from_ini(*value, file);
    }
    return beamng / "BeamNG.drive";
}

std::filesystem::path archive_path(const std::filesystem::path& user_dir) {
    return user_dir / "current" / "mods" / "multiplayer" / "Korvat.zip";
}

std::filesystem::path dev_copy_path(const std::filesystem::path& user_dir) {
    return user_dir / "current" / "mods" / "unpacked" / "korvat";
}

}  // namespace modinstall
