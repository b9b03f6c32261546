// Files: shared opens, whole-file writes through a side file with an atomic replace, and a
// fault seam that lets tests make an open, a listing or a status fail for a chosen path
// (tests run as root, where chmod cannot make a file unreadable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- fault seam -------------------------------------------------------------------------
enum class FileOp { Open, List, Status, Write, Rename, Remove };
// Returns a system error number (errno on POSIX) to fail the operation with, or 0.
using FaultHook = std::function<int(FileOp, const std::filesystem::path&)>;
void SetFaultHook(FaultHook hook);  // empty to clear; for tests only
int InjectedFault(FileOp op, const std::filesystem::path& path);

std::string SystemErrorText(int system_error);

// Error numbers of the file layer's own, beside the system's (negative, so never one of them);
// SystemErrorText names them. Every open by name judges the file it opened, not the name: a
// FIFO, a device or a socket at the name (or a link to one) is refused with kNotRegularFile,
// a link where none is wanted too; a folder gives the system's own number for one.
inline constexpr int kNotRegularFile = -1001;
// A file longer than its reader's cap (ReadRegularFile).
inline constexpr int kFileTooLarge = -1002;

// ---- reading ----------------------------------------------------------------------------
// A file open for reading, shared with other processes.
class ReadFile {
public:
    ReadFile() = default;
    ~ReadFile();
    ReadFile(ReadFile&& other) noexcept;
    ReadFile& operator=(ReadFile&& other) noexcept;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    // Sequential-read hint given to the system when `sequential`. Never waits on what is at the
    // name (a FIFO nobody writes to, a device): anything but a regular file is refused, with
    // error() kNotRegularFile (a folder: the system's number for one).
    bool Open(const std::filesystem::path& path, bool sequential = false);
    bool is_open() const { return fd_ >= 0; }
    // Bytes read (0 at the end), or -1 with error() set.
    long Read(void* buffer, std::size_t size);
    long ReadAt(void* buffer, std::size_t size, std::uint64_t offset);
    bool Size(std::uint64_t& size) const;
    int error() const { return error_; }  // system error number of the last failure
    void Close();

private:
    int fd_ = -1;
    int error_ = 0;
};

// The whole content; false with `error` (system error number) on failure.
bool ReadWholeFile(const std::filesystem::path& path, std::string& content, int* error = nullptr);

// A regular file read whole, at most `max_bytes` of it: for a file the player or another
// program can write, which may be a FIFO, a device or a link to /dev/zero. The open never
// waits (see ReadFile::Open), and a file longer than `max_bytes` is refused with kFileTooLarge
// (before its bytes are read when its size says so, else once one byte more has arrived), with
// `content` left empty. 0 or the error number.
int ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& content);

// ---- writing ----------------------------------------------------------------------------
// A log-style file: opened truncated or for append, written line by line and flushed. Every
// open, like every other open for writing here, never waits on what is at the name and
// refuses anything but a regular file (error() kNotRegularFile); descriptors are never
// inherited by programs this process starts.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    bool OpenTruncate(const std::filesystem::path& path);
    bool OpenAppend(const std::filesystem::path& path);
    // Creates the file and fails when anything (a file, a link) already has the name.
    bool OpenExclusive(const std::filesystem::path& path);
    bool Write(std::string_view data);
    void Flush();
    // Puts what was written on the disk itself; false when that failed.
    bool Sync();
    // The error number of the last failed open, 0 when none.
    int error() const { return error_; }
    void Close();
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int error_ = 0;
};
// Opens in append mode, writes, closes; failures are silent.
void AppendToFileOnce(const std::filesystem::path& path, std::string_view data);

struct WriteOptions {
    bool secret = false;  // mode 0600 (owner only)
};

// Writes the content whole to `side` (created or truncated), flushes it, moves it over
// `target` and flushes the folder. A failed write or move removes the side file. A side name
// that holds anything but a regular file, a link included, is refused (kNotRegularFile) and
// left alone. Returns 0 or the system error number.
int WriteFileVia(const std::filesystem::path& side, const std::filesystem::path& target,
                 std::string_view content, WriteOptions options = {});
// The same with the side name target + ".korvat-tmp-" + steady nanoseconds (+ "-" + counter).
int WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                        WriteOptions options = {});
std::filesystem::path SideFileName(const std::filesystem::path& target);

// Moves `from` over `to` (replacing it) and flushes; 0 or the system error number.
int ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` to `to` only when `to` does not exist: never overwrites. 0 or the error number.
int MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
int RemoveFile(const std::filesystem::path& path);

// ---- status -----------------------------------------------------------------------------
struct FileStatus {
    bool exists = false;
    bool is_directory = false;
    bool is_regular = false;
    bool is_symlink = false;   // the path itself is a link
    std::uint64_t size = 0;
    // Last write time as a Windows file time (100 ns units since 1601-01-01 UTC).
    std::uint64_t write_time = 0;
    // Identity of the file (device and inode on POSIX), to recognise a folder seen before.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// Follows links unless `no_follow`. 0 or the system error number (ENOENT when missing).
int StatPath(const std::filesystem::path& path, FileStatus& out, bool no_follow = false);

// Converts Unix seconds and nanoseconds to a Windows file time.
std::uint64_t WindowsFileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);

// One folder entry of a listing.
struct DirEntry {
    std::string name;     // the raw name bytes
    bool is_directory = false;
    bool is_regular = false;
    bool is_symlink = false;
};
// Lists a folder (without "." and ".."); 0 or the system error number.
int ListFolder(const std::filesystem::path& folder, std::vector<DirEntry>& out);

// Flushes a folder's entries to disk (after a rename).
void SyncFolder(const std::filesystem::path& folder);
int SetFileMode(const std::filesystem::path& path, unsigned mode);
// The permission bits (0777 on POSIX) of the path, links followed; 0 or the system error number.
int GetFileMode(const std::filesystem::path& path, unsigned& mode);
// A named pipe (FIFO) at the path: what a file that is not a regular one looks like to tests.
int MakeNamedPipe(const std::filesystem::path& path);

}  // namespace platform
