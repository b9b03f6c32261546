// Files that the player or another program can write (the game's, the user folder's, the
// launcher and cache folders'), read whole under a cap that fits each: any of them may be a
// FIFO, a device, a folder or a link to /dev/zero, which must neither hold the run nor fill its
// memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace Core {

// Reads `path` whole, at most `max_bytes` of it, without waiting on what is at the name. What
// is not a regular file, or is longer than the cap, gets an Error line that names the file, says
// why, and ends with `instead`: what the run does without it. Other failures (a missing file, no
// permission) are the caller's to report. 0 or the error number.
int ReadOutsideFile(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& content,
                    const std::string& instead);

// That line for a file a caller read its own way (or failed to), for any error number.
std::string CannotReadText(const std::filesystem::path& path, int error, std::uint64_t max_bytes,
                           const std::string& instead);

// The reason part of that line, for callers that put it into their own message.
std::string OutsideFileErrorText(int error, std::uint64_t max_bytes);

}  // namespace Core
