// Hand-dropped archives in the cache folder: renamed to the digest-bearing name, and adopted
// for a mod that is missing when their size and SHA-256 match.
#include <system_error>
#include <vector>

#include "content/mod_cache.h"
#include "content/sha256.h"
#include "content/sync_state.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/options.h"
#include "base/text.h"

namespace ContentSync {
namespace {

namespace fs = std::filesystem;

std::string NameText(const fs::path& path) {
    const std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}

// A path built from char8_t is read as UTF-8 on every platform, while plain char would be read in
// the native narrow encoding on Windows.
fs::path PathOf(const std::string& utf8) {
    const std::string clean = SanitizeUtf8(utf8);
    return fs::path(std::u8string(clean.begin(), clean.end()));
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tests for a stem that ends in a dash and eight hex digits, such as "map-1a2b3c4d"; ten
// characters leave at least one before the dash. Only the shape counts here, not whether the
// digits match the content.
bool IsHashNamed(const std::string& stem) {
    if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
    for (std::size_t i = stem.size() - 8; i < stem.size(); ++i) {
        if (!IsHex(stem[i])) return false;
    }
    return true;
}

// A regular file (links followed) whose size reads and is not 0.
bool RegularSize(const fs::path& path, std::uint64_t& size) {
    platform::FileStatus status;
    if (platform::StatPath(path, status) != 0 || !status.is_regular) return false;
    size = status.size;
    return true;
}

struct ZipEntry {
    fs::path path;
    std::string stem;  // UTF-8, case kept
    std::string extension;
    std::uint64_t size = 0;
};

// Every regular .zip file of the cache folder with its size. A listing that cannot be read
// raises a file-system error to the caller.
std::vector<ZipEntry> ListZips(const fs::path& folder) {
    std::vector<ZipEntry> out;
    platform::FileStatus folder_status;
    // A path that cannot be read or is no folder gives an empty list, whereas a folder whose
    // listing fails throws.
    if (platform::StatPath(folder, folder_status) != 0 || !folder_status.is_directory) return out;
    std::vector<platform::DirEntry> entries;
    if (const int error = platform::ListFolder(folder, entries); error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot list the cache folder");
    }
    for (const auto& entry : entries) {
        ZipEntry zip;
        zip.path = folder / PathOf(entry.name);
        SplitStemExtension(entry.name, zip.stem, zip.extension);
        if (ToLowerAscii(zip.extension) != ".zip") continue;
        if (!RegularSize(zip.path, zip.size)) continue;
        out.push_back(std::move(zip));
    }
    return out;
}

}  // namespace

// The memo is keyed by path alone, without size or time, so code that moves, replaces or removes a
// file must also erase or rewrite its entry.
std::map<fs::path, std::string>& HashMemo() { return Detail::Sync().hash_memo; }

std::string HashFileCached(const fs::path& path) {
    auto& memo = HashMemo();
    if (const auto it = memo.find(path); it != memo.end()) return it->second;
    const std::string digest = ToLowerAscii(Sha256File(path));
    // Only a full 64-digit digest is remembered; any other result is computed again at the next
    // call.
    if (digest.size() == 64) memo[path] = digest;
    return digest;
}

// Renames each non-empty archive that lacks a hash-shaped name: "map.zip" with a digest starting
// 1a2b3c4d becomes "map-1a2b3c4d.zip". A file that cannot be hashed or renamed is passed over and
// considered again at the next call.
void AssignHashNames() {
    const fs::path folder = Core::CacheFolder();
    std::vector<ZipEntry> dropped;
    for (auto& zip : ListZips(folder)) {
        if (zip.size != 0 && !IsHashNamed(zip.stem)) dropped.push_back(std::move(zip));
    }
    for (const auto& zip : dropped) {
        std::uint64_t size = 0;
        // The size is read again because the file may have changed or gone while earlier ones were
        // being hashed.
        if (!RegularSize(zip.path, size) || size == 0) continue;
        const std::string digest = HashFileCached(zip.path);
        if (digest.size() != 64) continue;
        const fs::path target = folder / PathOf(zip.stem + "-" + digest.substr(0, 8) + zip.extension);
        HashMemo().erase(zip.path);
        std::uint64_t target_size = 0;
        // The target already holds the same content, so the dropped file is a duplicate and is
        // removed. Comparing sizes first spares a hash when they differ.
        if (RegularSize(target, target_size) && target_size == size && HashFileCached(target) == digest) {
            platform::RemoveFile(zip.path);
            HashMemo()[target] = digest;
            continue;
        }
        if (platform::ReplaceFile(zip.path, target) != 0) continue;
        HashMemo()[target] = digest;
        Log::Mods(NameText(zip.path) + " -> " + NameText(target) + " (hash assigned)");
    }
}

bool AdoptFromCache(const Mod& mod) {
    // Runs first so that the listing below sees the files under their final names.
    AssignHashNames();
    const fs::path cache_path = CachePath(mod);
    const std::string hash = ToLowerAscii(mod.hash);
    const std::string suffix = "-" + hash.substr(0, 8);

    std::uint64_t size = 0;
    // A file of the right size but the wrong hash is removed along with its memo entry. One of
    // another size stays until a matching candidate replaces it.
    if (RegularSize(cache_path, size) && size == mod.file_size) {
        if (HashFileCached(cache_path) == hash) {
            VerifiedMods().insert(mod.file_name);
            return true;
        }
        HashMemo().erase(cache_path);
        platform::RemoveFile(cache_path);
    }

    std::string own_stem;
    std::string own_extension;
    SplitStemExtension(mod.file_name, own_stem, own_extension);
    const std::string wanted = ToLowerAscii(own_stem);
    std::vector<fs::path> by_name;
    std::vector<fs::path> others;
    for (const auto& zip : ListZips(Core::CacheFolder())) {
        if (zip.path == cache_path || zip.size != mod.file_size) continue;
        const std::string stem = ToLowerAscii(zip.stem);
        // For a mod "map.zip", the stems "map" and "map-old" count as named, and so does any stem
        // ending in a dash and the first eight digits of the wanted hash. The name only sets the
        // order of trial; the digest decides.
        const bool named = (stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                           stem == wanted || stem.rfind(wanted + "-", 0) == 0;
        (named ? by_name : others).push_back(zip.path);
    }
    // Likely names go first, so a match among them spares hashing unrelated archives of the same
    // size.
    by_name.insert(by_name.end(), others.begin(), others.end());

    for (const fs::path& candidate : by_name) {
        std::uint64_t candidate_size = 0;
        if (!RegularSize(candidate, candidate_size) || candidate_size != mod.file_size) continue;
        const std::string digest = HashFileCached(candidate);
        if (digest.empty() || digest != hash) continue;
        // Erased before the move, as the candidate's path may be gone afterwards; if placing
        // fails, the cost is one more hash.
        HashMemo().erase(candidate);
        std::error_code error;
        bool placed = platform::ReplaceFile(candidate, cache_path) == 0;
        // A hard link needs no second copy of the data but fails across volumes or when the target
        // exists; the copy then overwrites the target. After a link or a copy the dropped file
        // also stays where it was.
        if (!placed) {
            fs::create_hard_link(candidate, cache_path, error);
            placed = !error;
        }
        if (!placed) {
            placed = fs::copy_file(candidate, cache_path, fs::copy_options::overwrite_existing, error) && !error;
        }
        if (!placed) continue;
        // The digest was checked under the old path, so it is entered for the new one without
        // reading the file again.
        HashMemo()[cache_path] = hash;
        VerifiedMods().insert(mod.file_name);
        Log::Mods(mod.file_name + " adopted from hand-dropped file in cache (hash verified)");
        return true;
    }
    return false;
}

}  // namespace ContentSync
