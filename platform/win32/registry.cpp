/*
 * Reads, creates and writes registry keys for the portable code, which passes UTF-8 names and gets
 * errno numbers back. The functions convert names with win32::Wide, and the chosen view is turned
 * into access bits or lookup flags. No key handle or other state outlives a call, so calls need no
 * set order. Reading, creating and writing return 0 on success; the existence test answers with a
 * plain bool.
 */
#include "platform/registry.h"

#include <cerrno>
#include <vector>

#include "wide.h"

// Older mingw headers lack the view flags of RegGetValueW.
#ifndef RRF_SUBKEY_WOW6464KEY
#define RRF_SUBKEY_WOW6464KEY 0x00010000
#endif
#ifndef RRF_SUBKEY_WOW6432KEY
#define RRF_SUBKEY_WOW6432KEY 0x00020000
#endif

namespace platform {
namespace {

HKEY Root(RegistryRoot root) { return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// The same view has two spellings: these access bits for calls that open a key, the flags of
// ViewFlag for RegGetValueW. Anything but View64 means the 32-bit view.
REGSAM ViewAccess(RegistryView view) { return view == RegistryView::View64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }
DWORD ViewFlag(RegistryView view) { return view == RegistryView::View64 ? RRF_SUBKEY_WOW6464KEY : RRF_SUBKEY_WOW6432KEY; }

int Errno(LSTATUS rc) { return win32::ErrnoFromWindows(static_cast<DWORD>(rc)); }

}  // namespace

// Values live in the system registry here, so the path is ignored and the two getters report an
// empty path and no error.
void SetRegistryStoreFile(const std::filesystem::path&) {}
std::filesystem::path RegistryStoreFile() { return {}; }
int RegistryStoreError() { return 0; }

// False covers every failure to open, so a key that exists but may not be read counts as absent
// too.
bool RegistryKeyExists(RegistryRoot root, const std::string& sub_key, RegistryView view) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(Root(root), win32::Wide(sub_key).c_str(), 0, KEY_READ | ViewAccess(view), &key) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

int ReadRegistryValue(RegistryRoot root, const std::string& sub_key, const std::string& name, RegistryView view,
                      RegistryValue& out) {
    // Reset first, so that a failed read leaves defaults rather than the result of an earlier
    // call.
    out = RegistryValue{};
    const std::wstring key = win32::Wide(sub_key);
    const std::wstring value = win32::Wide(name);
    // RRF_NOEXPAND: expandable strings are handed over as stored; the caller expands them.
    const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND | ViewFlag(view);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = ::RegGetValueW(Root(root), key.c_str(), value.c_str(), flags, &type, nullptr, &size);
    std::vector<unsigned char> data;
    for (int attempt = 0; rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA; ++attempt) {
        // The spare wide character keeps the buffer non-empty even for a value of no bytes; 4
        // bytes of data get a buffer of 6. The read then sets `size` to the bytes really stored.
        data.assign(size + sizeof(wchar_t), 0);
        size = static_cast<DWORD>(data.size());
        rc = ::RegGetValueW(Root(root), key.c_str(), value.c_str(), flags, &type, data.data(), &size);
        // ERROR_MORE_DATA leaves the needed size in `size`, from which the next pass allocates.
        // Attempts run from 0 to 3, so a value still growing after four reads is returned as an
        // error.
        if (rc != ERROR_MORE_DATA || attempt == 3) break;  // the value grew meanwhile: once more
    }
    if (rc != ERROR_SUCCESS) return Errno(rc);
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            const auto* text = reinterpret_cast<const wchar_t*>(data.data());
            // "ab" with its terminator is 6 bytes, so 3 units, which the loop cuts to 2. In a
            // multi-string the zeros between entries stay in the text.
            std::size_t units = size / sizeof(wchar_t);
            while (units > 0 && text[units - 1] == L'\0') --units;  // the stored terminator(s)
            out.type = type == REG_SZ          ? RegistryType::String
                       : type == REG_EXPAND_SZ ? RegistryType::ExpandString
                                               : RegistryType::MultiString;
            out.text = win32::Utf8(text, units);
            break;
        }
        case REG_DWORD:
            out.type = RegistryType::Dword;
            out.number = size >= 4 ? *reinterpret_cast<const DWORD*>(data.data()) : 0;
            break;
        // Other kinds still succeed, with only the type set.
        default: out.type = RegistryType::Other; break;
    }
    return 0;
}

int CreateRegistryKey(RegistryRoot root, const std::string& sub_key, RegistryView view) {
    HKEY key = nullptr;
    // An existing key is simply opened, so creating it twice succeeds.
    const LSTATUS rc = ::RegCreateKeyExW(Root(root), win32::Wide(sub_key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_WRITE | ViewAccess(view), nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Errno(rc);
    ::RegCloseKey(key);
    return 0;
}

int WriteRegistryString(RegistryRoot root, const std::string& sub_key, const std::string& name,
                        const std::string& text, RegistryView view) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(Root(root), win32::Wide(sub_key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE | ViewAccess(view), nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Errno(rc);
    const std::wstring data = win32::Wide(text);
    // REG_SZ data counts its terminator: "ab" is (2 + 1) * 2 = 6 bytes, and an empty text is 2.
    rc = ::RegSetValueExW(key, win32::Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 0 : Errno(rc);
}

}  // namespace platform
