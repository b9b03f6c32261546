// The one open by name of the POSIX file layer, shared by its readers and writers.
#pragma once

#include <filesystem>
#include <sys/types.h>

namespace platform::posix {

// Opens `path` with `flags` plus O_NONBLOCK and O_CLOEXEC, so that a FIFO nobody writes to (or
// reads from) or a device at the name returns at once instead of holding the caller in the
// kernel, and no program this process starts inherits the descriptor. The open file is then
// judged: a regular file gets O_NONBLOCK cleared and its descriptor returned; a folder gives
// EISDIR, anything else kNotRegularFile (a link too, where O_NOFOLLOW was asked for), and is
// closed again. -1 with `error` set on failure.
int OpenRegular(const std::filesystem::path& path, int flags, mode_t mode, int& error);

}  // namespace platform::posix
