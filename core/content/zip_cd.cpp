/*
 * Builds the entry list of a zip archive from its central directory, working from the back of the
 * file. ReadCentralDirectory opens a regular file as a source and hands it to Parse, which finds
 * the end record in the tail, looks for a ZIP64 record before it and settles count, size and
 * offset from the two. Parse then loads the directory in one piece and walks it with ParseEntry. A
 * failing step leaves its reason in the error string through Fail, and entries collected up to
 * then are dropped.
 */
#include "content/zip_cd.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ZipCd {
namespace {

// The signatures are compared with U32, which takes the low byte first, so 0x06054b50 matches the
// bytes 50 4B 05 06 in the archive.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kEntryHeaderSize = 46;
constexpr std::uint64_t kLongestTail = kEndSize + 65535;  // the record plus the longest comment
constexpr std::uint64_t kMaxDirectorySize = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxEntries = 2000000;

// A header field filled with ones means that the real value did not fit and stands in the ZIP64
// data instead.
constexpr std::uint16_t kMarker16 = 0xFFFF;
constexpr std::uint32_t kMarker32 = 0xFFFFFFFF;

const char* const kSpanned = "multi-part (spanned) archives are not supported";

// Numbers are put together byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters: 34 12 gives 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(U32(p)) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}

// start + length <= limit, without the sum overflowing (both values come from the archive).
bool EndsBy(std::uint64_t start, std::uint64_t length, std::uint64_t limit) {
    // The first test must come first: it keeps limit - start from wrapping. With start 10, length
    // 5 and limit 12, 5 <= 2 fails.
    return start <= limit && length <= limit - start;
}

// Returns false so that a caller can set the reason and leave in one statement.
bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

}  // namespace

// ---- sources ----------------------------------------------------------------------------

bool FileSource::Open(const std::filesystem::path& path, std::uint64_t size) {
    size_ = size;
    return file_.Open(path);
}

bool FileSource::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
    // The stated size bounds every read, so a file that grew since its status was taken is
    // read as it was, and one that shrank gives a short read below.
    if (!file_.is_open() || !EndsBy(offset, count, size_)) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so reading goes on until count is reached.
    // On failure the buffer may already be partly overwritten.
    while (done < count) {
        long n = file_.ReadAt(out + done, count - done, offset + done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool MemorySource::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!EndsBy(offset, count, bytes_.size())) return false;
    // An empty directory makes Parse ask for zero bytes with a pointer that may be null, and
    // memcpy needs valid pointers even for a count of zero.
    if (count > 0) std::memcpy(buffer, bytes_.data() + offset, count);
    return true;
}

// ---- records ----------------------------------------------------------------------------

bool FindEndRecord(Source& source, EndRecord& record, std::string& error) {
    const std::uint64_t size = source.Size();
    if (size < kEndSize) return Fail(error, "file is too small to be a zip archive");
    const std::size_t tail_length = static_cast<std::size_t>(std::min(size, kLongestTail));
    const std::uint64_t tail_start = size - tail_length;
    std::vector<std::uint8_t> tail(tail_length);
    if (!source.ReadAt(tail_start, tail.data(), tail_length))
        return Fail(error, "could not read the end of the archive");

    // A comment may hold the signature too; only a record that ends exactly at the end of the
    // archive is the real one, and the last such position wins.
    for (std::size_t p = tail_length - kEndSize + 1; p-- > 0;) {
        const std::uint8_t* at = tail.data() + p;
        if (U32(at) != kEndSignature) continue;
        const std::uint16_t comment_length = U16(at + 20);
        // In a 100-byte tail, a record at 73 with a 5-byte comment fits, as 73 + 22 + 5 = 100;
        // with a stated comment of 4 it is passed over.
        if (p + kEndSize + comment_length != tail_length) continue;
        record.this_disk = U16(at + 4);
        record.directory_disk = U16(at + 6);
        record.entries_this_disk = U16(at + 8);
        record.total_entries = U16(at + 10);
        record.directory_size = U32(at + 12);
        record.directory_offset = U32(at + 16);
        record.comment_length = comment_length;
        record.offset = tail_start + p;
        return true;
    }
    return Fail(error, "no end-of-central-directory record found (not a zip archive, or truncated)");
}

