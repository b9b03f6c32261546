// Launcher.cfg: the settings file in the launcher folder, a JSON object with comments allowed,
// written with the defaults when it is missing. Its values override the built-in defaults and
// are overridden by the command line.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace Config {

// The text written to a missing Launcher.cfg.
extern const char* const DefaultText;

// Reads (or, with `create`, writes through a side file) Launcher.cfg in `launcher_folder` and
// applies it. Ends the run with code 1 when the file is there but is not a regular file, is
// unreadable or is not JSON, or when it cannot be written.
// The members named in `overridden` (the command line replaces them) are neither judged nor
// applied.
void Load(bool create, const std::filesystem::path& launcher_folder, const std::set<std::string>& overridden = {});
// Applies the members of the object to the options and the cache folder, in the order Port,
// DefaultServer, ServerFingerprint, CacheDirectory, Name, Dev, passing over those in
// `overridden`. A port, server or fingerprint the run cannot use ends it (Core::RefuseSetting);
// a member of another type keeps the earlier value with a Warn line naming the member and its
// type, except a fingerprint, which is refused.
void Apply(const nlohmann::json& object, const std::set<std::string>& overridden = {});
std::optional<std::string> StringMember(const nlohmann::json& object, const std::string& key);
// Parses the file's text with comments allowed (common/launcher_cfg.h, the shell's reader too);
// a discarded value when it is not UTF-8 or not JSON.
nlohmann::json Parse(const std::string& text);

}  // namespace Config
