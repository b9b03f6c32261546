// The small INI readers that the game's own files need: the installPath line of
// BeamNG.Drive.ini, and section/key lookups in startup.ini and BeamNG.Drive.ini.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "korvat/game_install.h"

namespace Game {

// kMaxIniBytes, the most of one of the game's ini files that is read: korvat/game_install.h.

// The value of the first installPath line before any section header, unchanged after its '='
// (the candidate check trims it); empty when there is none.
std::string ReadInstallPathIni(const std::string& content);

// Looks up `key` in `section` (any section, and before the first, when `section` is empty);
// names compare without regard to case. An empty value does not count. The out value is left
// alone when nothing is found.
bool ReadIniValue(const std::string& text, const std::string& section, const std::string& key, std::string& value);
std::string TrimIniText(const std::string& text);
bool IniNameEquals(const std::string& a, const std::string& b);

// %NAME% references of the narrow environment; an unset one stays as written, and nothing after
// a "%%" or an unclosed '%' is expanded. The names left unexpanded are added to `unset` when
// it is given.
std::string ExpandPercentVars(const std::string& text, std::vector<std::string>* unset = nullptr);
// An ini value's text as a path of this platform: UTF-8, with backslashes separating components
// on every platform, as the game writes them. Nothing else is changed.
std::filesystem::path IniTextPath(const std::string& text);
// An ini value as a path: absolute ones (drive or root name) unchanged, others joined to `base`,
// then lexically normalised. Backslashes separate components on every platform, as the game
// writes them.
std::filesystem::path ResolveIniPath(const std::string& value, const std::filesystem::path& base);

}  // namespace Game
