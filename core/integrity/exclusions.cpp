// Which of the launcher's own files and folders lie inside the game folder, so that the
// whole-folder scan does not report the launcher itself; a place the reference lists files
// in is never left out, so nothing can hide behind the launcher's folders.
#include "integrity/paths.h"
#include "integrity/scans.h"
#include "platform/file.h"
#include "base/text.h"

namespace Integrity {
namespace {

// The state of one run: `records` collects what the scan will leave out, `kept` the places refused
// because the reference has files there. `listed_keys` are relative to the game folder, in the
// form that RelativeKey's lower-cased result is compared with.
struct ExclusionContext {
    std::filesystem::path game;
    std::string game_key;
    std::vector<std::string> listed_keys;
    std::vector<Exclusion> records;
    std::vector<std::string> kept;
};

std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}

}  // namespace

// Records one path and answers true, or answers false and leaves `records` as it was. Only a
// refusal over listed files is remembered, in `kept`.
bool AddLauncherExclusion(ExclusionContext& c, const std::filesystem::path& path, bool is_folder) {
    if (path.empty() || !IsInside(path, c.game)) return false;
    for (const auto& r : c.records) {
        // A path already recorded, or inside a recorded folder, is covered; this is why the whole
        // folders are offered before single files.
        if (KeysEqual(r.path, path) || (r.folder && IsInside(path, r.path))) return false;
    }
    platform::FileStatus status;
    if (platform::StatPath(path, status) != 0 || (is_folder ? !status.is_directory : !status.is_regular)) return false;
    const std::string key = ToLowerAscii(RelativeKey(c.game_key, path));
    // A native library is never left out, whether or not the reference lists it.
    if (IsNativeLibrary(key)) return false;
    const std::string shown = RelativeKey(c.game_key, path) + (is_folder ? "/" : "");
    bool listed;
    // A folder below bin64/ or binlinux/ counts as listed even when the reference names nothing in
    // it.
    if (is_folder) listed = key.starts_with("bin64/") || key.starts_with("binlinux/") || HasListedUnder(c.listed_keys, key);
    else listed = std::find(c.listed_keys.begin(), c.listed_keys.end(), key) != c.listed_keys.end();
    if (listed) {
        // The launcher's folder and the executable's are often the same one, refused twice but
        // noted once.
        if (std::find(c.kept.begin(), c.kept.end(), shown) == c.kept.end()) c.kept.push_back(shown);
        return false;
    }
    c.records.push_back({path, shown, is_folder});
    return true;
}

// `launcher_paths` holds the executable, the launcher's folder and the cache folder, in that
// order; an empty one is skipped. Without a usable game folder nothing is left out and `note`
// stays empty.
std::vector<Exclusion> LauncherExclusions(const std::filesystem::path& game_folder, const Manifest& reference,
                                          const std::array<std::filesystem::path, 3>& launcher_paths, std::string& note) {
    note.clear();
    ExclusionContext c;
    c.game = AbsoluteOrEmpty(game_folder);
    if (c.game.empty()) return {};
    const auto executable = AbsoluteOrEmpty(launcher_paths[0]);
    const auto launcher = AbsoluteOrEmpty(launcher_paths[1]);
    const auto cache = AbsoluteOrEmpty(launcher_paths[2]);
    c.listed_keys.reserve(reference.root.size());
    // Drops the key's first character, so that it compares with keys relative to the game folder.
    for (const auto& e : reference.root) c.listed_keys.push_back(KeyOf(e.path).substr(1));
    c.game_key = NormalizeKey(c.game);

    std::vector<std::filesystem::path> folders;
    for (const auto& f : {launcher, executable.empty() ? std::filesystem::path() : executable.parent_path(), cache}) {
        // A launcher placed directly in the game folder must not exclude the whole game.
        if (!f.empty() && !KeysEqual(f, c.game)) folders.push_back(f);
    }
    for (const auto& f : folders) AddLauncherExclusion(c, f, true);
    AddLauncherExclusion(c, executable, false);
    if (!launcher.empty()) {
        // These matter when the launcher's folder was not recorded as a whole: its settings file
        // and logs are then left out one by one.
        AddLauncherExclusion(c, launcher / "Launcher.cfg", false);
        AddLauncherExclusion(c, launcher / "logs", true);
    }
    if (!cache.empty()) AddLauncherExclusion(c, cache, true);

    if (!c.records.empty() || !c.kept.empty()) {
        note = "The launcher lives inside the game folder";
        if (!c.records.empty()) {
            std::vector<std::string> shown;
            for (const auto& r : c.records) shown.push_back(r.shown);
            note += "; the strict check will not judge its own: " + Joined(shown);
        }
        if (!c.kept.empty()) note += "; NOT left out, because the game's reference lists files there: " + Joined(c.kept);
    }
    // A member of a local is not moved on return by itself; without std::move the list would be
    // copied.
    return std::move(c.records);
}

}  // namespace Integrity
