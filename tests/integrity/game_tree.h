// A small game installation for the check's tests: scripts, art, binaries and a zip archive
// made by the zip tool, the game's integrity.json (digests from the reference library
// libxxhash) and a server reference manifest (SHA-256 from sha256sum, CRC-32 from unzip,
// compressed by the zstd tool with or without the frame's content size).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "integrity/manifest.h"
#include "support/temp_folder.h"

namespace integrity_test {

class GameTree {
public:
    GameTree();
    const std::filesystem::path& game() const { return game_; }
    const std::filesystem::path& cache() const { return cache_; }
    const std::filesystem::path& user() const { return user_; }
    const std::filesystem::path& root() const { return tmp_.path(); }

    // The stored bytes of the reference manifest of the tree as first built.
    std::string ReferenceBytes(bool stated_size) const;
    Integrity::Manifest Reference(bool stated_size = true) const;

    void Write(const std::string& relative, const std::string& content) const;
    // Rebuilds content/vehicles.zip from these members (stored, so sizes follow the content).
    void WriteArchive(const std::map<std::string, std::string>& members) const;
    static std::map<std::string, std::string> ArchiveMembers();

private:
    korvat_test::TempFolder tmp_;
    std::filesystem::path game_, cache_, user_;
    std::string reference_json_;
};

}  // namespace integrity_test
