// The text forms in which the checks compare paths, and the tests on them. The lists write
// paths with '/' separators, a leading '/' or none and any letter case; the disk has native
// paths in the case found there; the launcher's folders are absolute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace Integrity {

std::string PathToUtf8(const std::filesystem::path& path);
// The same with every '\' turned into '/'.
std::string PathToGenericUtf8(const std::filesystem::path& path);

// Lookup key: '/' separators, no leading '/'s but one, lowered (ASCII).
std::string KeyOf(std::string_view text);
// As the lookup key, case kept.
std::string EntryPathOf(std::string_view text);
// '/' separators, no leading '/', case kept.
std::string ManifestPathKey(std::string_view text);
// Lexically normal, '/' separators, lowered, no trailing '/' (but a lone one).
std::string NormalizeKey(const std::filesystem::path& path);
bool KeysEqual(const std::filesystem::path& a, const std::filesystem::path& b);
// Strictly below the folder; never the folder itself.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder);
std::unordered_set<std::string> KeySetOf(const std::vector<std::filesystem::path>& paths);
// The game-relative form of a path that lies inside the base folder (see IsInside), in the
// case found in the path, without a leading '/'; empty for the base itself.
std::string RelativeKey(std::string_view base_key, const std::filesystem::path& path);

// Lowered text begins with one of the (lower-case) prefixes.
bool StartsWithAny(std::string_view text, const std::vector<std::string_view>& prefixes);
// True for a listed path the check must never open: a drive letter, any ':' (streams), a
// ".." component, NUL or another control character, a UNC or device path (two leading
// separators), a component that is a reserved device name (CON, NUL, COM1, ...), or any
// path whose normal form would leave the game folder. One leading separator is the lists'
// own form and is allowed.
bool PathEscapes(std::string_view text);

// '?' one character but '/', '*' a run without '/', '**' any run; case-sensitive.
bool GlobMatch(std::string_view pattern, std::string_view text);
bool MatchesVolatile(const std::vector<std::string>& patterns, std::string_view path);

// Exactly 64 characters of 0-9 and a-f.
bool IsSha256Hex(std::string_view text, std::string& out);
// A JSON integer 0..4294967295, or 1 to 8 hex digits with an optional 0x prefix.
bool ReadCrc32(const nlohmann::json& value, std::uint32_t& out);

}  // namespace Integrity
