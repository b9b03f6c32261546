/*
 * Runs shell commands for the tests and quotes text so that the shell takes it as one literal
 * word.
 */
#include "support/command_output.h"

#include "platform/process.h"

namespace korvat_test {

std::string CommandOutput(const std::string& command, int* exit_code) {
    std::string out;
    const int code = platform::RunShellCommand(command, out);
    if (exit_code) *exit_code = code;
    return out;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace korvat_test
