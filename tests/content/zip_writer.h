// A small writer of zip central directories, for tests that need damaged or unusual ones the
// `zip` tool never makes. Only what the directory reader looks at is written: some stand-in
// bytes for the file data, the directory, the optional ZIP64 end record and locator, and the
// end record. Every field starts at its natural value and a test may change any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ZipWriter {

inline void Put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint64_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, (v >> 16) & 0xFFFF);
}
inline void Put64(std::string& out, std::uint64_t v) {
    Put32(out, v & 0xFFFFFFFF);
    Put32(out, v >> 32);
}

// One central-directory file header.
struct Entry {
    std::uint32_t signature = 0x02014b50;
    std::uint16_t flags = 0;
    std::uint16_t method = 8;
    std::uint32_t crc32 = 0x1234abcd;
    std::uint32_t compressed_size = 10;
    std::uint32_t uncompressed_size = 20;
    std::string name = "scripts/a.lua";
    std::string extra;
    std::string comment;
    std::uint16_t disk_start = 0;
    std::uint32_t local_offset = 0;
    // When set, written as the name, extra and comment lengths in place of the real ones.
    std::optional<std::uint16_t> name_length, extra_length, comment_length;
};

inline std::string EntryBytes(const Entry& e) {
    std::string out;
    Put32(out, e.signature);
    Put16(out, 0x031e);  // made by
    Put16(out, 45);      // needed to extract
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, 0);  // time and date
    Put32(out, e.crc32);
    Put32(out, e.compressed_size);
    Put32(out, e.uncompressed_size);
    Put16(out, e.name_length.value_or(static_cast<std::uint16_t>(e.name.size())));
    Put16(out, e.extra_length.value_or(static_cast<std::uint16_t>(e.extra.size())));
    Put16(out, e.comment_length.value_or(static_cast<std::uint16_t>(e.comment.size())));
    Put16(out, e.disk_start);
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, e.local_offset);
    return out + e.name + e.extra + e.comment;
}

// An extra field: header id, data size and the data.
inline std::string ExtraField(std::uint16_t id, const std::string& data) {
    std::string out;
    Put16(out, id);
    Put16(out, data.size());
    return out + data;
}
// The ZIP64 extended information field with the given 8-byte values and optional disk number.
inline std::string Zip64Extra(const std::vector<std::uint64_t>& values, std::optional<std::uint32_t> disk = {}) {
    std::string data;
    for (auto v : values) Put64(data, v);
    if (disk) Put32(data, *disk);
    return ExtraField(0x0001, data);
}

struct Archive {
    std::string data = "stand-in file data";  // before the directory
    std::vector<Entry> entries;
    std::string directory_tail;  // unexplained bytes at the end of the directory

    // End record; the natural values are filled in by Build before `tweak` runs.
    std::uint16_t this_disk = 0, directory_disk = 0, entries_this_disk = 0, total_entries = 0;
    std::uint32_t directory_size = 0, directory_offset = 0;
    std::string comment;
    std::optional<std::uint16_t> comment_length;
    std::string after_end;  // bytes after the end record

    // ZIP64 end record and locator, written when `zip64`; with `markers` the plain end record
    // holds the all-ones values that send a reader to them.
    bool zip64 = false;
    bool markers = false;
    std::uint32_t zip64_signature = 0x06064b50;
    std::uint64_t zip64_record_size = 44;
    std::uint32_t zip64_this_disk = 0, zip64_directory_disk = 0;
    std::uint64_t zip64_entries_this_disk = 0, zip64_total_entries = 0;
    std::uint64_t zip64_directory_size = 0, zip64_directory_offset = 0;
    std::uint32_t locator_signature = 0x07064b50;
    std::uint32_t locator_disk = 0, locator_total_disks = 1;
    std::uint64_t locator_record_offset = 0;

    std::function<void(Archive&)> tweak;  // runs after the natural values are set

    std::string Build() {
        std::string directory;
        for (const auto& e : entries) directory += EntryBytes(e);
        directory += directory_tail;
        const std::uint64_t offset = data.size();
        const std::uint64_t count = entries.size();
        entries_this_disk = total_entries = static_cast<std::uint16_t>(count);
        directory_size = static_cast<std::uint32_t>(directory.size());
        directory_offset = static_cast<std::uint32_t>(offset);
        zip64_entries_this_disk = zip64_total_entries = count;
        zip64_directory_size = directory.size();
        zip64_directory_offset = offset;
        locator_record_offset = offset + directory.size();
        if (markers) {
            entries_this_disk = total_entries = 0xFFFF;
            directory_size = directory_offset = 0xFFFFFFFF;
        }
        if (tweak) tweak(*this);

        std::string out = data + directory;
        if (zip64) {
            Put32(out, zip64_signature);
            Put64(out, zip64_record_size);
            Put16(out, 45);
            Put16(out, 45);
            Put32(out, zip64_this_disk);
            Put32(out, zip64_directory_disk);
            Put64(out, zip64_entries_this_disk);
            Put64(out, zip64_total_entries);
            Put64(out, zip64_directory_size);
            Put64(out, zip64_directory_offset);
            Put32(out, locator_signature);
            Put32(out, locator_disk);
            Put64(out, locator_record_offset);
            Put32(out, locator_total_disks);
        }
        Put32(out, 0x06054b50);
        Put16(out, this_disk);
        Put16(out, directory_disk);
        Put16(out, entries_this_disk);
        Put16(out, total_entries);
        Put32(out, directory_size);
        Put32(out, directory_offset);
        Put16(out, comment_length.value_or(static_cast<std::uint16_t>(comment.size())));
        return out + comment + after_end;
    }
};

}  // namespace ZipWriter
