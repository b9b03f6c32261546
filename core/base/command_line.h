// The command line of a run: the last layer of the settings, over Launcher.cfg and the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/options.h"

namespace Core {

// Logs the command line (ticket redacted) and applies every option to `options` and the cache
// folder. A value that the run cannot use for the port, the server or its fingerprint ends the
// run (RefuseSetting): going on without it would listen where the game does not look, join
// nothing, or trust whatever certificate comes first. Any other rejected value is an Error line
// and the field keeps its earlier value.
void ParseOptions(int argc, char** argv, Options& options);
// Every element from element 0, joined by single spaces, with each element that follows
// "--ticket" replaced by "<redacted>".
std::string CommandLineForLog(int argc, char** argv);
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
