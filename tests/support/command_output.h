// Runs a shell command and answers what it wrote to its standard output: the way tests ask
// an independent tool (xxhsum, sha256sum, zstd, zip) for the answer they check against.
#pragma once

#include <string>

namespace korvat_test {

// The command's standard output; `exit_code` (when given) gets its exit status.
std::string CommandOutput(const std::string& command, int* exit_code = nullptr);
// Wraps a path in single quotes for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace korvat_test