bool ReadZip64End(Source& source, std::uint64_t end_offset, Zip64End& out, std::string& error) {
    // Reset first, so that the early returns below report "not found" even when the caller reuses
    // the object.
    out = Zip64End{};
    if (end_offset < kLocatorSize) return true;
    const std::uint64_t locator_offset = end_offset - kLocatorSize;
    std::uint8_t locator[kLocatorSize];
    if (!source.ReadAt(locator_offset, locator, sizeof locator))
        return Fail(error, "could not read the bytes before the end record");
    if (U32(locator) != kLocatorSignature) return true;

    const std::uint32_t record_disk = U32(locator + 4);
    const std::uint64_t record_offset = U64(locator + 8);
    const std::uint32_t total_disks = U32(locator + 16);
    if (record_disk != 0 || total_disks > 1) return Fail(error, kSpanned);
    // The fixed part has to end at or before the locator, which also keeps the read below inside
    // the archive.
    if (!EndsBy(record_offset, kZip64EndSize, locator_offset))
        return Fail(error, "ZIP64 end record lies outside the archive");
    std::uint8_t record[kZip64EndSize];
    if (!source.ReadAt(record_offset, record, sizeof record))
        return Fail(error, "could not read the ZIP64 end record");

    if (U32(record) != kZip64EndSignature)
        return Fail(error, "ZIP64 locator points at something that is not a ZIP64 end record");
    // The stored size leaves out the signature and the size field itself, 4 + 8 bytes, so the
    // 56-byte fixed part gives 44. A larger value is accepted, and the extra bytes are not read.
    if (U64(record + 4) < 44) return Fail(error, "ZIP64 end record is shorter than its fixed part");
    if (U32(record + 16) != 0 || U32(record + 20) != 0) return Fail(error, kSpanned);
    const std::uint64_t entries_this_disk = U64(record + 24);
    const std::uint64_t total_entries = U64(record + 32);
    const std::uint64_t directory_size = U64(record + 40);
    const std::uint64_t directory_offset = U64(record + 48);
    if (entries_this_disk != total_entries)
        return Fail(error, "ZIP64 end record disagrees with itself about the entry count");
    // Parse relies on this bound when it takes the ZIP64 values, since it checks just the plain
    // ones itself. Spare bytes between directory and record pass.
    if (!EndsBy(directory_offset, directory_size, record_offset))
        return Fail(error, "ZIP64 central directory does not end where its end record begins");

    out.found = true;
    out.total_entries = total_entries;
    out.directory_size = directory_size;
    out.directory_offset = directory_offset;
    return true;
}

bool ParseEntry(const std::uint8_t* at, std::size_t left, Entry& entry, std::size_t& used,
                std::string& error) {
    if (left < kEntryHeaderSize) return Fail(error, "central directory truncated inside an entry header");
    if (U32(at) != kEntrySignature) return Fail(error, "central directory entry signature out of place");
    const std::size_t name_length = U16(at + 28);
    const std::size_t extra_length = U16(at + 30);
    const std::size_t comment_length = U16(at + 32);
    // Each length is at most 65535, so the sum stays below 200000 and cannot overflow.
    const std::size_t total = kEntryHeaderSize + name_length + extra_length + comment_length;
    if (total > left)
        return Fail(error, "central directory truncated inside an entry's name, extra or comment");

    entry = Entry{};
    entry.name.assign(reinterpret_cast<const char*>(at + kEntryHeaderSize), name_length);
    entry.crc32 = U32(at + 16);
    entry.method = U16(at + 10);
    entry.data_descriptor = (U16(at + 8) & 0x0008) != 0;
    std::uint64_t compressed = U32(at + 20);
    std::uint64_t uncompressed = U32(at + 24);
    const std::uint16_t disk_start = U16(at + 34);
    const std::uint32_t local_offset = U32(at + 42);
    // Worked out before the extra fields are read, because take64 overwrites both sizes and the
    // markers would be gone by the check after the loop.
    const bool needs_zip64 = compressed == kMarker32 || uncompressed == kMarker32 ||
                             local_offset == kMarker32 || disk_start == kMarker16;

    // Each ZIP64 value is present only when its field in the header holds the marker, in
    // this fixed order; the field's own size is checked before every read.
    bool zip64_seen = false;
    const std::uint8_t* extra = at + kEntryHeaderSize + name_length;
    std::size_t pos = 0;
    // pos never passes extra_length, since each field's size is checked before it is added, so the
    // subtraction cannot wrap. One to three leftover bytes are too short for a field header and
    // are ignored.
    while (extra_length - pos >= 4) {
        const std::uint16_t id = U16(extra + pos);
        const std::size_t data_size = U16(extra + pos + 2);
        if (data_size > extra_length - pos - 4) return Fail(error, "extra field runs past its declared length");
        const std::uint8_t* data = extra + pos + 4;
        if (id == kZip64ExtraId) {
            std::size_t off = 0;
            // Takes the next 8 bytes of the field and moves off along. With both sizes and the
            // offset marked, they are read at 0, 8 and 16; if just the compressed size is marked,
            // it is read at 0.
            auto take64 = [&](std::uint64_t& value, const char* missing) {
                if (data_size - off < 8) return Fail(error, missing);
                value = U64(data + off);
                off += 8;
                return true;
            };
            if (uncompressed == kMarker32 &&
                !take64(uncompressed, "ZIP64 extra field is missing the uncompressed size"))
                return false;
            if (compressed == kMarker32 && !take64(compressed, "ZIP64 extra field is missing the compressed size"))
                return false;
            std::uint64_t local_offset64 = 0;  // read to keep the order, not kept
            if (local_offset == kMarker32 &&
                !take64(local_offset64, "ZIP64 extra field is missing the local header offset"))
                return false;
            // The disk number comes last and takes 4 bytes; its presence is checked, but its value
            // is not used.
            if (disk_start == kMarker16 && data_size - off < 4)
                return Fail(error, "ZIP64 extra field is missing the disk number");
            zip64_seen = true;
        }
        pos += 4 + data_size;
    }
    if (needs_zip64 && !zip64_seen) return Fail(error, "entry header has ZIP64 markers but no ZIP64 extra field");
    if (disk_start != 0 && disk_start != kMarker16) return Fail(error, kSpanned);

    // Sizes and used are handed over after the last check. On a late failure entry may already
    // hold the name and CRC-32, so callers must not use it.
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    used = total;
    return true;
}

