#include "platform/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "folder_override.h"

namespace platform {
namespace {

// Threads of one process take this before the file lock: flock is per open file, so two opens
// in one process would exclude each other as well, but the mutex keeps the folder choice and
// the lock file's creation simple.
std::mutex g_store_mutex;

std::filesystem::path DefaultFolder() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
        }
        if (!home || !*home) return {};
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "korvat" / "credentials";
}

// Target names are the system's own constants, but they carry blanks and could carry anything;
// every unit outside a small safe set is written as %XXXX so a name never becomes a path.
std::string FileNameFor(const std::u16string& target) {
    static const char* hex = "0123456789ABCDEF";
    std::string name;
    for (char16_t c : target) {
        bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    c == u'-' || c == u'_' || (c == u'.' && !name.empty());
        if (safe) {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) name.push_back(hex[(c >> shift) & 0xF]);
        }
    }
    return name + ".cred";
}

// Creates the folder (and its parents) owner-only and makes sure the last level is 0700.
int EnsureFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.value();
    if (::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

// Holds the store's lock file for one operation; shared for reads, exclusive for changes.
class StoreLock {
public:
    StoreLock(const std::filesystem::path& folder, bool exclusive) {
        std::filesystem::path lock = folder / ".lock";
        do {
            fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        int rc;
        do {
            rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) error_ = errno;
    }
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

std::filesystem::path CredentialFolder() {
    auto folder = CredentialFolderOverride();
    return folder.empty() ? DefaultFolder() : folder;
}

CredentialRead ReadCredential(const std::u16string& target, std::u16string& blob, int& error) {
    blob.clear();
    error = 0;
    std::filesystem::path folder = CredentialFolder();
    if (folder.empty()) {
        error = ENOENT;
        return CredentialRead::Failed;
    }
    std::lock_guard<std::mutex> guard(g_store_mutex);
    FileStatus folder_status;
    int e = StatPath(folder, folder_status);
    if (e == ENOENT) return CredentialRead::NotStored;  // nothing was ever stored
    if (e != 0) {
        error = e;
        return CredentialRead::Failed;
    }
    StoreLock lock(folder, false);
    if (lock.error()) {
        error = lock.error();
        return CredentialRead::Failed;
    }
    // A blob is a token or two; Windows caps a credential at 2560 bytes.
    constexpr std::uint64_t kMaxBlobBytes = 1 << 20;
    std::string bytes;
    std::filesystem::path file = folder / FileNameFor(target);
    if (const int read_error = ReadRegularFile(file, kMaxBlobBytes, bytes); read_error != 0) {
        if (read_error == ENOENT) return CredentialRead::NotStored;
        error = read_error;
        return CredentialRead::Failed;
    }
    // The blob is UTF-16 little-endian, as the Credential Manager keeps it.
    std::size_t units = bytes.size() / 2;
    blob.resize(units);
    for (std::size_t i = 0; i < units; ++i) {
        blob[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return blob.empty() ? CredentialRead::NotStored : CredentialRead::Value;
}

int WriteCredential(const std::u16string& target, const std::u16string& user, const std::u16string& blob) {
    (void)user;  // the file name is the target; the user name is the entry name and adds nothing here
    std::filesystem::path folder = CredentialFolder();
    if (folder.empty()) return ENOENT;
    std::lock_guard<std::mutex> guard(g_store_mutex);
    if (int e = EnsureFolder(folder)) return e;
    StoreLock lock(folder, true);
    if (lock.error()) return lock.error();
    std::string bytes;
    bytes.reserve(blob.size() * 2);
    for (char16_t c : blob) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    WriteOptions options;
    options.secret = true;
    return WriteFileAtomically(folder / FileNameFor(target), bytes, options);
}

void DeleteCredential(const std::u16string& target) {
    std::filesystem::path folder = CredentialFolder();
    if (folder.empty()) return;
    std::lock_guard<std::mutex> guard(g_store_mutex);
    FileStatus folder_status;
    if (StatPath(folder, folder_status) != 0) return;
    StoreLock lock(folder, true);
    RemoveFile(folder / FileNameFor(target));
}

}  // namespace platform
