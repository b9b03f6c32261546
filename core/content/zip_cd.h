// Reads and checks the central directory of a zip archive (ZIP64 included) without touching
// local headers or file data: enough to compare an archive's member list, sizes and CRC-32
// with a reference. Every size, offset and count in the archive is treated as hostile: the
// reader bounds each one against the file before it reads or allocates, so a damaged or
// crafted archive costs at most four reads and a directory of at most 64 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace ZipCd {

// One central-directory entry, in directory order.
struct Entry {
    std::string name;                  // exactly as stored: raw bytes, not decoded
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;          // compression method as stored
    bool data_descriptor = false;      // bit 3 of the general-purpose flags
};

// Random-access bytes: a file on disk, or a buffer in memory (tests, the fuzzer).
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t Size() const = 0;
    // True only when exactly `count` bytes were read from `offset`.
    virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) = 0;
};

// A file opened for reading, shared with other readers and writers. The size is the one the
// caller took from the file's status before opening; reads never go past it.
class FileSource final : public Source {
public:
    // False when the file cannot be opened (error() then holds the system error number).
    bool Open(const std::filesystem::path& path, std::uint64_t size);
    int error() const { return file_.error(); }
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override;

private:
    platform::ReadFile file_;
    std::uint64_t size_ = 0;
};

// A view of bytes held by the caller, which must outlive the source.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    MemorySource(std::string&&) = delete;  // a view of a temporary would dangle
    std::uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override;

private:
    std::string_view bytes_;
};

// The fields of the end of central directory record that the reader uses.
struct EndRecord {
    std::uint16_t this_disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t entries_this_disk = 0;
    std::uint16_t total_entries = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
    std::uint16_t comment_length = 0;
    std::uint64_t offset = 0;  // where the record starts in the archive
};

// What the ZIP64 end record says, when a locator leads to one.
struct Zip64End {
    bool found = false;
    std::uint64_t total_entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
};

// Reads the archive's central directory. `entries` is emptied first and stays empty on
// failure; `error` is set only on failure, to a lower-case reason without a full stop, which
// callers write after the archive's name.
bool ReadCentralDirectory(const std::filesystem::path& archive, std::vector<Entry>& entries,
                          std::string& error);

// The whole check of one archive over any source (ReadCentralDirectory uses a FileSource).
bool Parse(Source& source, std::vector<Entry>& entries, std::string& error);

// The steps of Parse, for tests and callers that need them alone.
bool FindEndRecord(Source& source, EndRecord& record, std::string& error);
// False only for an error; `out.found` says whether a ZIP64 end record is there.
bool ReadZip64End(Source& source, std::uint64_t end_offset, Zip64End& out, std::string& error);
// Parses the entry at `at` with `left` bytes of directory remaining; `used` is the number of
// bytes the entry occupies.
bool ParseEntry(const std::uint8_t* at, std::size_t left, Entry& entry, std::size_t& used,
                std::string& error);

}  // namespace ZipCd
