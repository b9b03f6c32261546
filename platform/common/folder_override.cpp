/*
 * Keeps two independent folder paths for the whole process, each guarded by its own mutex. The
 * free functions at the end only forward to one of the two objects, so setting one folder leaves
 * the other alone.
 */
#include "folder_override.h"

#include <mutex>

#include "platform/credentials.h"
#include "platform/local_pipe.h"

namespace platform {
namespace {

class FolderOverride {
public:
    std::filesystem::path Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returned by value: the copy is made under the lock, so a later Set cannot change it.
        return folder_;
    }
    void Set(const std::filesystem::path& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        folder_ = folder;
    }

private:
    mutable std::mutex mutex_;
    std::filesystem::path folder_;
};

FolderOverride g_credential_folder;
FolderOverride g_local_pipe_folder;

}  // namespace

std::filesystem::path CredentialFolderOverride() { return g_credential_folder.Get(); }
std::filesystem::path LocalPipeFolderOverride() { return g_local_pipe_folder.Get(); }
void SetCredentialFolderForTests(const std::filesystem::path& folder) { g_credential_folder.Set(folder); }
void SetLocalPipeFolderForTesting(const std::filesystem::path& folder) { g_local_pipe_folder.Set(folder); }

}  // namespace platform
