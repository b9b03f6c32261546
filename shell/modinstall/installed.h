// The installed archive: its digest, its version file and the folder it lives in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"

namespace modinstall {

// SHA-256 of the file as 64 lower-case hex digits, read through one 1 MiB buffer; the system's
// error text when it cannot be read.
lib::Result<std::string> sha256_file(const std::filesystem::path& path);
// The same with the path in the error: "could not read {path}: {error}".
lib::Result<std::string> installed_sha256(const std::filesystem::path& archive);

// True when nothing is installed, or when the two digests differ (white space trimmed, ASCII
// letters compared without regard to case).
bool hash_differs(const std::optional<std::string>& installed, const std::string& published);

// "Korvat.zip.version" beside the archive.
std::filesystem::path version_file_path(const std::filesystem::path& archive);
// Its trimmed text; none when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_installed_version(const std::filesystem::path& archive);
// Writes the version and "\n"; a failure only leaves a line in interface.log.
void write_installed_version(const std::filesystem::path& archive, const std::string& version);

// Whether the path is an existing folder, or an existing regular file; links are judged by their
// target.
bool is_existing_folder(const std::filesystem::path& path);
bool is_existing_file(const std::filesystem::path& path);

// The folder that holds `path`, or "{path} has no parent folder".
lib::Result<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace modinstall
