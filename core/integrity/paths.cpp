/*
 * Puts paths from the lists and from the disk into comparable text and tests that text. List text
 * only has its separators swapped and its leading slashes trimmed, whereas filesystem paths are
 * first made lexically normal; neither way asks the disk, so links stay unresolved. The folder
 * tests and the key set go through NormalizeKey, so both sides of a comparison share one form. The
 * last two functions validate digest and checksum values.
 */
#include "integrity/paths.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace Integrity {
namespace {

std::string Slashed(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string WithoutLeadingSlashes(std::string_view text) {
    std::string out = Slashed(text);
    const std::size_t first = out.find_first_not_of('/');
    out.erase(0, first == std::string::npos ? out.size() : first);
    return out;
}

// Works on bytes: every byte of a multi-byte UTF-8 character is 0x80 or above and stays as it is,
// so non-ASCII letters that differ in case remain different.
void LowerInPlace(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Windows drops trailing dots and blanks from a component, so ".. " and "..." would
// name the parent folder or the folder itself there.
bool IsDotsAndBlanks(std::string_view component) {
    // A lone "." passes, and so does the empty component between doubled separators.
    if (component.size() < 2) return false;
    for (char c : component) {
        if (c != '.' && c != ' ') return false;
    }
    return true;
}

}  // namespace

std::string PathToUtf8(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string PathToGenericUtf8(const std::filesystem::path& path) { return Slashed(PathToUtf8(path)); }

std::string KeyOf(std::string_view text) {
    std::string out = "/" + WithoutLeadingSlashes(text);
    LowerInPlace(out);
    return out;
}

std::string EntryPathOf(std::string_view text) { return "/" + WithoutLeadingSlashes(text); }

std::string ManifestPathKey(std::string_view text) { return WithoutLeadingSlashes(text); }

std::string NormalizeKey(const std::filesystem::path& path) {
    std::string out = PathToGenericUtf8(path.lexically_normal());
    LowerInPlace(out);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool KeysEqual(const std::filesystem::path& a, const std::filesystem::path& b) {
    return NormalizeKey(a) == NormalizeKey(b);
}

bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string p = NormalizeKey(path);
    const std::string f = NormalizeKey(folder);
    // A bare prefix is not enough: "/games/ab" begins with "/games/a", but its character at index
    // 8 is 'b' and not a separator, so it lies outside. The size test also keeps that index within
    // the string.
    if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0) return false;
    // A root folder's key already ends with its separator.
    return f.ends_with('/') || p[f.size()] == '/';
}

std::unordered_set<std::string> KeySetOf(const std::vector<std::filesystem::path>& paths) {
    std::unordered_set<std::string> keys;
    keys.reserve(paths.size());
    for (const auto& p : paths) keys.insert(NormalizeKey(p));
    return keys;
}

// Only the length of the base key is used and the prefix is not compared, so the caller must
// already know that the path is inside. With "/games/a" (8 characters), "/games/a/Lua/x.lua" is
// cut at 9 and gives "Lua/x.lua".
std::string RelativeKey(std::string_view base_key, const std::filesystem::path& path) {
    std::string text = PathToGenericUtf8(path.lexically_normal());
    while (text.size() >= 2 && text.back() == '/') text.pop_back();
    if (text.size() > base_key.size() + 1) return text.substr(base_key.size() + 1);
    return {};
}

bool StartsWithAny(std::string_view text, const std::vector<std::string_view>& prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.size() < prefix.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < prefix.size() && equal; ++i) {
            char c = text[i];
            // Lowered on the fly, so no copy of the text is made; the prefix is not lowered, and
            // one with a capital would never match.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            equal = c == prefix[i];
        }
        if (equal) return true;
    }
    return false;
}

bool PathEscapes(std::string_view text) {
    if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) return true;  // UNC, \\?\ and \\.\ paths
    // Read as unsigned, or UTF-8 bytes from 0x80 up would be negative where char is signed and
    // count as control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == ':') return true;  // ':' also covers drive letters
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        const std::string_view component = text.substr(start, end - start);
        // Any ".." is refused, even in "a/../b", which would stay inside the folder.
        if (component == ".." || IsDotsAndBlanks(component) || IsWindowsDeviceName(component)) return true;
        start = end + 1;
    }
    return false;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t absorb = 0;
    bool double_star = false;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            double_star = p + 1 < pattern.size() && pattern[p + 1] == '*';
            p += double_star ? 2 : 1;
            star = p;
            absorb = t;
            continue;
        }
        if (p < pattern.size() && (pattern[p] == text[t] || (pattern[p] == '?' && text[t] != '/'))) {
            ++p;
            ++t;
            continue;
        }
        if (star == std::string_view::npos) return false;
        if (!double_star && text[absorb] == '/') return false;
        // On a mismatch the star takes one more character and matching restarts behind it: "a*c"
        // on "abbc" moves absorb from 1 to 3, where 'c' fits.
        ++absorb;
        t = absorb;
        p = star;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A pattern ending in '/' is a literal folder prefix, one without '/' is matched against the file
// name at any depth, and the rest against the whole path: "cache/" takes "cache/a/b", "*.log"
// takes "x/y.log". Both sides are lowered first, because GlobMatch itself minds case.
bool MatchesVolatile(const std::vector<std::string>& patterns, std::string_view path) {
    std::string key = ManifestPathKey(path);
    LowerInPlace(key);
    if (key.empty()) return false;
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    for (const std::string& raw : patterns) {
        std::string pattern = ManifestPathKey(raw);
        LowerInPlace(pattern);
        // Skipped before back() is called, which an empty string does not allow.
        if (pattern.empty()) continue;
        bool match;
        if (pattern.back() == '/') match = key.starts_with(pattern);
        else if (pattern.find('/') == std::string::npos) match = GlobMatch(pattern, name);
        else match = GlobMatch(pattern, key);
        if (match) return true;
    }
    return false;
}

bool IsSha256Hex(std::string_view text, std::string& out) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    out.assign(text);
    return true;
}

bool ReadCrc32(const nlohmann::json& value, std::uint32_t& out) {
    if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
        // Eight digits fill 32 bits, so the shift below never pushes one out; "1f" goes from 1 to
        // 1 * 16 + 15 = 31.
        if (s.empty() || s.size() > 8) return false;
        std::uint32_t v = 0;
        for (char c : s) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        out = v;
        return true;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > 0xFFFFFFFFULL) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    // The JSON library answers yes here for unsigned numbers too, which is why they are handled
    // first. Floating-point numbers such as 1.0 match neither test and are refused.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || v > 0xFFFFFFFFLL) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    return false;
}

}  // namespace Integrity
