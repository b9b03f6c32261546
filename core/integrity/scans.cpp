/*
 * Walks the game folder and the user folder for files that the lists do not account for, and holds
 * the rules that decide which names matter. Each scan hands WalkTree a callback whose answer for a
 * folder decides whether the walk enters it; a finding raises a counter and goes out through a
 * recorder at once. Labels keep the case found on disk, while lookups use lowered keys. A
 * cancelled scan ends with partial counts, so the caller must look at the flag before using them.
 */
#include "integrity/scans.h"

#include "integrity/paths.h"
#include "integrity/walk.h"
#include "platform/file.h"
#include "base/text.h"

namespace Integrity {
namespace {

bool IsFolder(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status) == 0 && status.is_directory;
}

std::string FileNameOf(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

bool IsBinaryPath(const std::string& entry_path) {
    if (StartsWithAny(entry_path, {"/bin64/", "/binlinux/"})) return true;
    const std::string lowered = ToLowerAscii(entry_path);
    // Beside the two binary folders, only an .exe directly in the game folder counts: "/Game.exe"
    // has no second '/', "/tools/x.exe" has. The path must carry its leading '/', as EntryPathOf
    // gives it.
    return lowered.size() >= 5 && lowered[0] == '/' && lowered.find('/', 1) == std::string::npos &&
           lowered.ends_with(".exe");
}

// Expects a lowered key without a leading '/', unlike IsBinaryPath, which wants the slash.
bool IsNativeLibrary(const std::string& key) {
    return (key.starts_with("bin64/") && key.ends_with(".dll")) || (key.starts_with("binlinux/") && key.ends_with(".so"));
}

bool IsCodeFile(const std::string& name) {
    static const char* const kEndings[] = {".lua", ".js", ".json", ".html", ".css", ".vue", ".dll", ".so"};
    const std::string lowered = ToLowerAscii(name);
    for (const char* ending : kEndings) {
        const std::string_view e(ending);
        if (lowered.size() > e.size() && lowered.ends_with(e)) return true;
    }
    return false;
}

// Callers append '/' for a folder, so that "settings/" matches the folder itself and the walk does
// not enter it; the slash also keeps a folder named "x.log" from passing as a log file.
bool IsIgnoredUserFile(const std::string& relative_path) {
    const std::string p = ToLowerAscii(ManifestPathKey(relative_path));
    if (p.empty()) return true;
    static const char* const kPrefixes[] = {"settings/", "screenshots/", "replays/", "cache/", "temp/", "saves/",
                                            "mods/", "art/korvat/", "trackeditor/", "flowgrapheditor/", "roadarchitect/"};
    for (const char* prefix : kPrefixes) {
        if (p.starts_with(prefix)) return true;
    }
    if (p.ends_with(".log")) return true;
    const std::string name = FileNameOf(p);
    if (name == "desktop.ini" || name == "thumbs.db") return true;
    if ((p.starts_with("vehicles/") || p.starts_with("art/")) && name == "main.materials.json") return true;
    if (p.starts_with("vehicles/")) {
        // 9 is the length of "vehicles/". Exactly one folder may follow: in "vehicles/car/a.pc" it
        // ends at index 12 and no further '/' comes, so the file is ignored, while
        // "vehicles/car/b/a.pc" is not.
        const std::size_t folder_end = p.find('/', 9);
        if (folder_end != std::string::npos && p.find('/', folder_end + 1) == std::string::npos &&
            (p.ends_with(".pc") || p.ends_with(".png") || p.ends_with(".jpg"))) {
            return true;
        }
    }
    return false;
}

bool UnderGameTopFolder(const KeySet& top_level_names, const std::string& relative_path) {
    const std::string lowered = ToLowerAscii(relative_path);
    const std::string first = lowered.substr(0, lowered.find('/'));
    // These names count even when the game folder could not be listed and the other set is empty.
    static const KeySet kKnown = {"vehicles", "levels", "lua", "ui", "art", "scripts", "gameplay"};
    return top_level_names.count(first) > 0 || kKnown.count(first) > 0;
}

bool HasListedUnder(const std::vector<std::string>& listed_keys, const std::string& key) {
    for (const std::string& listed : listed_keys) {
        // The character after the key must be '/', so "lua" finds "lua/a.lua" but not
        // "lua2/a.lua".
        if (listed == key || (listed.size() > key.size() && listed.starts_with(key) && listed[key.size()] == '/')) return true;
    }
    return false;
}

std::filesystem::path AbsoluteOrEmpty(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? std::filesystem::path() : absolute;
}

bool IsExcluded(const KeySet& excluded_keys, const std::filesystem::path& path) {
    return !excluded_keys.empty() && excluded_keys.count(NormalizeKey(path)) > 0;
}

int ScanUnlisted(const std::filesystem::path& game_folder, const KeySet& listed_keys,
                 const std::function<void(const std::string& label)>& record, const std::atomic<bool>* cancel,
                 std::int32_t& unreadable_folders) {
    int count = 0;
    for (const char* name : {"content", "scripts", "lua", "ui"}) {
        const auto folder = game_folder / name;
        if (IsFolder(folder)) {
            unreadable_folders += WalkTree(folder, name, cancel, [&](const WalkEntry& entry, const std::string& key, bool is_folder) {
                if (is_folder) return true;
                // KeyOf gives the form listed_keys was filled with: "lua/A.lua" is looked up as
                // "/lua/a.lua".
                if (IsCodeFile(entry.name) && !listed_keys.count(KeyOf(key))) {
                    ++count;
                    record("/" + key);
                }
                return false;
            });
        }
        if (cancel && cancel->load()) return count;
    }
    return count;
}

void ScanWholeRoot(const std::filesystem::path& game_folder, const KeySet& listed_keys, const KeySet& excluded_keys,
                   const Manifest& reference, Result& result, const ExampleRecorder& note, const std::atomic<bool>* cancel) {
    result.unreadable_folders += WalkTree(game_folder, "", cancel, [&](const WalkEntry& entry, const std::string& key, bool is_folder) {
        if (is_folder) return !IsExcluded(excluded_keys, entry.path);
        if (listed_keys.count(KeyOf(key))) return false;
        const bool native = IsNativeLibrary(ToLowerAscii(key));
        // A native library in the game's binary folders is excused neither by an exclusion of its
        // own path nor by a volatile pattern.
        if (!native && IsExcluded(excluded_keys, entry.path)) return false;
        const std::string name = ToLowerAscii(entry.name);
        if (name == "desktop.ini" || name == "thumbs.db") return false;
        if (!native && MatchesVolatile(reference.volatile_globs, key)) return false;
        ++result.unlisted;
        note("/" + key, "unlisted");
        return false;
    });
}

void ScanUserFolder(const std::filesystem::path& game_folder, const std::filesystem::path& user_folder, Result& result,
                    const ExampleRecorder& note, const std::atomic<bool>* cancel) {
    if (!IsFolder(user_folder)) return;
    KeySet top_level;
    std::vector<platform::DirEntry> listing;
    if (platform::ListFolder(game_folder, listing) == 0) {
        for (const auto& e : listing) {
            // A link is looked up through IsFolder, so a linked folder counts as a top-level name
            // too.
            if (e.is_directory || (e.is_symlink && IsFolder(game_folder / e.name))) top_level.insert(ToLowerAscii(e.name));
        }
    }
    result.unreadable_folders += WalkTree(
        user_folder, "", cancel,
        [&](const WalkEntry&, const std::string& key, bool is_folder) {
            if (is_folder) return !IsIgnoredUserFile(key + "/");
            if (IsIgnoredUserFile(key) || key.find('/') == std::string::npos) return false;
            if (UnderGameTopFolder(top_level, key)) {
                ++result.overrides;
                note("userfolder:" + key, "overlay");
            }
            return false;
        },
        [&](const std::string& key) {
            // A folder that cannot be read might hide an override, so it counts as one when its
            // first name is a game folder's. An empty key is the user folder itself, shown as ".".
            if (!key.empty() && !UnderGameTopFolder(top_level, key)) return;
            ++result.overrides;
            note("userfolder:" + (key.empty() ? std::string(".") : key), "unreadable");
        });
}

}  // namespace Integrity
