/*
 * Turns the server's JSON text into mod records and then decides whether those records may be
 * used. Parsing checks only structure and types, and gives up the whole list at the first bad
 * entry. Validation is a separate second step that checks names, sizes and hashes, so a parsed
 * list must not be used before it has passed. The flag for resumable requests is kept apart from
 * both, as an atomic in the shared sync state.
 */
#include "content/mod_list.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "content/sync_state.h"
#include "base/log.h"
#include "base/text.h"

namespace ContentSync {
namespace {

constexpr std::uint64_t kMaxModSize = 34359738368ull;  // 32 GiB

// A size sent as a floating-point number is truncated toward zero (1.9 is 1 byte), as servers
// that write sizes through a double expect. Only a value no integer can hold is refused: casting
// a negative, huge or NaN double to an integer is undefined behaviour.
bool FloatSize(double value, std::uint64_t& out) {
    // 18446744073709551616.0 is 2^64, the first double too large for the result, hence >= and not
    // >. The comparison is exact because a power of two has no rounding error as a double.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

// Fills every field except url. A missing or wrongly typed member leaves by an exception of the
// JSON library, which ParseModList catches, so the result is never false.
bool ReadMod(const nlohmann::json& element, Mod& mod) {
    if (!element.is_object()) throw nlohmann::json::type_error::create(302, "mod entry is not an object", &element);
    mod.file_name = element.at("file_name").get<std::string>();
    const nlohmann::json& size = element.at("file_size");
    // Unsigned has to be asked first: is_number_integer is also true for unsigned numbers, and
    // reading those as int64 would go wrong above its range.
    if (size.is_number_unsigned()) {
        mod.file_size = size.get<std::uint64_t>();
    } else if (size.is_number_integer()) {
        // A negative size wraps to a huge value, which validation refuses as out of bounds.
        mod.file_size = static_cast<std::uint64_t>(size.get<std::int64_t>());
    } else if (size.is_number_float()) {
        if (!FloatSize(size.get<double>(), mod.file_size)) {
            throw nlohmann::json::other_error::create(501, "file_size is not a usable number of bytes", &size);
        }
    } else {
        throw nlohmann::json::type_error::create(302, "file_size is not a number", &size);
    }
    mod.hash = element.at("hash").get<std::string>();
    mod.hash_algorithm = element.at("hash_algorithm").get<std::string>();
    const auto is_protected = element.find("protected");
    // An absent "protected" means false, but one that is present and not a boolean throws and so
    // refuses the list.
    mod.is_protected = is_protected != element.end() && is_protected->get<bool>();
    return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void SetResumeSupported(bool supported) { Detail::Sync().resume_supported.store(supported); }
bool ResumeSupported() { return Detail::Sync().resume_supported.load(); }

bool ParseModList(const std::string& text, std::vector<Mod>& mods) {
    mods.clear();
    // The last two arguments turn off exceptions and comments: a syntax error gives a discarded
    // value, tested on the next line, instead of a throw.
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false, false);
    if (list.is_discarded() || !list.is_array()) return false;
    for (const nlohmann::json& element : list) {
        Mod mod;
        try {
            ReadMod(element, mod);
        } catch (const nlohmann::json::exception& e) {
            Log::Debug(std::string("bad mod list: ") + e.what());
            mods.clear();
            return false;
        }
        // find is usable here because ReadMod has already refused any element that is not an
        // object. A url of null is present but not a string, so it refuses the list too.
        const auto url = element.find("url");
        if (url != element.end()) {
            if (!url->is_string()) {
                mods.clear();
                return false;
            }
            mod.url = url->get<std::string>();
        }
        mods.push_back(std::move(mod));
    }
    return true;
}

// The first rule that fails gives the reason, and the order matters: the empty name is refused
// before front() and back() are called, and names under five characters before the subtraction
// that finds the last four.
bool ValidateMod(const Mod& mod, std::string& reason) {
    const std::string& name = mod.file_name;
    const std::string lower = ToLowerAscii(name);
    if (lower == "korvat.zip") {
        reason = "the Korvat client mod is reserved";
    } else if (name.empty() || name.size() > 255) {
        reason = "invalid file name length";
    } else if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos ||
               name.front() == '.') {
        // The explicit length 11 keeps the leading NUL in the set; without it the string would end
        // at once and nothing would be forbidden.
        reason = "file name contains path separators or traversal";
    } else if (name.find_first_of(std::string("\0\r\n\t\"|<>:*?", 11)) != std::string::npos) {
        reason = "file name contains forbidden characters";
    } else if (name.back() == '.' || name.back() == ' ') {
        reason = "file name ends in a dot or space";
    } else if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, ".zip") != 0) {
        reason = "not a .zip file";
    } else if (mod.file_size == 0 || mod.file_size > kMaxModSize) {
        reason = "announced size " + std::to_string(mod.file_size) + " is out of bounds";
    } else if (mod.hash_algorithm != "sha256") {
        reason = "unsupported hash algorithm '" + mod.hash_algorithm + "'";
    } else if (mod.hash.size() != 64 || !std::all_of(mod.hash.begin(), mod.hash.end(), IsHexDigit)) {
        reason = "invalid sha256 hash";
    } else if (IsWindowsDeviceName(name)) {
        reason = "file name is a reserved device name";
    } else {
        return true;
    }
    return false;
}

// bad_index has a meaning only when the result is false. For "A.zip" at 0 and "a.zip" at 2 it is
// 2, the later of the pair.
bool ValidateModList(const std::vector<Mod>& mods, std::size_t& bad_index, std::string& reason) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < mods.size(); ++i) {
        bad_index = i;
        if (!ValidateMod(mods[i], reason)) return false;
        // Windows folds letter case in file names: two such mods would overwrite each other in
        // the cache and in the mods folder.
        const auto [it, inserted] = seen.emplace(ToLowerAscii(mods[i].file_name), i);
        if (!inserted) {
            reason = "another mod of the list has the same name in other letter case";
            return false;
        }
    }
    return true;
}

}  // namespace ContentSync