// ---- the whole directory ----------------------------------------------------------------

bool Parse(Source& source, std::vector<Entry>& entries, std::string& error) {
    entries.clear();
    EndRecord end;
    if (!FindEndRecord(source, end, error)) return false;
    // One marker in any field is enough to take count, size and offset together from the ZIP64
    // record.
    const bool markers = end.total_entries == kMarker16 || end.entries_this_disk == kMarker16 ||
                         end.directory_size == kMarker32 || end.directory_offset == kMarker32 ||
                         end.this_disk == kMarker16 || end.directory_disk == kMarker16;
    Zip64End zip64;
    if (!ReadZip64End(source, end.offset, zip64, error)) return false;

    std::uint64_t count = end.total_entries;
    std::uint64_t size = end.directory_size;
    std::uint64_t offset = end.directory_offset;
    if (markers) {
        if (!zip64.found) return Fail(error, "end record has ZIP64 markers but no ZIP64 locator precedes it");
        count = zip64.total_entries;
        size = zip64.directory_size;
        offset = zip64.directory_offset;
    } else if (zip64.found) {
        // A ZIP64 record may be present without markers; both records must then agree, so that
        // readers trusting either one see the same directory. Equality also brings over the bounds
        // checked in ReadZip64End.
        if (zip64.total_entries != count || zip64.directory_size != size || zip64.directory_offset != offset)
            return Fail(error, "ZIP64 end record disagrees with the plain end record");
    } else {
        if (end.this_disk != 0 || end.directory_disk != 0) return Fail(error, kSpanned);
        if (end.entries_this_disk != end.total_entries)
            return Fail(error, "end record disagrees with itself about the entry count");
        // A gap between the directory and the end record is accepted, an overlap is not.
        if (!EndsBy(offset, size, end.offset))
            return Fail(error, "central directory does not end where the end record begins");
    }

    // These limits bound what a hostile archive can make us allocate before anything of the
    // directory has been seen.
    if (size > kMaxDirectorySize)
        return Fail(error, "central directory is implausibly large (" + std::to_string(size) + " bytes)");
    if (count > kMaxEntries)
        return Fail(error, "central directory claims an implausible number of entries (" +
                               std::to_string(count) + ")");
    // The product cannot overflow, as count was limited just above. Together with the 64 MiB limit
    // this allows at most 1458888 entries, which also bounds the reserve below.
    if (size < kEntryHeaderSize * count)
        return Fail(error, "central directory is too small for the number of entries it claims");

    std::vector<std::uint8_t> directory(static_cast<std::size_t>(size));
    if (!source.ReadAt(offset, directory.data(), directory.size()))
        return Fail(error, "could not read the central directory");

    entries.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry entry;
        std::size_t used = 0;
        // used is never more than the bytes left, so pos stays within the directory and the next
        // subtraction cannot wrap.
        if (!ParseEntry(directory.data() + pos, directory.size() - pos, entry, used, error)) {
            // The index counts from zero, so the first of three entries is reported as "entry 0 of
            // 3".
            error += " (entry " + std::to_string(i) + " of " + std::to_string(count) + ")";
            entries.clear();
            return false;
        }
        entries.push_back(std::move(entry));
        pos += used;
    }
    // The stated count must use up the directory exactly. If one 56-byte entry is claimed in a
    // 100-byte directory, the other 44 bytes could hide further entries, so the whole list is
    // refused.
    if (pos != directory.size()) {
        entries.clear();
        return Fail(error, "central directory has " + std::to_string(directory.size() - pos) +
                               " unexplained trailing bytes");
    }
    return true;
}

bool ReadCentralDirectory(const std::filesystem::path& archive, std::vector<Entry>& entries,
                          std::string& error) {
    // Parse clears the list too, but the failures below return before reaching it.
    entries.clear();
    platform::FileStatus status;
    // A nonzero result is the system error number, which is turned into text for the message.
    if (int e = platform::StatPath(archive, status))
        return Fail(error, "could not stat the archive: " + platform::SystemErrorText(e));
    // Only a regular file is opened: opening a named pipe would block the check for good, and
    // a folder has no bytes to read.
    FileSource source;
    if (!status.is_regular || !source.Open(archive, status.size)) return Fail(error, "could not open the archive");
    return Parse(source, entries, error);
}

}  // namespace ZipCd
