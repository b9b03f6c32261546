// What each backend gives the side-file write of common/file.cpp: its own system calls only.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file.h"

namespace platform {

// Creates or truncates `side` (owner only when secret), writes the content whole, puts it on
// the disk and closes it; 0 or the system error number (0 alone never stands for a failure).
// `opened` says whether the file was made or truncated, so that a failure removes only a side
// file of its own making.
int WriteSideFile(const std::filesystem::path& side, std::string_view content, WriteOptions options, bool& opened);
// Removes a side file that a failed write leaves behind; a failure to remove it is silent, as
// the write's own error is the one to report.
void RemoveSideFile(const std::filesystem::path& side);

}  // namespace platform
