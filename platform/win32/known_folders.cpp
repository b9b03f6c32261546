#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "wide.h"

namespace platform {

bool GetKnownFolder(KnownFolder folder, std::filesystem::path& out) {
    out.clear();
    const KNOWNFOLDERID* id = &FOLDERID_LocalAppData;
    switch (folder) {
        case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
        case KnownFolder::RoamingAppData: id = &FOLDERID_RoamingAppData; break;
        case KnownFolder::Documents: id = &FOLDERID_Documents; break;
        case KnownFolder::Profile: id = &FOLDERID_Profile; break;
    }
    wchar_t* path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
    if (SUCCEEDED(hr) && path) out = std::filesystem::path(path);
    ::CoTaskMemFree(path);  // also on failure, as the call requires
    return !out.empty();
}

std::optional<std::string> GetEnvironment(const std::string& name) {
    const std::wstring wide = win32::Wide(name);
    const DWORD needed = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(needed, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
    value.resize(n < needed ? n : 0);
    return win32::Utf8(value);
}

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime keeps a copy of its own for getenv; both are set, so that neither this
    // process's readers nor the programs it starts see an old value.
    const std::wstring wide = win32::Wide(name);
    if (value) {
        const std::wstring text = win32::Wide(*value);
        ::SetEnvironmentVariableW(wide.c_str(), text.c_str());
        ::_wputenv_s(wide.c_str(), text.c_str());
    } else {
        ::SetEnvironmentVariableW(wide.c_str(), nullptr);
        ::_wputenv_s(wide.c_str(), L"");
    }
}

std::vector<std::filesystem::path> DefaultSteamFolders() { return {}; }

}  // namespace platform
