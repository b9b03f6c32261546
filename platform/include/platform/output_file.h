// A file written from start to end by one owner (a download's partial file, a state file's side
// file), with each failure reported as its system error number so the caller can say which step
// failed: the open, a write, or the flush to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the file when missing; empties it, or appends to it. 0 or the error number. Never
    // waits on what is at the name, and refuses anything but a regular file (kNotRegularFile);
    // the file is never inherited by a program this process starts.
    int Open(const std::filesystem::path& path, bool append);
    // The length of the open file; false when it cannot be read.
    bool Size(std::uint64_t& size) const;
    // Writes all of `data`; 0 or the error number.
    int Write(std::string_view data);
    // Forces what was written to the disk; 0 or the error number.
    int Sync();
    // Starts writing what was written so far to the disk without waiting for it, so that a
    // later Sync of a large file has little left to wait for. Best effort.
    void StartWriteBack();
    void Close();
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The whole of `content` into `path` (created or emptied); 0 or the error number. Not atomic:
// callers that need that write a side file and move it (ReplaceFile).
int WriteWholeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace platform
