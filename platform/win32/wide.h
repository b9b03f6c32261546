// Helpers shared by the Windows side of the platform layer: UTF-8 and UTF-16 conversion, the
// one table from Windows error codes to the errno numbers that the portable code compares
// against, and kernel handles kept in the int slots of the portable classes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::win32 {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const wchar_t* wide, std::size_t length);
inline std::string Utf8(const std::wstring& wide) { return Utf8(wide.data(), wide.size()); }

// GetLastError() values mapped to errno numbers (ENOENT, EACCES, ...); unknown codes pass as
// they are, so a log line still shows the real number.
int ErrnoFromWindows(DWORD error);
inline int LastErrno() { return ErrnoFromWindows(::GetLastError()); }

// Kernel handles are 32-bit significant (Windows guarantees it for interoperation with 32-bit
// processes), so they fit the int slots of the portable classes; -1 stays "no handle".
inline int HandleToSlot(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
inline HANDLE SlotToHandle(int slot) {
    return slot < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(slot));
}

// The one open by name of the file layer: CreateFileW shared with everyone, its handle never
// inherited by a program this process starts (no security attributes), and judged as the file
// it opened: anything but a file on a disk (a pipe, a console, a device) is closed again and
// refused with kNotRegularFile. INVALID_HANDLE_VALUE with `error` set on failure.
HANDLE OpenRegularHandle(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags, int& error);

}  // namespace platform::win32
