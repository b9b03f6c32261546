/*
 * Pairs the file entries of each archive the reference lists with the reference's members by exact
 * name, adds what differs to the shared result and passes an example of it to `note`. An archive
 * takes two passes: the entries on disk first, which finds extra, repeated and changed members and
 * marks those seen, then the reference's members, which finds the ones never marked. An archive
 * that is absent or unreadable is recorded once as a whole, and the loop goes on to the next.
 */
#include "integrity/archives.h"

#include <unordered_map>

#include "content/zip_cd.h"
#include "integrity/paths.h"
#include "platform/file.h"
#include "base/log.h"

namespace Integrity {
namespace {

bool IsFolderName(const std::string& name) { return name.empty() || name.back() == '/'; }

}  // namespace

void CompareArchives(const std::filesystem::path& game_folder, const Manifest& reference, const KeySet& listed_keys,
                     Result& result, const ExampleRecorder& note, const std::atomic<bool>* cancel) {
    std::vector<ZipCd::Entry> entries;
    for (const auto& [archive, members] : reference.archives) {
        // Looked at between archives only: a cancelled run leaves in `result` what the archives
        // before it added.
        if (cancel && cancel->load()) return;
        const std::string label = "/" + archive;
        const auto disk_path = game_folder / std::filesystem::path(std::u8string(archive.begin(), archive.end()));
        platform::FileStatus status;
        if (platform::StatPath(disk_path, status) != 0) {
            if (!listed_keys.count(KeyOf(archive))) {  // a listed file that is absent is the root comparison's
                ++result.missing;
                note(label, "missing");
            }
            continue;
        }
        std::string error;
        if (!ZipCd::ReadCentralDirectory(disk_path, entries, error)) {
            ++result.archive_differences;
            note(label, "unreadable");
            Log::Debug("(Integrity) " + archive + ": " + error);
            continue;
        }
        // The keys are views into the reference's own strings, which do not change during the
        // loop, so no name is copied.
        std::unordered_map<std::string_view, std::size_t> lookup;
        lookup.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!IsFolderName(members[i].name)) lookup.emplace(members[i].name, i);  // the first one wins
        }
        std::vector<unsigned char> seen(members.size(), 0);
        for (const ZipCd::Entry& entry : entries) {
            if (IsFolderName(entry.name)) continue;
            const std::string member_label = label + "!" + entry.name;
            auto it = lookup.find(entry.name);
            if (it == lookup.end()) {
                ++result.archive_differences;
                note(member_label, "extra");
                continue;
            }
            // Only the first entry of a name is compared. With a.lua twice on disk, the second
            // adds one "duplicate", whatever its size or CRC.
            if (seen[it->second]) {
                ++result.archive_differences;
                note(member_label, "duplicate");
                continue;
            }
            seen[it->second] = 1;
            const ArchiveEntry& expected = members[it->second];
            // The size is tested first and hides the CRC, so one entry adds at most one
            // difference.
            if (entry.uncompressed_size != expected.size) {
                ++result.archive_differences;
                note(member_label, "size");
            } else if (entry.crc32 != expected.crc32) {
                ++result.archive_differences;
                note(member_label, "crc");
            }
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto it = lookup.find(members[i].name);
            // A name listed twice maps to its first index, so `it->second == i` lets it be
            // reported once; folder names are not in the lookup and drop out here.
            if (it != lookup.end() && it->second == i && !seen[i]) {
                ++result.archive_differences;
                note(label + "!" + members[i].name, "missing");
            }
        }
    }
}

}  // namespace Integrity
