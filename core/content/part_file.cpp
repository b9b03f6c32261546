/*
 * Receives a mod's bytes into a partial file while keeping a running digest, and moves the file to
 * its cache name once the digest agrees. SeedResume prepares digest and offset from what is
 * already on disk; Open, the writes and Finish then follow in that order, all on the same digest
 * object, which belongs to the caller. The first failure is latched in write_failed_, so later
 * writes do nothing and Finish reports it. A transfer that breaks off uses Close and CutTo instead
 * of Finish.
 */
#include "content/part_file.h"

#include <exception>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "base/text.h"

namespace ContentSync {

std::filesystem::path PartPathFor(const std::filesystem::path& cache_path) {
    std::filesystem::path part = cache_path;
    part += ".part";
    return part;
}

void SeedResume(const std::filesystem::path& part, std::uint64_t file_size, Sha256Context& digest,
                std::uint64_t& offset) {
    offset = 0;
    digest = NewSha256();
    platform::FileStatus status;
    if (platform::StatPath(part, status) != 0 || !status.is_regular) return;
    // A partial file as long as the mod or longer leaves nothing to ask the server for, so it is
    // dropped and the download starts at 0.
    if (status.size >= file_size) {
        platform::RemoveFile(part);
        return;
    }
    if (status.size == 0) return;
    platform::ReadFile file;
    if (!file.Open(part, true)) {
        platform::RemoveFile(part);
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(status.size, 1048576)));
    std::uint64_t total = 0;
    for (;;) {
        const long n = file.Read(buffer.data(), buffer.size());
        bool hashed = n >= 0;
        if (hashed) {
            try {
                digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            } catch (const std::exception&) {
                hashed = false;
            }
        }
        if (!hashed) {
            file.Close();
            platform::RemoveFile(part);
            // Some blocks may already be in the digest, so it is replaced to match the offset,
            // which is still 0.
            digest = NewSha256();
            return;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    // The offset is the number of bytes hashed, not the size seen earlier, so digest and offset
    // describe the same bytes.
    offset = total;
}

bool PartFile::Open(std::uint64_t offset) {
    // Counting starts at the offset, so written_ is a length of the whole file and CutTo can
    // compare it with one.
    written_ = offset;
    std::uint64_t size = 0;
    // A resumed file must still be the one whose bytes seeded the digest: one that went away or
    // changed length since would pass verification with other bytes on disk.
    if (file_.Open(part_, /*append=*/offset != 0) != 0 || (offset != 0 && (!file_.Size(size) || size != offset))) {
        file_.Close();
        write_failed_ = true;
    }
    return !write_failed_;
}

bool PartFile::Write(const char* data, std::size_t count) {
    if (write_failed_) return false;
    try {
        if (file_.Write(std::string_view(data, count)) != 0) {
            write_failed_ = true;
            return false;
        }
        // Hashed only after the write succeeded, so the digest does not run ahead of the file.
        if (count > 0) digest_.update(std::string_view(data, count));
    } catch (const std::exception&) {
        // Reported by the caller through write_failed: the download counts as a failed write.
        write_failed_ = true;
        return false;
    }
    written_ += count;
    return true;
}

void PartFile::Close() {
    // Each write went straight to the system: nothing is left to flush.
    file_.Close();
}

bool PartFile::CutTo(std::uint64_t size) {
    if (written_ <= size) return true;
    std::error_code ec;
    // With 557056 bytes written and a size of 524288, the last 32768 bytes are cut off. The path
    // is resized, not the open file, which is why Close comes first.
    std::filesystem::resize_file(part_, size, ec);
    return !ec;
}

void PartFile::Remove() { platform::RemoveFile(part_); }

int PartFile::Finish(const Mod& mod, const std::filesystem::path& cache_path) {
    Close();
    if (write_failed_) {
        Remove();
        return kWriteFailed;
    }
    // The announced hash may use either letter case, so it is lower-cased for the comparison.
    // Taking the final digest ends its use: a further attempt needs a new one.
    if (digest_.final_hex() != ToLowerAscii(mod.hash)) {
        Remove();
        return kDigestMismatch;
    }
    // The result is not looked at, since the move that follows decides whether the mod is stored.
    platform::RemoveFile(cache_path);
    if (platform::ReplaceFile(part_, cache_path) != 0) {
        Remove();
        return kWriteFailed;
    }
    return kStored;
}

}  // namespace ContentSync
