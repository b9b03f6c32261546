#include "platform/local_pipe.h"

#include <chrono>

#include "wide.h"
#include "folder_override.h"

namespace platform {
namespace {

using win32::HandleToSlot;
using win32::SlotToHandle;

// Pipe names are one namespace for the whole machine. A folder given for tests (the folder that
// holds the POSIX sockets) becomes part of the name, so that tests side by side do not meet.
std::wstring PipePath(const std::filesystem::path& folder, const std::string& name) {
    std::wstring prefix;
    for (wchar_t c : folder.wstring()) prefix += (c == L'\\' || c == L'/' || c == L':') ? L'-' : c;
    if (!prefix.empty()) prefix = L"korvat-test" + prefix + L"-";
    return L"\\\\.\\pipe\\" + prefix + win32::Wide(name);
}

// Every pipe handle here is opened for overlapped I/O (a server's instance must be, to wait for
// a client with a time-out), so reads and writes go through an event and wait for their end.
bool Transfer(HANDLE h, bool write, void* data, std::size_t size, DWORD& done) {
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!o.hEvent) return false;
    const DWORD n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
    BOOL ok = write ? ::WriteFile(h, data, n, nullptr, &o) : ::ReadFile(h, data, n, nullptr, &o);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
        ::CloseHandle(o.hEvent);
        return false;
    }
    ok = ::GetOverlappedResult(h, &o, &done, TRUE);
    ::CloseHandle(o.hEvent);
    return ok != 0;
}

}  // namespace

std::filesystem::path LocalPipeFolder() { return LocalPipeFolderOverride(); }

LocalPipe::~LocalPipe() { Close(); }

bool LocalPipe::Open(const std::string& name) {
    Close();
    // Read and write, no sharing, an existing pipe only.
    HANDLE h = ::CreateFileW(PipePath(LocalPipeFolder(), name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    fd_ = HandleToSlot(h);
    return true;
}

void LocalPipe::Close() {
    if (fd_ >= 0) ::CloseHandle(SlotToHandle(fd_));
    fd_ = -1;
}

long LocalPipe::Available() const {
    if (fd_ < 0) return -1;
    DWORD waiting = 0;
    if (!::PeekNamedPipe(SlotToHandle(fd_), nullptr, 0, nullptr, &waiting, nullptr)) return -1;
    return static_cast<long>(waiting);
}

long LocalPipe::Read(void* data, std::size_t size, int timeout_ms) {
    if (fd_ < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // Wait for bytes by peeking in short slices, so that the read itself never blocks past the
    // time-out; a peer that closed the pipe reads as the end.
    for (;;) {
        DWORD waiting = 0;
        if (!::PeekNamedPipe(SlotToHandle(fd_), nullptr, 0, nullptr, &waiting, nullptr)) {
            const DWORD e = ::GetLastError();
            return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
        }
        if (waiting > 0) {
            DWORD got = 0;
            if (!Transfer(SlotToHandle(fd_), false, data, size < waiting ? size : waiting, got)) {
                return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
            }
            return static_cast<long>(got);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        ::Sleep(2);
    }
}

long LocalPipe::Write(const void* data, std::size_t size) {
    if (fd_ < 0) return -1;
    DWORD done = 0;
    if (!Transfer(SlotToHandle(fd_), true, const_cast<void*>(data), size, done)) return -1;
    return static_cast<long>(done);
}

LocalPipeServer::~LocalPipeServer() { Close(); }

bool LocalPipeServer::Listen(const std::filesystem::path& folder, const std::string& name) {
    Close();
    path_ = std::filesystem::path(PipePath(folder, name));
    // The first instance is made here, so that a second server of the same name is refused.
    HANDLE h = ::CreateNamedPipeW(path_.c_str(),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    fd_ = HandleToSlot(h);
    return true;
}

bool LocalPipeServer::Accept(LocalPipe& client, int timeout_ms) {
    if (fd_ < 0) return false;
    HANDLE instance = SlotToHandle(fd_);
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!o.hEvent) return false;
    bool connected = false;
    if (::ConnectNamedPipe(instance, &o)) {
        connected = true;
    } else {
        const DWORD e = ::GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
            connected = true;  // the client came between the instance's creation and now
        } else if (e == ERROR_IO_PENDING) {
            const DWORD r = ::WaitForSingleObject(o.hEvent, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
            DWORD ignored = 0;
            if (r == WAIT_OBJECT_0) {
                connected = ::GetOverlappedResult(instance, &o, &ignored, FALSE) != 0;
            } else {
                ::CancelIoEx(instance, &o);
                ::GetOverlappedResult(instance, &o, &ignored, TRUE);
            }
        }
    }
    ::CloseHandle(o.hEvent);
    if (!connected) return false;
    // The connected instance goes to the client; a fresh one waits for the next.
    client.Close();
    client.fd_ = fd_;
    HANDLE next = ::CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    fd_ = HandleToSlot(next);
    return true;
}

void LocalPipeServer::Close() {
    if (fd_ >= 0) ::CloseHandle(SlotToHandle(fd_));
    fd_ = -1;
}

}  // namespace platform
