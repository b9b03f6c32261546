// The command line of a run: the last layer of the settings, over Launcher.cfg and the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/options.h"

namespace Core {

// Logs the command line (secrets redacted) and applies every option to `options` and the cache
// folder. A value that the run cannot use for the port, the server or its fingerprint ends the
// run (RefuseSetting): going on without it would listen where the game does not look, join
// nothing, or trust whatever certificate comes first. So does an option without its value.
// Any other rejected value is an Error line and the field keeps its earlier value.
void ParseOptions(int argc, char** argv, Options& options);
// Every element from element 0, joined by single spaces, with each secret in it replaced by
// "<redacted>": the element after "--ticket", the value of any "NAME=value" element whose name
// looks like a ticket option (--ticket=..., --account-ticket=..., -Ticket=...), and the element
// after such a name written another way (-ticket, --Ticket) unless it begins with '-'.
std::string CommandLineForLog(int argc, char** argv);
// What the whole command line asks for before any of it is applied, read the way ParseOptions
// reads it (an option's value is never taken for an option; nothing after "--" or "--game").
struct CommandLineScan {
    std::optional<std::string> data_dir;  // the last "--data-dir" value
    // "<option> needs <what> after it" for the first option that ends the command line without
    // its value, and the code that ends the run for it.
    std::optional<std::string> missing_value;
    int missing_code = 0;
    // The Launcher.cfg members whose value an option replaces ("Port", "DefaultServer", ...).
    std::set<std::string> overridden_members;
    bool help = false;     // "-h" or "--help"
    bool version = false;  // "--version"
};
CommandLineScan ScanCommandLine(int argc, char** argv);
// The console program's usage: one line per option, from the same table ParseOptions reads.
std::string UsageText(const std::string& program);
// The port the text names (1 to 65534, decimal, nothing after it), else nothing.
std::optional<std::int32_t> ParsePort(const std::string& text);
// The launcher's own port from 1 to 65534 (the relay takes the one above it).
bool IsLauncherPort(double port);
// host:port with a host and a port from 1 to 65535, as the join reads it.
bool IsServerAddress(const std::string& text);
// Exit codes of a setting the run cannot use: the launcher's port, and anything else.
inline constexpr int kPortOutOfRange = 64;
inline constexpr int kUnusableSetting = 1;
// The Error line, then the end of the run with `code`; never returns.
[[noreturn]] void RefuseSetting(int code, const std::string& text);

// A cursor over the arguments, standing on the option being parsed.
class OptionCursor {
public:
    OptionCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Next();  // moves onto the next argument; false past the last
    bool HasNext() const;
    std::string Peek() const;  // the next argument; only when HasNext
    std::string Current() const { return argv_[index_]; }
    // The argument after the current option (whatever it looks like), moving onto it; or an
    // Error line "<option> needs <what> after it" and nothing.
    std::optional<std::string> TakeValue(const std::string& what);

private:
    int argc_;
    char** argv_;
    int index_ = 0;
};

}  // namespace Core
