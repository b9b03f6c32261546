// The scans that find what the lists cannot name: code files added below the strict level,
// every stray file of the game folder at strict, overriding files in the game's user folder,
// and the launcher's own files that live inside the game folder and must not be judged.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "integrity/manifest.h"
#include "integrity/result.h"

namespace Integrity {

using KeySet = std::unordered_set<std::string>;

struct Exclusion {
    std::filesystem::path path;  // absolute
    std::string shown;           // game-relative, "/" appended for a folder
    bool folder = false;
};

bool IsBinaryPath(const std::string& entry_path);
bool IsNativeLibrary(const std::string& lowered_key);
bool IsCodeFile(const std::string& name);
bool IsIgnoredUserFile(const std::string& relative_path);
bool UnderGameTopFolder(const KeySet& top_level_names, const std::string& relative_path);
bool HasListedUnder(const std::vector<std::string>& listed_keys, const std::string& key);
std::filesystem::path AbsoluteOrEmpty(const std::filesystem::path& path);
bool IsExcluded(const KeySet& excluded_keys, const std::filesystem::path& path);

// Below strict: unlisted code files under content, scripts, lua and ui.
int ScanUnlisted(const std::filesystem::path& game_folder, const KeySet& listed_keys,
                 const std::function<void(const std::string& label)>& record, const std::atomic<bool>* cancel,
                 std::int32_t& unreadable_folders);
void ScanWholeRoot(const std::filesystem::path& game_folder, const KeySet& listed_keys, const KeySet& excluded_keys,
                   const Manifest& reference, Result& result, const ExampleRecorder& note, const std::atomic<bool>* cancel);
void ScanUserFolder(const std::filesystem::path& game_folder, const std::filesystem::path& user_folder, Result& result,
                    const ExampleRecorder& note, const std::atomic<bool>* cancel);

std::vector<Exclusion> LauncherExclusions(const std::filesystem::path& game_folder, const Manifest& reference,
                                          const std::array<std::filesystem::path, 3>& launcher_paths, std::string& note);

}  // namespace Integrity
