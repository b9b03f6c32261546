#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include "wide.h"
#include "folder_override.h"

namespace platform {
namespace {

// Tests that run side by side must not share entries: with a test folder set, each target is
// kept under a name of that folder's own, still in the Credential Manager.
std::wstring TargetName(const std::u16string& target) {
    std::wstring name(target.begin(), target.end());
    const auto folder = CredentialFolder();
    if (!folder.empty()) name = folder.wstring() + L"|" + name;
    return name;
}

}  // namespace

std::filesystem::path CredentialFolder() { return CredentialFolderOverride(); }

CredentialRead ReadCredential(const std::u16string& target, std::u16string& blob, int& error) {
    blob.clear();
    error = 0;
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(TargetName(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_NOT_FOUND) return CredentialRead::NotStored;
        error = static_cast<int>(e);
        return CredentialRead::Failed;
    }
    const std::size_t units = credential->CredentialBlobSize / 2;  // an odd last byte is dropped
    const auto* bytes = credential->CredentialBlob;
    blob.resize(units);
    for (std::size_t i = 0; i < units; ++i) {
        blob[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    ::CredFree(credential);
    return blob.empty() ? CredentialRead::NotStored : CredentialRead::Value;
}

int WriteCredential(const std::u16string& target, const std::u16string& user, const std::u16string& blob) {
    std::wstring name = TargetName(target);
    std::wstring user_name(user.begin(), user.end());
    std::string bytes;
    bytes.reserve(blob.size() * 2);
    for (char16_t c : blob) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.UserName = user_name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(bytes.data());
    // Local-machine persistence: the player's tokens stay on this computer. Enterprise
    // persistence would roam them to every machine the player's domain profile signs in to.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) return static_cast<int>(::GetLastError());
    return 0;
}

void DeleteCredential(const std::u16string& target) {
    ::CredDeleteW(TargetName(target).c_str(), CRED_TYPE_GENERIC, 0);
}

}  // namespace platform
