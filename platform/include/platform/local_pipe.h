// Local IPC pipes by name, as the Discord desktop client serves them: on Windows the named pipe
// "\\.\pipe\" + name, on POSIX the Unix socket of that name in the runtime folder
// ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; a test seam replaces it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

class LocalPipe {
public:
    LocalPipe() = default;
    ~LocalPipe();
    LocalPipe(const LocalPipe&) = delete;
    LocalPipe& operator=(const LocalPipe&) = delete;

    // Opens the pipe `name` for reading and writing; false when nobody serves it.
    bool Open(const std::string& name);
    bool is_open() const { return fd_ >= 0; }
    void Close();

    // Bytes waiting to be read without blocking; -1 when the pipe is broken or closed.
    long Available() const;
    // Reads up to `size` bytes, waiting at most timeout_ms; the count, 0 when the peer closed
    // the pipe, -1 on a failure or a time-out.
    long Read(void* data, std::size_t size, int timeout_ms);
    // Writes some of the bytes; the count written, -1 on a failure.
    long Write(const void* data, std::size_t size);

private:
    friend class LocalPipeServer;
    int fd_ = -1;
};

// The serving end, for the test doubles: listens on the pipe `name` in `folder` (on Windows,
// where pipe names are one namespace, a folder set for tests becomes part of the pipe's name,
// on both ends).
class LocalPipeServer {
public:
    LocalPipeServer() = default;
    ~LocalPipeServer();
    LocalPipeServer(const LocalPipeServer&) = delete;
    LocalPipeServer& operator=(const LocalPipeServer&) = delete;

    bool Listen(const std::filesystem::path& folder, const std::string& name);
    // Waits up to timeout_ms for a client, which then replaces what `client` held.
    bool Accept(LocalPipe& client, int timeout_ms);
    void Close();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Where the POSIX pipes live.
std::filesystem::path LocalPipeFolder();
// Test seam: pipes are looked for in `folder` from now on; an empty path restores the default.
void SetLocalPipeFolderForTesting(const std::filesystem::path& folder);

}  // namespace platform
