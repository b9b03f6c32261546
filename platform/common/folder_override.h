// The folders that tests put in place of the system's: the credential store's and the local
// pipes'. Empty until a test sets one; read and set from any thread.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path CredentialFolderOverride();
std::filesystem::path LocalPipeFolderOverride();

}  // namespace platform
