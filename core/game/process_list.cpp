/*
 * Picks the game, or the launcher stub that starts it, out of a snapshot of the running processes.
 * The snapshot is narrowed by image name, then ranked by parent process and by whether the image
 * lies under the game folder. The two searches work on the list they are given and check the names
 * again, so a caller may remove entries between taking the snapshot and searching it.
 */
#include "game/process_list.h"

#include <cwctype>

#include "platform/process.h"

namespace Game {
namespace {

// An unreadable path counts as not under the folder; both searches deal with empty paths in a
// later, weaker rule.
bool PathKnownAndUnder(const ProcessEntry& e, const std::filesystem::path& folder) {
    return !e.image_path.empty() && IsPathUnder(e.image_path, folder);
}

// Strips the trailing separators of a folder text; "C:\Games\" and "C:\Games" are one folder.
WideString WithoutTrailingSeparators(WideString text) {
    while (!text.empty() && (text.back() == u'\\' || text.back() == u'/')) text.pop_back();
    return text;
}

}  // namespace

std::vector<ProcessEntry> EnumerateGameProcesses(const ImageNames& names) {
    std::vector<ProcessEntry> out;
    for (auto& p : platform::ListProcesses()) {
        if (!ImageNameIs(p.image_name, names.game) && !ImageNameIs(p.image_name, names.stub)) continue;
        out.push_back(ProcessEntry{p.pid, p.parent_pid, p.image_name, p.image_path});
    }
    return out;
}

WideString ToLowerWide(const WideString& text) {
    WideString out = text;
    for (auto& c : out) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

bool ImageNameIs(const std::filesystem::path& path, const std::string& image_name) {
    // Either separator style ends the folder part: Windows paths reach us from Wine too.
    const std::string text = PathText(path);
    const auto slash = text.find_last_of("/\\");
    // "C:\Games\Game.EXE" gives "Game.EXE"; a text without a separator is compared whole.
    const std::string file = slash == std::string::npos ? text : text.substr(slash + 1);
    return ToLowerWide(Utf8ToWide(file)) == ToLowerWide(Utf8ToWide(image_name));
}

bool IsPathUnder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const WideString p = ToLowerWide(Utf8ToWide(PathText(path.lexically_normal())));
    const WideString f = WithoutTrailingSeparators(ToLowerWide(Utf8ToWide(PathText(folder.lexically_normal()))));
    // A path equal to the folder is not under it, and the length test also keeps the read of
    // p[f.size()] in range.
    if (f.empty() || f.size() >= p.size()) return false;
    if (p.compare(0, f.size(), f) != 0) return false;
    // The prefix must end at a separator: "C:\Games2\a.exe" starts with "C:\Games", but the next
    // character is '2', so it is refused.
    const char16_t next = p[f.size()];
    return next == u'\\' || next == u'/';
}

FoundProcess FindGameProcess(const std::vector<ProcessEntry>& list, const std::filesystem::path& game_folder,
                             std::uint32_t parent, const ImageNames& names) {
    std::vector<const ProcessEntry*> kept;
    for (const auto& e : list) {
        if (ImageNameIs(e.exe_name, names.game)) kept.push_back(&e);
    }
    if (kept.empty()) return {};
    const bool no_folder = PathText(game_folder).empty();
    if (parent != 0) {
        for (const auto* e : kept) {
            if (e->parent_pid != parent) continue;
            // A child of the parent is taken wherever it lives; it is marked outside only when
            // both its path and the folder are known.
            const bool outside = !e->image_path.empty() && !no_folder && !IsPathUnder(e->image_path, game_folder);
            return {e->pid, e->image_path, outside};
        }
    }
    for (const auto* e : kept) {
        if (PathKnownAndUnder(*e, game_folder)) return {e->pid, e->image_path, false};
    }
    for (const auto* e : kept) {
        if (e->image_path.empty() || no_folder) return {e->pid, e->image_path, false};
    }
    if (kept.size() == 1) return {kept[0]->pid, kept[0]->image_path, true};
    return {};
}

std::uint32_t FindStubProcess(const std::vector<ProcessEntry>& list, const std::filesystem::path& game_folder,
                              const ImageNames& names) {
    const bool no_folder = PathText(game_folder).empty();
    std::uint32_t unknown = 0;
    for (const auto& e : list) {
        if (!ImageNameIs(e.exe_name, names.stub)) continue;
        if (PathKnownAndUnder(e, game_folder)) return e.pid;
        // The first stub of unknown path is held back, because a later entry may prove to be under
        // the folder.
        if ((e.image_path.empty() || no_folder) && unknown == 0) unknown = e.pid;
    }
    return unknown;
}

}  // namespace Game
