// Registry values: read and write string values of keys under the current user's and the
// machine's hives, in the 64-bit or the 32-bit view.
//
// POSIX has no registry; there a small JSON file stands in for it, so that what Steam, Wine and
// the game would record can be given to the launcher (and tests can give it). Without the file
// every key is missing. The file is one object per hive, "HKEY_CURRENT_USER" and
// "HKEY_LOCAL_MACHINE", each mapping a key path ("Software\\Valve\\Steam", compared without
// regard to ASCII case) to an object of values: a JSON string is a REG_SZ value, an object
// {"type": "REG_EXPAND_SZ" | "REG_SZ" | "REG_MULTI_SZ" | "REG_DWORD", "data": ...} names its
// type (a REG_MULTI_SZ's data is a list of strings). Keys without
// values are empty objects. The 32-bit view of a key under HKEY_LOCAL_MACHINE\SOFTWARE is the
// same key below SOFTWARE\WOW6432Node, as Windows redirects it; the current user's keys are
// shared by both views.
// Key paths, value names and texts are UTF-8 here; Windows converts them to its UTF-16.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

enum class RegistryRoot { CurrentUser, LocalMachine };
enum class RegistryView { View64, View32 };
enum class RegistryType { None, String, ExpandString, MultiString, Dword, Other };

struct RegistryValue {
    RegistryType type = RegistryType::None;
    // String and ExpandString as UTF-8, as stored (no expansion); MultiString its strings each
    // ended by a NUL as stored, the trailing NULs removed.
    std::string text;
    std::uint32_t number = 0; // Dword
};

// Whether the key exists (can be opened for reading) in the view.
bool RegistryKeyExists(RegistryRoot root, const std::string& sub_key, RegistryView view);
// 0 with the value, or a system error number (ENOENT when the key or the value is missing).
int ReadRegistryValue(RegistryRoot root, const std::string& sub_key, const std::string& name,
                      RegistryView view, RegistryValue& out);
// Creates the key (and its parents) when missing; 0 or a system error number.
int CreateRegistryKey(RegistryRoot root, const std::string& sub_key, RegistryView view);
// Sets a REG_SZ value, creating the key when missing; 0 or a system error number.
int WriteRegistryString(RegistryRoot root, const std::string& sub_key, const std::string& name,
                        const std::string& text, RegistryView view);

// POSIX: the file that holds the store. The environment variable KORVAT_REGISTRY_FILE wins;
// else the file set here (the start-up names one in the launcher folder); else
// $XDG_CONFIG_HOME/korvat/registry.json. Windows ignores it.
void SetRegistryStoreFile(const std::filesystem::path& file);
std::filesystem::path RegistryStoreFile();

// POSIX: the cap on the store file's size.
inline constexpr std::uint64_t kMaxRegistryStoreBytes = 16 << 20;
// POSIX: why the store file could not be read the last time a call loaded it, while every key
// read as missing: 0 when it was read or is not there; kNotRegularFile (a FIFO, a device or a
// link to one), kFileTooLarge (over kMaxRegistryStoreBytes), EISDIR (a folder), EINVAL (not a
// JSON object) or another system error number. The reads keep their plain "missing" answers, so
// a caller that can report it asks here. Windows: always 0.
int RegistryStoreError();

}  // namespace platform
