// The INI files of the game (startup.ini, BeamNG.Drive.ini) as both halves read them: one line
// walk, with the trimming each half's readers are given (ASCII blanks for the core's, Unicode
// white space for the shell's).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

using IniTrim = std::string_view (*)(std::string_view);

// The first non-empty value of `key` in `section` (any section, and before the first, when
// `section` is empty); names compare without regard to ASCII case. A line is trimmed; ';' and
// '#' begin comments; "[name]" opens a section; the value after the first '=' is trimmed,
// stripped of every leading and trailing double quote and trimmed again. Lines end at '\n'.
std::optional<std::string> read_ini_value(std::string_view text, std::string_view section, std::string_view key,
                                          IniTrim trim);

// The environment's value of a name, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// %NAME% references expanded; an unset one stays as written, and nothing after a "%%" or an
// unclosed '%' is expanded. The names left unexpanded are added to `unset` when it is given.
std::string expand_percent_vars(std::string_view text, const EnvironmentLookup& lookup,
                                std::vector<std::string>* unset = nullptr);
// An ini value's UTF-8 text as a path of this platform, with backslashes separating components
// on every platform, as the game writes them. Nothing else is changed.
std::filesystem::path ini_text_path(std::string_view text);

}  // namespace common
