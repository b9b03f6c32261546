// The one sink of both downloads (server and delivery network): it writes the ".part" file
// beside the mod's cache path, hashes every byte as it is written, and finishes with
// verify-then-rename, so a file is never read twice to be checked and the cache name only ever
// holds a verified copy.
#pragma once

#include <cstdint>
#include <filesystem>

#include "content/mod.h"
#include "content/sha256.h"
#include "platform/output_file.h"

namespace ContentSync {

// The ".part" file of a mod: its cache path with ".part" appended to the full name.
std::filesystem::path PartPathFor(const std::filesystem::path& cache_path);

// A usable partial file (longer than 0, shorter than the mod) is hashed into `digest` and
// gives the offset; any other is deleted (an empty one is left) and the offset is 0.
void SeedResume(const std::filesystem::path& part, std::uint64_t file_size, Sha256Context& digest,
                std::uint64_t& offset);

enum SinkResult : int {
    kStored = 0,       // verified and under its cache name
    kDigestMismatch = 1,
    kWriteFailed = 2,  // writing or moving into place failed
};

class PartFile {
public:
    PartFile(std::filesystem::path part, Sha256Context& digest) : part_(std::move(part)), digest_(digest) {}
    // Offset 0 creates or truncates; any other appends to the partial file, which SeedResume
    // found to be that long. False (and write_failed set) when the file cannot be used: a
    // FIFO, a device or a folder at the name among it, which the open never waits on. The
    // file is never inherited by a program this process starts (the game).
    bool Open(std::uint64_t offset);
    bool is_open() const { return file_.is_open(); }
    // Writes and hashes the block; a failure sets write_failed and later blocks are skipped.
    bool Write(const char* data, std::size_t count);
    void Close();
    // After Close: the file keeps its first `size` bytes. False when it could not be cut.
    bool CutTo(std::uint64_t size);
    bool write_failed() const { return write_failed_; }
    // The file took every byte so far.
    bool good() const { return !write_failed_; }
    std::uint64_t written() const { return written_; }
    // After every byte of the mod arrived: digest equal -> moved to the cache path (kStored);
    // otherwise the partial file is deleted (kDigestMismatch, or kWriteFailed when the move failed).
    int Finish(const Mod& mod, const std::filesystem::path& cache_path);
    void Remove();
    const std::filesystem::path& path() const { return part_; }

private:
    std::filesystem::path part_;
    Sha256Context& digest_;
    platform::OutputFile file_;
    bool write_failed_ = false;
    std::uint64_t written_ = 0;
};

}  // namespace ContentSync
