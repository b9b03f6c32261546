/*
 * Checks the reading of zip central directories, both from archives made with the zip tool and
 * from bytes that ZipWriter builds with chosen fields damaged. Tool-made archives are read from
 * disk and compared entry by entry with what `unzip -v` lists, so the shell must find both
 * programs. Hand-built archives are mostly parsed from memory, where success and failure become
 * one string that a table of cases can compare. The error texts are matched in full, so rewording
 * one in the reader means changing it here too. One test sets the file layer's fault hook and
 * clears it after each case, so that later reads meet the real file system.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/zip_cd.h"
#include "content/zip_writer.h"
#include "platform/file.h"

namespace fs = std::filesystem;
using ZipWriter::Archive;

namespace {

// A fresh folder under the system's temporary folder, removed with all its contents when the
// object goes out of scope.
class TempFolder {
public:
    TempFolder() {
        // The counter keeps two folders of one process apart even when the clock gives the same
        // stamp twice; the stamp keeps separate runs apart.
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                ("korvat-zipcd-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the program. A folder that cannot be removed is left behind
        // silently.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, not an error; a lost listing therefore shows
// up later as a wrong member count.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command in `folder`; true when it exits with 0.
bool RunIn(const fs::path& folder, const std::string& command) {
    // The braces make the outer redirection cover the whole command, while a redirection inside
    // `command` still wins for its own part. The folder is put in single quotes, so its path must
    // not contain one.
    const std::string line = "cd '" + folder.string() + "' && { " + command + "; } >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// One row of the unzip table, with the fields that are compared to a ZipCd::Entry.
struct Listed {
    std::string name;
    std::uint64_t uncompressed_size;
    std::uint64_t compressed_size;
    std::uint32_t crc32;
    bool stored;
};

// The members as `unzip -v` lists them: the independent oracle for names, sizes and CRCs.
std::vector<Listed> UnzipListing(const fs::path& folder, const std::string& archive) {
    const fs::path out = folder / "listing.txt";
    // The trailing `true` hides unzip's own exit status, so this expectation covers only the shell
    // and the change of folder. A failed listing is caught by the comparison of the counts.
    EXPECT_TRUE(RunIn(folder, "unzip -v '" + archive + "' > '" + out.string() + "'; true"));
    std::vector<Listed> listed;
    std::istringstream lines(ReadText(out));
    std::string line;
    // Counts the dashed lines: the header stands before the first, the members between the two,
    // and the totals after the second. Only rows read while the count is 1 are members.
    int rules = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("--------", 0) == 0) {
            ++rules;
            continue;
        }
        if (rules != 1) continue;
        std::istringstream fields(line);
        std::string length, method, size, ratio, date, time, crc;
        fields >> length >> method >> size >> ratio >> date >> time >> crc;
        std::string name;
        // Reading the CRC stops right after it, so the rest of the line is the name, and a name
        // with a blank such as "with space.json" stays whole. Only the blanks before it are cut
        // off.
        std::getline(fields, name);
        name.erase(0, name.find_first_not_of(' '));
        // The CRC column is hexadecimal, hence the base 16; the lengths are decimal. A row that
        // does not fit this layout makes the conversions throw, which fails the test.
        listed.push_back({name, std::stoull(length), std::stoull(size),
                          static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16)), method == "Stored"});
    }
    return listed;
}

// Entries are compared by position, so the reader must keep the order of the directory. The fatal
// assertions leave only this function, not the test that called it, so a loop over archives still
// goes on to the next one.
void ExpectMatchesUnzip(const fs::path& folder, const std::string& archive) {
    std::vector<ZipCd::Entry> entries;
    std::string error;
    ASSERT_TRUE(ZipCd::ReadCentralDirectory(folder / archive, entries, error)) << error;
    const auto listed = UnzipListing(folder, archive);
    ASSERT_EQ(entries.size(), listed.size()) << archive;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(entries[i].name, listed[i].name) << archive;
        EXPECT_EQ(entries[i].uncompressed_size, listed[i].uncompressed_size) << listed[i].name;
        EXPECT_EQ(entries[i].compressed_size, listed[i].compressed_size) << listed[i].name;
        EXPECT_EQ(entries[i].crc32, listed[i].crc32) << listed[i].name;
        // Method 0 means stored without compression, the one method that the listing's "Stored"
        // stands for.
        EXPECT_EQ(entries[i].method == 0, listed[i].stored) << listed[i].name;
    }
}

// Folder of files shaped like a mod: scripts, a stored binary, a folder entry, an empty file,
// a name with a space.
void MakeMembers(const fs::path& folder) {
    // The members go below in/, while the archives are written beside that folder, so that `zip -r
    // .` does not pick up its own output.
    std::string script;
    for (int i = 0; i < 400; ++i) script += "local value" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    WriteBytes(folder / "in/scripts/main.lua", script);
    std::string noise;
    // The product is unsigned and wraps, which gives the same bytes on each run without a random
    // source: i = 1 gives 0x9E and i = 2 gives 0x3C.
    for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 2654435761u) >> 24);
    WriteBytes(folder / "in/art/noise.bin", noise);
    WriteBytes(folder / "in/empty.txt", "");
    WriteBytes(folder / "in/with space.json", "{\"a\": 1}\n");
}

// Parses from memory with one stale entry already in the list. A reader that appended without
// clearing would return three entries for an archive of two.
bool ParseBytes(const std::string& bytes, std::vector<ZipCd::Entry>& entries, std::string& error) {
    ZipCd::MemorySource source(bytes);
    entries.assign(1, ZipCd::Entry{"left over"});  // must be emptied by the reader
    return ZipCd::Parse(source, entries, error);
}

// Gives the error text, or "ok with N entries" on success, so one expected string can stand for
// either outcome. On failure it also checks that no entries are left, neither the stale one nor
// those parsed before the fault.
std::string ParseError(const std::string& bytes) {
    std::vector<ZipCd::Entry> entries;
    std::string error;
    if (ParseBytes(bytes, entries, error)) return "ok with " + std::to_string(entries.size()) + " entries";
    EXPECT_TRUE(entries.empty()) << error;
    return error;
}

// An intact archive with members file0.lua, file1.lua and so on, which the cases below then damage
// in one place. Up to ten entries the names have nine characters, so with neither extra field nor
// comment a directory entry takes 46 + 9 = 55 bytes.
Archive WithEntries(int count) {
    Archive a;
    for (int i = 0; i < count; ++i) {
        ZipWriter::Entry e;
        e.name = "file" + std::to_string(i) + ".lua";
        a.entries.push_back(e);
    }
    return a;
}

// Zero bytes up to `pad`, then `tail`: a huge archive without the memory for one.
class PaddedSource final : public ZipCd::Source {
public:
    PaddedSource(std::uint64_t pad, std::string tail) : pad_(pad), tail_(std::move(tail)) {}
    std::uint64_t Size() const override { return pad_ + tail_.size(); }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        // The offset is tested first, so the subtraction cannot go below zero. Testing offset +
        // count against the size instead could wrap for a huge offset and let the read through.
        if (offset > Size() || count > Size() - offset) return false;
        auto* out = static_cast<char*>(buffer);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t at = offset + i;
            // Positions below pad_ are zeros made on the spot; from pad_ on, the position less
            // pad_ is the index into the tail.
            out[i] = at < pad_ ? '\0' : tail_[at - pad_];
        }
        return true;
    }

private:
    std::uint64_t pad_;
    std::string tail_;
};

}  // namespace

// ---- archives made by the zip tool -------------------------------------------------------

TEST(ZipCdFromZipTool, lists_every_member_as_unzip_does) {
    // The four archives cover compressed members with folder entries, uncompressed members only,
    // ZIP64 fields forced onto small files, and an archive comment behind the end record.
    TempFolder t;
    MakeMembers(t.path());
    ASSERT_TRUE(RunIn(t.path() / "in", "zip -q -r -X ../plain.zip ."));
    ASSERT_TRUE(RunIn(t.path() / "in", "zip -q -0 -X ../stored.zip art/noise.bin empty.txt"));
    ASSERT_TRUE(RunIn(t.path() / "in", "zip -q -r -X -fz ../forced64.zip ."));
    ASSERT_TRUE(RunIn(t.path() / "in", "zip -q -r -X ../commented.zip . && echo 'a comment' | zip -q -z ../commented.zip"));
    for (const char* archive : {"plain.zip", "stored.zip", "forced64.zip", "commented.zip"}) {
        SCOPED_TRACE(archive);
        ExpectMatchesUnzip(t.path(), archive);
    }
}

TEST(ZipCdFromZipTool, forced_zip64_records_give_the_same_entries_as_plain_ones) {
    TempFolder t;
    MakeMembers(t.path());
    ASSERT_TRUE(RunIn(t.path() / "in", "zip -q -r -X ../plain.zip . && zip -q -r -X -fz ../forced64.zip ."));
    std::vector<ZipCd::Entry> plain, forced;
    std::string error;
    ASSERT_TRUE(ZipCd::ReadCentralDirectory(t.path() / "plain.zip", plain, error)) << error;
    ASSERT_TRUE(ZipCd::ReadCentralDirectory(t.path() / "forced64.zip", forced, error)) << error;
    ASSERT_EQ(plain.size(), forced.size());
    // Without this check two empty lists would agree and the loop below would compare nothing.
    ASSERT_FALSE(plain.empty());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].name, forced[i].name);
        EXPECT_EQ(plain[i].uncompressed_size, forced[i].uncompressed_size);
        EXPECT_EQ(plain[i].compressed_size, forced[i].compressed_size);
        EXPECT_EQ(plain[i].crc32, forced[i].crc32);
    }
}

TEST(ZipCdFromZipTool, a_streamed_member_carries_the_data_descriptor_flag) {
    TempFolder t;
    // Written to a pipe, zip cannot seek back and puts the sizes in a data descriptor.
    ASSERT_TRUE(RunIn(t.path(), "seq 1 500 | zip -q - - | cat > streamed.zip"));
    // The counterpart: written to a regular file, where zip can go back and fill in the sizes, the
    // member must not carry the flag. A reader that reported the flag for all members would fail
    // here.
    ASSERT_TRUE(RunIn(t.path(), "echo x > f.txt && zip -q -X seekable.zip f.txt"));
    std::vector<ZipCd::Entry> entries;
    std::string error;
    ASSERT_TRUE(ZipCd::ReadCentralDirectory(t.path() / "streamed.zip", entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].data_descriptor);
    // The local header of a streamed member lacks the sizes, but the central directory has them,
    // so sizes and CRC must still agree with unzip.
    ExpectMatchesUnzip(t.path(), "streamed.zip");
    ASSERT_TRUE(ZipCd::ReadCentralDirectory(t.path() / "seekable.zip", entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].data_descriptor);
}

// ---- files that cannot be read -----------------------------------------------------------

TEST(ZipCdFiles, a_missing_file_fails_at_its_status_with_the_system_message) {
    TempFolder t;
    std::vector<ZipCd::Entry> entries{ZipCd::Entry{"left over"}};
    std::string error;
    EXPECT_FALSE(ZipCd::ReadCentralDirectory(t.path() / "absent.zip", entries, error));
    EXPECT_EQ(error, "could not stat the archive: " + platform::SystemErrorText(ENOENT));
    EXPECT_TRUE(entries.empty());
}

// Makes one file operation fail at a time and checks which step is named. A failed status carries
// the system's message, a failed open only the fixed text.
TEST(ZipCdFiles, status_and_open_failures_from_the_file_layer_are_reported) {
    TempFolder t;
    const fs::path archive = t.path() / "a.zip";
    WriteBytes(archive, WithEntries(1).Build());
    struct Case {
        platform::FileOp op;
        std::string expected;
    } cases[] = {
        {platform::FileOp::Status, "could not stat the archive: " + platform::SystemErrorText(EACCES)},
        {platform::FileOp::Open, "could not open the archive"},
    };
    for (const auto& c : cases) {
        // Returns an error code for the chosen operation on this archive and 0, meaning no fault,
        // for the rest. The lambda refers to the loop's `c`, so it must not stay installed beyond
        // this round.
        platform::SetFaultHook([&](platform::FileOp op, const fs::path& path) {
            return op == c.op && path == archive ? EACCES : 0;
        });
        std::vector<ZipCd::Entry> entries;
        std::string error;
        EXPECT_FALSE(ZipCd::ReadCentralDirectory(archive, entries, error));
        EXPECT_EQ(error, c.expected);
        // Reached even when a check above has failed, since those are EXPECT and not ASSERT. An
        // early return would leave the hook set with dangling references.
        platform::SetFaultHook({});
    }
    // The same archive reads well once the hook is gone, which shows that the failures came from
    // the hook and not from the file.
    std::vector<ZipCd::Entry> entries;
    std::string error;
    EXPECT_TRUE(ZipCd::ReadCentralDirectory(archive, entries, error)) << error;
}

TEST(ZipCdFiles, folders_and_pipes_are_not_opened_as_archives) {
    TempFolder t;
    fs::create_directories(t.path() / "folder.zip");
    // Opening a pipe for reading would wait for a writer that never comes.
    ASSERT_TRUE(RunIn(t.path(), "mkfifo pipe.zip"));
    for (const char* name : {"folder.zip", "pipe.zip"}) {
        std::vector<ZipCd::Entry> entries;
        std::string error;
        EXPECT_FALSE(ZipCd::ReadCentralDirectory(t.path() / name, entries, error));
        // Both have a status that can be read, so the refusal must come from the opening step and
        // not as a status error.
        EXPECT_EQ(error, "could not open the archive") << name;
        EXPECT_TRUE(entries.empty());
    }
}

TEST(ZipCdFiles, a_file_shorter_than_its_stated_size_gives_a_failed_read_not_stale_bytes) {
    TempFolder t;
    const fs::path archive = t.path() / "a.zip";
    const std::string bytes = WithEntries(2).Build();
    WriteBytes(archive, bytes);
    ZipCd::FileSource source;
    // The source is told of 100 bytes that do not exist, so the first read, near the stated end,
    // comes up short. It must count as failed, or the search would run over whatever the buffer
    // held before.
    ASSERT_TRUE(source.Open(archive, bytes.size() + 100));  // as if it shrank after its status
    std::vector<ZipCd::Entry> entries;
    std::string error;
    EXPECT_FALSE(ZipCd::Parse(source, entries, error));
    EXPECT_EQ(error, "could not read the end of the archive");
    char c;
    EXPECT_FALSE(source.ReadAt(bytes.size() + 100, &c, 1));
    // Here offset + 1 wraps to 0, so a bounds check made by addition would wrongly accept the
    // read.
    EXPECT_FALSE(source.ReadAt(~0ull, &c, 1));
}

// ---- the end record ----------------------------------------------------------------------

TEST(ZipCdEndRecord, finds_the_record_only_where_it_ends_the_archive) {
    // With neither data nor entries only the end record remains, whose fixed part is 22 bytes: the
    // smallest possible archive. One byte less must be refused for its size, before any search.
    Archive empty;
    empty.data.clear();
    const std::string empty_zip = empty.Build();
    ASSERT_EQ(empty_zip.size(), 22u);
    EXPECT_EQ(ParseError(empty_zip), "ok with 0 entries");
    EXPECT_EQ(ParseError(empty_zip.substr(0, 21)), "file is too small to be a zip archive");
    EXPECT_EQ(ParseError(""), "file is too small to be a zip archive");
    EXPECT_EQ(ParseError(empty_zip + "appended"),
              "no end-of-central-directory record found (not a zip archive, or truncated)");
    EXPECT_EQ(ParseError(std::string(100, 'x')),
              "no end-of-central-directory record found (not a zip archive, or truncated)");

    Archive longest = WithEntries(2);
    // 65535 is the largest length the 16-bit field can hold, so the record starts 65535 + 22 =
    // 65557 bytes before the end, as far back as the search has to go.
    longest.comment.assign(65535, 'c');
    EXPECT_EQ(ParseError(longest.Build()), "ok with 2 entries");
    Archive too_long = longest;
    too_long.comment_length = 0;  // the record no longer reaches the end
    EXPECT_EQ(ParseError(too_long.Build()),
              "no end-of-central-directory record found (not a zip archive, or truncated)");
}

TEST(ZipCdEndRecord, a_signature_inside_the_comment_is_passed_over_unless_it_ends_the_archive) {
    Archive decoy = WithEntries(3);
    Archive fake;  // an end record of an empty archive, with a comment length of 5
    fake.data.clear();
    fake.comment = "12345";
    // The fake record is 22 + 5 = 27 bytes long, but 16 more bytes follow it, so its comment
    // length does not lead to the end of the archive and the search must go on to the real one.
    decoy.comment = "before " + fake.Build() + " after the decoy";
    EXPECT_EQ(ParseError(decoy.Build()), "ok with 3 entries");

    // Taken as an end record, bytes that end exactly at the end of the archive win.
    Archive trailing = WithEntries(3);
    // Now both records end exactly at the end of the archive. The one nearer the end is taken,
    // which is why the record found has no entries and starts 27 bytes before the end.
    trailing.comment = "before " + fake.Build();
    const std::string bytes = trailing.Build();
    ZipCd::MemorySource source(bytes);
    ZipCd::EndRecord record;
    std::string error;
    ASSERT_TRUE(ZipCd::FindEndRecord(source, record, error));
    EXPECT_EQ(record.total_entries, 0);
    EXPECT_EQ(record.comment_length, 5);
    EXPECT_EQ(record.offset, source.Size() - 27);
}

// ---- damaged and unusual directories ------------------------------------------------------

TEST(ZipCdDirectory, damaged_directories_give_their_reason) {
    using E = ZipWriter::Entry;
    // Each case builds an archive with one fault and names the exact text expected. Entries in the
    // texts count from 0, so "entry 1 of 3" is the second. The tweaks change values that the
    // builder has already worked out, as `directory_size += 1` shows.
    struct Case {
        const char* what;
        std::function<Archive()> make;
        std::string expected;
    } cases[] = {
        {"second of three entries with a broken signature",
         [] {
             Archive a = WithEntries(3);
             // One more than the real signature 0x02014b50. Entry 0 must be accepted first, so
             // that the index in the message is tested too.
             a.entries[1].signature = 0x02014b51;
             return a;
         },
         "central directory entry signature out of place (entry 1 of 3)"},
        {"three entries claimed, two there and 30 bytes more",
         [] {
             Archive a = WithEntries(2);
             // Three headers need at least 3 * 46 = 138 bytes; the two entries of 55 and this tail
             // make 140. The claim thus passes the room check, and parsing fails only at the third
             // header, with 30 bytes left.
             a.directory_tail.assign(30, 'z');
             a.tweak = [](Archive& x) { x.entries_this_disk = x.total_entries = 3; };
             return a;
         },
         "central directory truncated inside an entry header (entry 2 of 3)"},
        {"name running past the directory",
         [] {
             Archive a = WithEntries(2);
             // Only the stated length grows, not the comment itself. It is done to the last entry,
             // so the length leads out of the directory and not into a following entry.
             a.entries[1].comment_length = 200;
             return a;
         },
         "central directory truncated inside an entry's name, extra or comment (entry 1 of 2)"},
        {"extra field running past its length",
         [] {
             Archive a = WithEntries(1);
             a.entries[0].extra = ZipWriter::ExtraField(0x5455, "12345");
             // The field still states 5 data bytes after its 4-byte header, but the extra area now
             // holds 8 bytes instead of 9.
             a.entries[0].extra.pop_back();
             return a;
         },
         "extra field runs past its declared length (entry 0 of 1)"},
        {"trailing bytes after the last entry",
         [] {
             Archive a = WithEntries(2);
             // The builder counts the tail as part of the directory, so after both entries have
             // been read 5 bytes are left over.
             a.directory_tail = "12345";
             return a;
         },
         "central directory has 5 unexplained trailing bytes"},
        {"entries on this disk differ from the total",
         [] {
             Archive a = WithEntries(2);
             a.tweak = [](Archive& x) { x.entries_this_disk = 1; };
             return a;
         },
         "end record disagrees with itself about the entry count"},
        {"directory overlapping the end record",
         [] {
             Archive a = WithEntries(2);
             a.tweak = [](Archive& x) { x.directory_size += 1; };
             return a;
         },
         "central directory does not end where the end record begins"},
        {"directory offset beyond the end record",
         [] {
             Archive a = WithEntries(1);
             // Just below the ZIP64 marker 0xFFFFFFFF, so it is taken as a real offset. Added to
             // the 55 bytes of the directory in 32 bits it would wrap to 39 and look like a
             // directory followed by a gap, so the sum needs 64 bits.
             a.tweak = [](Archive& x) { x.directory_offset = 0xFFFFFFF0; };
             return a;
         },
         "central directory does not end where the end record begins"},
        {"more entries than the directory has room for",
         [] {
             Archive a = WithEntries(2);
             // The two entries take 110 bytes, less than the 138 that three bare headers need, so
             // the claim is refused before any entry is read.
             a.tweak = [](Archive& x) { x.entries_this_disk = x.total_entries = 3; };
             return a;
         },
         "central directory is too small for the number of entries it claims"},
        {"end record on disk 1", [] {
             Archive a = WithEntries(1);
             a.tweak = [](Archive& x) { x.this_disk = 1; };
             return a;
         },
         "multi-part (spanned) archives are not supported"},
        {"directory starting on disk 2", [] {
             Archive a = WithEntries(1);
             a.tweak = [](Archive& x) { x.directory_disk = 2; };
             return a;
         },
         "multi-part (spanned) archives are not supported"},
        {"entry starting on disk 1", [] {
             Archive a = WithEntries(2);
             a.entries[1].disk_start = 1;
             return a;
         },
         "multi-part (spanned) archives are not supported (entry 1 of 2)"},
        {"gap between directory and end record is accepted", [] {
             Archive a = WithEntries(2);
             a.directory_tail = "gap!!";
             // Takes the 5 bytes out of the stated size, so they lie between directory and end
             // record. The same kind of tail counted inside the directory is an error above.
             a.tweak = [](Archive& x) { x.directory_size -= 5; };
             return a;
         },
         "ok with 2 entries"},
        {"entry with header markers and no ZIP64 field", [] {
             Archive a = WithEntries(1);
             a.entries[0].local_offset = 0xFFFFFFFF;
             a.entries[0].extra = ZipWriter::ExtraField(0x5455, "abcde");
             return a;
         },
         "entry header has ZIP64 markers but no ZIP64 extra field (entry 0 of 1)"},
        {"both sizes marked, ZIP64 field holding only the uncompressed size", [] {
             Archive a = WithEntries(1);
             a.entries[0].compressed_size = a.entries[0].uncompressed_size = 0xFFFFFFFF;
             // The values come in a fixed order, uncompressed size first. 77 is used up by that
             // one, and nothing is left for the compressed size.
             a.entries[0].extra = ZipWriter::Zip64Extra({77});
             return a;
         },
         "ZIP64 extra field is missing the compressed size (entry 0 of 1)"},
        {"compressed size marked, ZIP64 field of 4 bytes", [] {
             Archive a = WithEntries(1);
             a.entries[0].compressed_size = 0xFFFFFFFF;
             a.entries[0].extra = ZipWriter::ExtraField(0x0001, "1234");
             return a;
         },
         "ZIP64 extra field is missing the compressed size (entry 0 of 1)"},
        {"uncompressed size marked, empty ZIP64 field", [] {
             Archive a = WithEntries(1);
             a.entries[0].uncompressed_size = 0xFFFFFFFF;
             // The field is there but has no data, so the reason must be the missing value and not
             // a missing field.
             a.entries[0].extra = ZipWriter::Zip64Extra({});
             return a;
         },
         "ZIP64 extra field is missing the uncompressed size (entry 0 of 1)"},
        {"offset marked after both sizes, field holding two values", [] {
             Archive a = WithEntries(1);
             E& e = a.entries[0];
             e.compressed_size = e.uncompressed_size = e.local_offset = 0xFFFFFFFF;
             // Three marked values need 3 * 8 = 24 bytes and the field has 16, so both sizes are
             // filled and the offset is the first to be missing.
             e.extra = ZipWriter::Zip64Extra({1, 2});
             return a;
         },
         "ZIP64 extra field is missing the local header offset (entry 0 of 1)"},
        {"disk marked, no room for the disk number", [] {
             Archive a = WithEntries(1);
             a.entries[0].disk_start = 0xFFFF;
             // The marker for the disk is 16 bits wide, but its ZIP64 value takes 4 bytes, and
             // only 2 are given.
             a.entries[0].extra = ZipWriter::ExtraField(0x0001, "12");
             return a;
         },
         "ZIP64 extra field is missing the disk number (entry 0 of 1)"},
    };
    for (const auto& c : cases) {
        Archive a = c.make();
        EXPECT_EQ(ParseError(a.Build()), c.expected) << c.what;
    }
}

TEST(ZipCdDirectory, entries_keep_raw_names_and_take_zip64_values_where_marked) {
    Archive a;
    ZipWriter::Entry plain;
    plain.name = std::string("caf\xe9/\xff\x01.lua", 10);  // not UTF-8, kept as stored
    // Bit 0x0008 announces a data descriptor and 0x0800 claims a UTF-8 name. The claim is false
    // for these bytes, and the name must still come back unchanged.
    plain.flags = 0x0008 | 0x0800;
    plain.method = 0;
    plain.crc32 = 0xdeadbeef;
    plain.compressed_size = 123;
    plain.uncompressed_size = 456;
    a.entries.push_back(plain);

    ZipWriter::Entry big;
    big.name = "levels/big.zip";
    big.compressed_size = 0xFFFFFFFF;
    big.uncompressed_size = 0xFFFFFFFF;
    big.local_offset = 0xFFFFFFFF;
    // The marker itself must not count as another disk: the field gives disk 0 as its fourth
    // value, so the entry passes the check for multi-part archives.
    big.disk_start = 0xFFFF;
    // Another field first, then ZIP64 with all four values, then 3 ignored bytes.
    big.extra = ZipWriter::ExtraField(0x5455, "timestamp") +
                ZipWriter::Zip64Extra({0x123456789ull, 0x98765ull, 0x1000ull}, 0u) + "xyz";
    a.entries.push_back(big);

    ZipWriter::Entry compressed_only;  // values appear only for marked fields, in fixed order
    compressed_only.name = "only-compressed.bin";
    compressed_only.compressed_size = 0xFFFFFFFF;
    compressed_only.uncompressed_size = 20;
    // One value only, and it belongs to the compressed size because the uncompressed one is not
    // marked. A reader that took the first value for the uncompressed size would replace 20 with
    // 4400000000.
    compressed_only.extra = ZipWriter::Zip64Extra({4400000000ull});
    a.entries.push_back(compressed_only);

    ZipWriter::Entry size_only;  // only the uncompressed size is marked: it alone is in the field
    size_only.name = "only-size.bin";
    size_only.uncompressed_size = 0xFFFFFFFF;
    size_only.compressed_size = 99;
    size_only.extra = ZipWriter::Zip64Extra({5000000000ull});
    // The reader must step over these 14 bytes; otherwise they would count as unexplained bytes at
    // the end of the directory.
    size_only.comment = "member comment";
    a.entries.push_back(size_only);

    std::vector<ZipCd::Entry> entries;
    std::string error;
    ASSERT_TRUE(ParseBytes(a.Build(), entries, error)) << error;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, plain.name);
    EXPECT_EQ(entries[0].crc32, 0xdeadbeef);
    EXPECT_EQ(entries[0].method, 0);
    EXPECT_TRUE(entries[0].data_descriptor);
    EXPECT_EQ(entries[0].compressed_size, 123u);
    EXPECT_EQ(entries[0].uncompressed_size, 456u);
    EXPECT_EQ(entries[1].uncompressed_size, 0x123456789ull);
    EXPECT_EQ(entries[1].compressed_size, 0x98765ull);
    EXPECT_FALSE(entries[1].data_descriptor);
    EXPECT_EQ(entries[2].compressed_size, 4400000000ull);
    EXPECT_EQ(entries[2].uncompressed_size, 20u);
    EXPECT_EQ(entries[3].uncompressed_size, 5000000000ull);
    EXPECT_EQ(entries[3].compressed_size, 99u);
}

// ---- ZIP64 end records -------------------------------------------------------------------

TEST(ZipCdZip64, the_zip64_record_gives_the_count_when_the_end_record_is_marked) {
    // 70000 does not fit the 16-bit count of the plain end record, which ends at 65535, so the
    // count can only come from the ZIP64 record.
    Archive a = WithEntries(70000);
    a.zip64 = true;
    a.markers = true;
    a.tweak = [](Archive& x) {
        x.entries_this_disk = x.total_entries = 0xFFFF;
        x.directory_size = x.zip64_directory_size;  // only the count is marked
        x.directory_offset = static_cast<std::uint32_t>(x.zip64_directory_offset);
    };
    std::vector<ZipCd::Entry> entries;
    std::string error;
    ASSERT_TRUE(ParseBytes(a.Build(), entries, error)) << error;
    ASSERT_EQ(entries.size(), 70000u);
    EXPECT_EQ(entries[69999].name, "file69999.lua");

    Archive agreeing = WithEntries(3);  // a ZIP64 record without markers that agrees is fine
    agreeing.zip64 = true;
    EXPECT_EQ(ParseError(agreeing.Build()), "ok with 3 entries");
}

TEST(ZipCdZip64, damaged_zip64_records_give_their_reason) {
    // `markers` puts the ZIP64 markers into the plain end record and `zip64` adds the ZIP64 record
    // with its locator. Two cases guard against wrapping: an offset of ~0 - 10 plus the 56 bytes
    // of the record would wrap to 45, and ~0 / 46 + 2 entries times 46 bytes would wrap to 86,
    // which would seem to fit the 110 bytes of the directory.
    struct Case {
        const char* what;
        std::function<void(Archive&)> tweak;
        bool markers;
        bool zip64;
        std::string expected;
    } cases[] = {
        {"markers without a locator", nullptr, true, false,
         "end record has ZIP64 markers but no ZIP64 locator precedes it"},
        {"locator on disk 1", [](Archive& x) { x.locator_disk = 1; }, true, true,
         "multi-part (spanned) archives are not supported"},
        {"two disks in all", [](Archive& x) { x.locator_total_disks = 2; }, true, true,
         "multi-part (spanned) archives are not supported"},
        {"record offset past the locator", [](Archive& x) { x.locator_record_offset += 1; }, true, true,
         "ZIP64 end record lies outside the archive"},
        {"record offset that would wrap", [](Archive& x) { x.locator_record_offset = ~0ull - 10; }, true, true,
         "ZIP64 end record lies outside the archive"},
        {"locator pointing at the directory", [](Archive& x) { x.locator_record_offset -= 10; }, true, true,
         "ZIP64 locator points at something that is not a ZIP64 end record"},
        {"record shorter than its fixed part", [](Archive& x) { x.zip64_record_size = 43; }, true, true,
         "ZIP64 end record is shorter than its fixed part"},
        {"record on disk 1", [](Archive& x) { x.zip64_this_disk = 1; }, true, true,
         "multi-part (spanned) archives are not supported"},
        {"directory on disk 1", [](Archive& x) { x.zip64_directory_disk = 1; }, true, true,
         "multi-part (spanned) archives are not supported"},
        {"counts that disagree", [](Archive& x) { x.zip64_entries_this_disk = 1; }, true, true,
         "ZIP64 end record disagrees with itself about the entry count"},
        {"directory overlapping the record", [](Archive& x) { x.zip64_directory_size += 1; }, true, true,
         "ZIP64 central directory does not end where its end record begins"},
        {"directory size that would wrap", [](Archive& x) { x.zip64_directory_size = ~0ull; }, true, true,
         "ZIP64 central directory does not end where its end record begins"},
        {"plain record disagreeing", [](Archive& x) { x.zip64_total_entries = x.zip64_entries_this_disk = 1; },
         false, true, "ZIP64 end record disagrees with the plain end record"},
        {"plain offset disagreeing", [](Archive& x) { x.zip64_directory_offset -= 1; x.zip64_directory_size += 1; },
         false, true, "ZIP64 end record disagrees with the plain end record"},
        {"more than two million entries",
         [](Archive& x) { x.zip64_total_entries = x.zip64_entries_this_disk = 2000001; }, true, true,
         "central directory claims an implausible number of entries (2000001)"},
        {"a count that would overflow the room check",
         [](Archive& x) { x.zip64_total_entries = x.zip64_entries_this_disk = ~0ull / 46 + 2; }, true, true,
         "central directory claims an implausible number of entries (" + std::to_string(~0ull / 46 + 2) + ")"},
    };
    for (const auto& c : cases) {
        Archive a = WithEntries(2);
        a.markers = c.markers;
        a.zip64 = c.zip64;
        // The first case has no tweak; its null pointer becomes an empty function here.
        a.tweak = c.tweak;
        EXPECT_EQ(ParseError(a.Build()), c.expected) << c.what;
    }
}

TEST(ZipCdZip64, a_locator_in_the_first_bytes_of_the_archive_is_not_looked_for) {
    Archive a;
    // A locator takes 20 bytes, so looking for it at 10 - 20 would wrap to a huge unsigned offset.
    // The reader must report a missing locator and not a failed read.
    a.data = "0123456789";  // the end record starts at 10: no room for a locator before it
    a.markers = true;
    EXPECT_EQ(ParseError(a.Build()), "end record has ZIP64 markers but no ZIP64 locator precedes it");
}

TEST(ZipCdLimits, a_directory_above_64_mib_is_refused_before_it_is_read) {
    Archive end;
    end.data.clear();
    end.tweak = [](Archive& x) {
        x.entries_this_disk = x.total_entries = 1;
        // One byte more than 64 MiB, which is 67108864. The directory starts at 0 and ends exactly
        // where the end record begins, and a single entry has ample room, so the size is the only
        // thing left to object to.
        x.directory_size = 67108865;
        x.directory_offset = 0;
    };
    // The directory would consist of zeros, so a reader that went on to parse it would complain
    // about an entry's signature and not about the size.
    PaddedSource source(67108865, end.Build());
    std::vector<ZipCd::Entry> entries;
    std::string error;
    EXPECT_FALSE(ZipCd::Parse(source, entries, error));
    EXPECT_EQ(error, "central directory is implausibly large (67108865 bytes)");
}
