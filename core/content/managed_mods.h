// The mods folder for multiplayer and the record of the files the launcher itself put there
// (".korvat-managed.json": lower-cased file name -> SHA-256 of the installed copy), so that it
// replaces or removes only its own, unchanged copies and never a player's file.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace ContentSync {

// Held by installation and clean-up for their whole work: one of them at a time reads, changes
// and writes the manifest and the folder.
std::mutex& InstallLock();

// A plain file name ending in ".zip" that is not the client mod's "Korvat.zip". Checked as
// Windows would: a drive prefix or either separator makes it a path, on every platform.
bool IsInstallableName(const std::string& file_name);
// target + ".korvat-tmp-" + steady nanoseconds + "-" + a process-wide counter.
std::filesystem::path TempPathFor(const std::filesystem::path& target);

// A missing manifest is the empty object (true). False for an unreadable one, a link, or one
// that is not a JSON object.
bool ReadManagedManifest(const std::filesystem::path& mods_folder, nlohmann::json& manifest);
bool SaveManagedManifest(const std::filesystem::path& mods_folder, const nlohmann::json& manifest);

// Deletes every managed mod that is still unchanged and empties the manifest; a mod whose
// deletion fails stays recorded. An unreadable manifest is left alone.
void RemoveManagedMods(const std::filesystem::path& mods_folder);

}  // namespace ContentSync
