// Starting the program when the user signs in. Windows: the value `name` of the current user's
// key Software\Microsoft\Windows\CurrentVersion\Run, holding the quoted program path. POSIX:
// the nearest equivalent, an XDG autostart entry $XDG_CONFIG_HOME/autostart/<name>.desktop
// (default ~/.config/autostart), its name in small letters.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Which step failed, so that callers can say what could not be done.
enum class AutostartStep {
    None,   // success
    Open,   // the settings (the Run key, the autostart folder) could not be opened or made
    Change  // the entry could not be written or removed
};
struct AutostartResult {
    AutostartStep failed = AutostartStep::None;
    int error = 0;  // system error number when failed
    bool ok() const { return failed == AutostartStep::None; }
};

// Sets the entry to start `program`, replacing an earlier one. A path that the entry cannot
// hold as it is (a control character, text that is not UTF-8) is refused with EINVAL rather
// than written in a form that would start something else.
AutostartResult EnableAutostart(const std::string& name, const std::filesystem::path& program);
// Removes the entry; an entry or settings that do not exist count as removed.
AutostartResult DisableAutostart(const std::string& name);

// POSIX: the entry's file; Windows: empty (the entry is a registry value).
std::filesystem::path AutostartEntryPath(const std::string& name);

}  // namespace platform
