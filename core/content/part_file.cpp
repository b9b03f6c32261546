#include "content/part_file.h"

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
        if (n < 0 || EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(std::max(n, 0L))) != 1) {
            file.Close();
            platform::RemoveFile(part);
            digest = NewSha256();
            return;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    offset = total;
}

bool PartFile::Open(std::uint64_t offset) {
    if (platform::InjectedFault(platform::FileOp::Open, part_) == 0) {
        if (offset == 0) {
            stream_.open(part_, std::ios::out | std::ios::binary | std::ios::trunc);
        } else {
            stream_.open(part_, std::ios::in | std::ios::out | std::ios::binary);
            if (stream_.is_open()) stream_.seekp(static_cast<std::streamoff>(offset));
        }
    }
    written_ = offset;
    if (!stream_.is_open() || !stream_.good()) write_failed_ = true;
    return !write_failed_;
}

bool PartFile::Write(const char* data, std::size_t count) {
    if (write_failed_) return false;
    try {
        if (platform::InjectedFault(platform::FileOp::Write, part_) != 0) stream_.setstate(std::ios::badbit);
        stream_.write(data, static_cast<std::streamsize>(count));
        if (!stream_.good()) {
            write_failed_ = true;
            return false;
        }
        if (count > 0 && EVP_DigestUpdate(digest_.get(), data, count) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    } catch (const std::exception&) {
        // Reported by the caller through write_failed: the download counts as a failed write.
        write_failed_ = true;
        return false;
    }
    written_ += count;
    return true;
}

void PartFile::Close() {
    if (!stream_.is_open()) return;
    stream_.flush();
    if (!stream_.good()) write_failed_ = true;
    stream_.close();
}

bool PartFile::CutTo(std::uint64_t size) {
    if (written_ <= size) return true;
    std::error_code ec;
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
    if (FinalHex(digest_.get()) != ToLowerAscii(mod.hash)) {
        Remove();
        return kDigestMismatch;
    }
    platform::RemoveFile(cache_path);
    if (platform::ReplaceFile(part_, cache_path) != 0) {
        Remove();
        return kWriteFailed;
    }
    return kStored;
}

}  // namespace ContentSync
