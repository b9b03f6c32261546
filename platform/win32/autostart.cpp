/*
 * Keeps a per-user autostart entry as a value under the Run key of HKEY_CURRENT_USER. Enabling
 * creates or overwrites it, and disabling succeeds even when nothing is stored. A failure reports
 * whether opening the key or changing the value failed, with the Windows code turned into an
 * errno.
 */
#include "platform/autostart.h"

#include "wide.h"

namespace platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

int Errno(LSTATUS rc) { return win32::ErrnoFromWindows(static_cast<DWORD>(rc)); }

}  // namespace

std::filesystem::path AutostartEntryPath(const std::string&) { return {}; }

AutostartResult EnableAutostart(const std::string& name, const std::filesystem::path& program) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return {AutostartStep::Open, Errno(rc)};
    // The quotes keep a path with spaces together as one program name in the command line.
    const std::wstring data = L"\"" + program.wstring() + L"\"";
    // The size is in bytes and includes the terminator: 12 characters with quotes give (12 + 1) *
    // 2 = 26.
    rc = ::RegSetValueExW(key, win32::Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return {AutostartStep::Change, Errno(rc)};
    return {};
}

AutostartResult DisableAutostart(const std::string& name) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return {AutostartStep::Open, Errno(rc)};
    rc = ::RegDeleteValueW(key, win32::Wide(name).c_str());
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return {AutostartStep::Change, Errno(rc)};
    return {};
}

}  // namespace platform
