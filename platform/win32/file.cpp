#include "platform/file.h"

#include <cerrno>
#include <cstring>

#include "file_errors.h"
#include "wide.h"
#include "side_file.h"

// windows.h names ReplaceFileW so; ours is the portable one.
#undef ReplaceFile

namespace platform {
namespace {

using win32::HandleToSlot;
using win32::LastErrno;
using win32::SlotToHandle;

// Every open shares reading, writing and deletion: the game, Steam and a virus scanner keep
// their own handles on these files, and a move over a file we read must not be refused.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenHandle(const std::filesystem::path& path, DWORD access, DWORD disposition, int& error, DWORD flags = 0) {
    return win32::OpenRegularHandle(path, access, disposition, flags, error);
}

bool WriteAll(HANDLE h, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(h, data, chunk, &written, nullptr)) return false;
        data += written;
        size -= written;
    }
    return true;
}

std::uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

HANDLE win32::OpenRegularHandle(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags,
                                int& error) {
    // A pipe's name opens at once or fails (ERROR_PIPE_BUSY); what could hold a reader is what
    // it reads from such a handle, so the handle is judged before anyone reads.
    HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return h;
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        error = kNotRegularFile;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

std::string SystemErrorText(int e) {
    if (const char* own = OwnErrorText(e)) return own;
    // The file layer speaks errno; codes without an errno counterpart are Windows codes.
    if (e > 0 && e < 200) return std::strerror(e);
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(e), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n ? win32::Utf8(text, n) : "error " + std::to_string(e);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}

// ---- ReadFile ----------------------------------------------------------------------------
ReadFile::~ReadFile() { Close(); }

bool ReadFile::Open(const std::filesystem::path& path, bool sequential) {
    Close();
    if (int e = InjectedFault(FileOp::Open, path)) {
        error_ = e;
        return false;
    }
    HANDLE h = OpenHandle(path, GENERIC_READ, OPEN_EXISTING, error_, sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    fd_ = HandleToSlot(h);
    return true;
}

long ReadFile::Read(void* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::ReadFile(SlotToHandle(fd_), buffer, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        error_ = LastErrno();
        return -1;
    }
    return static_cast<long>(got);
}

long ReadFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
    // A positioned read through OVERLAPPED on a synchronous handle: the read happens at the
    // offset (the handle's position moves, which no caller of ReadAt relies on).
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::ReadFile(SlotToHandle(fd_), buffer, want, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        error_ = LastErrno();
        return -1;
    }
    return static_cast<long>(got);
}

bool ReadFile::Size(std::uint64_t& size) const {
    LARGE_INTEGER n{};
    if (!::GetFileSizeEx(SlotToHandle(fd_), &n)) return false;
    size = static_cast<std::uint64_t>(n.QuadPart);
    return true;
}

void ReadFile::Close() {
    if (fd_ >= 0) ::CloseHandle(SlotToHandle(fd_));
    fd_ = -1;
}

// ---- AppendFile --------------------------------------------------------------------------
AppendFile::~AppendFile() { Close(); }

bool AppendFile::OpenTruncate(const std::filesystem::path& path) {
    Close();
    error_ = InjectedFault(FileOp::Open, path);
    if (error_) return false;
    HANDLE h = OpenHandle(path, GENERIC_WRITE, CREATE_ALWAYS, error_);
    fd_ = HandleToSlot(h);
    return fd_ >= 0;
}

bool AppendFile::OpenAppend(const std::filesystem::path& path) {
    Close();
    error_ = InjectedFault(FileOp::Open, path);
    if (error_) return false;
    // FILE_APPEND_DATA alone: every write lands at the end, also with other writers.
    HANDLE h = OpenHandle(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, error_);
    fd_ = HandleToSlot(h);
    return fd_ >= 0;
}

bool AppendFile::OpenExclusive(const std::filesystem::path& path) {
    Close();
    error_ = 0;
    if (int e = InjectedFault(FileOp::Open, path)) {
        error_ = e;
        return false;
    }
    // CREATE_NEW fails on any existing name, a link included, in the one step that creates.
    HANDLE h = OpenHandle(path, GENERIC_WRITE, CREATE_NEW, error_);
    fd_ = HandleToSlot(h);
    return fd_ >= 0;
}

bool AppendFile::Sync() { return fd_ >= 0 && ::FlushFileBuffers(SlotToHandle(fd_)); }

bool AppendFile::Write(std::string_view data) { return fd_ >= 0 && WriteAll(SlotToHandle(fd_), data.data(), data.size()); }

void AppendFile::Flush() {
    // Each write goes straight to the system; nothing is buffered in the process.
}

void AppendFile::Close() {
    if (fd_ >= 0) ::CloseHandle(SlotToHandle(fd_));
    fd_ = -1;
}

// ---- atomic writes -----------------------------------------------------------------------
void SyncFolder(const std::filesystem::path&) {
    // The moves use MOVEFILE_WRITE_THROUGH, which returns only once the move is on disk.
}

int ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = InjectedFault(FileOp::Rename, to)) return e;
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return LastErrno();
    return 0;
}

int MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = InjectedFault(FileOp::Rename, to)) return e;
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target, in one step.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return LastErrno();
    return 0;
}

int RemoveFile(const std::filesystem::path& path) {
    if (int e = InjectedFault(FileOp::Remove, path)) return e;
    return ::DeleteFileW(path.c_str()) ? 0 : LastErrno();
}

int WriteSideFile(const std::filesystem::path& side, std::string_view content, WriteOptions, bool& opened) {
    // Secret files need no extra step here: the user's profile folders are already closed to
    // other users by their inherited access lists.
    // The side file is ours alone: what stands at its name (an older side file, or a link put
    // there) is deleted, which takes a link away and leaves what it points to, and the new file
    // is made afresh without following a link, so that the content is never written through one.
    // A link to a folder, which DeleteFileW does not take, makes the creation fail.
    if (!::DeleteFileW(side.c_str())) {
        const int e = LastErrno();
        if (e != ENOENT) return e;
    }
    int open_error = 0;
    HANDLE h = OpenHandle(side, GENERIC_WRITE, CREATE_NEW, open_error, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return open_error;
    opened = true;
    const bool ok = WriteAll(h, content.data(), content.size()) && ::FlushFileBuffers(h);
    const int e = ok ? 0 : LastErrno();
    ::CloseHandle(h);
    return ok ? 0 : (e ? e : EIO);
}

void RemoveSideFile(const std::filesystem::path& side) { ::DeleteFileW(side.c_str()); }

// ---- status ------------------------------------------------------------------------------
int StatPath(const std::filesystem::path& path, FileStatus& out, bool no_follow) {
    out = FileStatus{};
    if (int e = InjectedFault(FileOp::Status, path)) return e;
    WIN32_FILE_ATTRIBUTE_DATA own{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &own)) return LastErrno();
    out.is_symlink = (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // The handle gives the file's identity (volume and file index) and, unless the link itself
    // is asked for, the status of what a link points at.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    const int e = ok ? 0 : LastErrno();
    ::CloseHandle(h);
    if (!ok) return e;
    out.exists = true;
    out.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.is_regular = !out.is_directory && !(no_follow && out.is_symlink);
    out.size = out.is_directory ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.write_time = FileTimeValue(info.ftLastWriteTime);
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

int ListFolder(const std::filesystem::path& folder, std::vector<DirEntry>& out) {
    out.clear();
    if (int e = InjectedFault(FileOp::List, folder)) return e;
    const std::wstring pattern = (folder / L"*").wstring();
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // An empty folder has no entries at all (not even "."), which is not a failure.
        return error == ERROR_FILE_NOT_FOUND ? 0 : win32::ErrnoFromWindows(error);
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.name = win32::Utf8(name);
        const DWORD a = found.dwFileAttributes;
        // Only name-surrogate reparse points (symbolic links, junctions) count as links; others
        // (deduplicated or cloud files) are ordinary files and folders.
        e.is_symlink = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                       (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
        e.is_directory = !e.is_symlink && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.is_regular = !e.is_symlink && !e.is_directory;
        out.push_back(std::move(e));
    } while (::FindNextFileW(h, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(h);
    return error == ERROR_NO_MORE_FILES ? 0 : win32::ErrnoFromWindows(error);
}

int SetFileMode(const std::filesystem::path& path, unsigned mode) {
    // Windows keeps only the read-only bit of a mode; the owner's write bit clears it.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    const DWORD wanted = (mode & 0200) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
    if (wanted != attributes && !::SetFileAttributesW(path.c_str(), wanted)) return LastErrno();
    return 0;
}

int GetFileMode(const std::filesystem::path& path, unsigned& mode) {
    // Only the read-only bit has a meaning here; access lists, not modes, close a file to others.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) mode |= 0111u;
    return 0;
}

int MakeNamedPipe(const std::filesystem::path&) {
    // Windows has no named pipes in the file system (its own live under \\.\pipe\).
    return ENOTSUP;
}

}  // namespace platform
