// interface.log: the shell's plain diagnostics log, one message a line, no time stamp, no
// rotation, in LOCALAPPDATA\Korvat\helper\logs (on POSIX the local application data folder
// stands in when the variable is not set). Every call opens, appends one whole line and closes,
// so lines of concurrent callers never interleave. It never fails and never disturbs its
// caller. Messages must never carry a secret: callers name a failure, never a token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lib {

void append_interface_log(const std::string& message);
// The file's path, when the folder can be named.
std::optional<std::filesystem::path> interface_log_path();

}  // namespace lib
