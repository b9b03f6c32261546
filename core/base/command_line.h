// The command line of a run: the last layer of the settings, over Launcher.cfg and the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/options.h"

namespace Core {

// Logs the command line (ticket redacted) and applies every option to `options` and the cache
// folder. A rejected value is an Error line and the field keeps its earlier value.
void ParseOptions(int argc, char** argv, Options& options);
// Every element from element 0, joined by single spaces, with each element that follows
// "--ticket" replaced by "<redacted>".
std::string CommandLineForLog(int argc, char** argv);
// The port the text names (1 to 65534, decimal, nothing after it), else `current` after an
// Error line.
std::int32_t ParsePort(const std::string& text, std::int32_t current);

// A cursor over the arguments, standing on the option being parsed.
class OptionCursor {
public:
    OptionCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Next();  // moves onto the next argument; false past the last
    std::string Current() const { return argv_[index_]; }
    int Index() const { return index_; }
    // The argument after the current option (whatever it looks like), moving onto it; or an
    // Error line "<option> needs <what> after it" and nothing.
    std::optional<std::string> TakeValue(const std::string& what);

private:
    int argc_;
    char** argv_;
    int index_ = 0;
};

}  // namespace Core
