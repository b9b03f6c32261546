// A lock named across processes of the same user: the single-instance lock of the launcher.
// Windows keeps it as a named mutex; POSIX keeps it as flock on a lock file named after it in
// $XDG_RUNTIME_DIR, else the temporary folder. The system drops the lock of a process that ends,
// so a lock abandoned by a holder that died counts as free.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

class NamedLock {
public:
    NamedLock() = default;
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Creates or opens the lock called `name` (not yet owned). False when it cannot be made.
    bool Open(const std::string& name);
    bool is_open() const { return fd_ >= 0; }
    // One attempt, without waiting: true when this handle now owns the lock (also when it
    // already did).
    bool TryAcquire();
    // Gives the lock up (if owned) and closes the handle.
    void Close();

    // The file that stands for `name`: every character outside [A-Za-z0-9._-] becomes '-'.
    static std::filesystem::path FileFor(const std::string& name);

private:
    int fd_ = -1;
    bool owned_ = false;
    std::string name_;  // Windows: the names owned in this process are remembered by it
};

}  // namespace platform
