#include "platform/named_lock.h"
#include "lock_name.h"

#include <mutex>
#include <set>

#include "wide.h"

namespace platform {
namespace {

// A mutex is owned by a thread and taken again by the same thread without waiting; a second
// lock of the same name in this process must be refused as another process would be, so the
// names owned here are remembered.
std::mutex g_owned_mutex;
std::set<std::string> g_owned;

// Names as the system keeps them: "Local\" (this session's namespace) unless one is given.
std::wstring MutexName(const std::string& name) {
    if (name.rfind("Local\\", 0) == 0 || name.rfind("Global\\", 0) == 0) return win32::Wide(name);
    return L"Local\\" + win32::Wide(name);
}

}  // namespace

NamedLock::~NamedLock() { Close(); }

// No file stands for the lock on Windows; the name is only cleaned as on POSIX.
std::filesystem::path NamedLock::FileFor(const std::string& name) { return SafeLockName(name); }

bool NamedLock::Open(const std::string& name) {
    Close();
    HANDLE h = ::CreateMutexW(nullptr, FALSE, MutexName(name).c_str());
    if (!h) return false;
    fd_ = win32::HandleToSlot(h);
    name_ = name;
    return true;
}

bool NamedLock::TryAcquire() {
    if (fd_ < 0) return false;
    if (owned_) return true;
    const DWORD r = ::WaitForSingleObject(win32::SlotToHandle(fd_), 0);
    // An abandoned mutex (its holder ended without releasing it) is owned by us now.
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
    std::lock_guard<std::mutex> lock(g_owned_mutex);
    if (!g_owned.insert(name_).second) {
        ::ReleaseMutex(win32::SlotToHandle(fd_));
        return false;
    }
    owned_ = true;
    return true;
}

void NamedLock::Close() {
    if (fd_ < 0) return;
    if (owned_) {
        ::ReleaseMutex(win32::SlotToHandle(fd_));
        std::lock_guard<std::mutex> lock(g_owned_mutex);
        g_owned.erase(name_);
    }
    ::CloseHandle(win32::SlotToHandle(fd_));
    fd_ = -1;
    owned_ = false;
}

}  // namespace platform
