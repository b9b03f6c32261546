#include "platform/output_file.h"

#include <cerrno>

#include "platform/file.h"
#include "wide.h"

namespace platform {
namespace {

using win32::HandleToSlot;
using win32::LastErrno;
using win32::SlotToHandle;

}  // namespace

OutputFile::~OutputFile() { Close(); }

int OutputFile::Open(const std::filesystem::path& path, bool append) {
    Close();
    if (int fault = InjectedFault(FileOp::Open, path)) return fault;
    // Shared like every other open (readers, a scanner, a move over the file); appending with
    // FILE_APPEND_DATA alone puts each write at the end.
    const DWORD access = append ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
    int error = 0;
    HANDLE h = win32::OpenRegularHandle(path, access, append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, error);
    if (h == INVALID_HANDLE_VALUE) return error;
    fd_ = HandleToSlot(h);
    path_ = path;
    return 0;
}

int OutputFile::Write(std::string_view data) {
    if (fd_ < 0) return EBADF;
    if (int fault = InjectedFault(FileOp::Write, path_)) return fault;
    const char* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(SlotToHandle(fd_), at, chunk, &written, nullptr)) return LastErrno();
        at += written;
        left -= written;
    }
    return 0;
}

bool OutputFile::Size(std::uint64_t& size) const {
    LARGE_INTEGER n{};
    if (fd_ < 0 || !::GetFileSizeEx(SlotToHandle(fd_), &n)) return false;
    size = static_cast<std::uint64_t>(n.QuadPart);
    return true;
}

int OutputFile::Sync() {
    if (fd_ < 0) return EBADF;
    return ::FlushFileBuffers(SlotToHandle(fd_)) ? 0 : LastErrno();
}

void OutputFile::StartWriteBack() {
    // The system's lazy writer already writes a file's pages out as they age; there is no call
    // that starts it for one file without waiting.
}

void OutputFile::Close() {
    if (fd_ >= 0) ::CloseHandle(SlotToHandle(fd_));
    fd_ = -1;
}

}  // namespace platform
