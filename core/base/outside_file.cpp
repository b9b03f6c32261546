/*
 * Reads a file through the platform layer and turns chosen error numbers into one log line, with
 * the reason text nested in the full sentence.
 */
#include "base/outside_file.h"

#include <cerrno>

#include "base/log.h"
#include "base/path_text.h"
#include "platform/file.h"

namespace Core {

std::string OutsideFileErrorText(int error, std::uint64_t max_bytes) {
    if (error == platform::kFileTooLarge) return "it is larger than " + std::to_string(max_bytes) + " bytes";
    if (error == EISDIR) return "it is a folder";
    return platform::SystemErrorText(error);
}

std::string CannotReadText(const std::filesystem::path& path, int error, std::uint64_t max_bytes,
                           const std::string& instead) {
    // The kNotRegularFile reason comes from SystemErrorText and gets its "it is " here; the
    // too-large and folder reasons already carry theirs.
    return PathText(path) + " cannot be read: " + (error == platform::kNotRegularFile ? "it is " : "") +
           OutsideFileErrorText(error, max_bytes) + "; " + instead;
}

int ReadOutsideFile(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& content,
                    const std::string& instead) {
    const int error = platform::ReadRegularFile(path, max_bytes, content);
    // These three are already logged on return, so a caller that reports every non-zero result
    // would log them twice.
    if (error == platform::kNotRegularFile || error == platform::kFileTooLarge || error == EISDIR) {
        Log::Error(CannotReadText(path, error, max_bytes, instead));
    }
    return error;
}

}  // namespace Core
