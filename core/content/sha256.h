// SHA-256 as 64 lower-case hex digits, of a file or of bytes fed as they arrive.
#pragma once

#include <filesystem>
#include <string>

#include "common/sha256.h"

namespace ContentSync {

// The running digest of a download: common's hasher, so the hex form exists once.
using Sha256Context = common::Sha256;

// The digest of the file's bytes; empty after an Error line when it cannot be read. Never throws.
std::string Sha256File(const std::filesystem::path& path);
// Throws std::runtime_error "SHA-256 is not available".
Sha256Context NewSha256();

}  // namespace ContentSync
