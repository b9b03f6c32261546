/*
 * Answers what is installed: the archive's SHA-256, and the version noted in a small text file
 * beside it. The digest is computed from the archive itself and is what an update is judged by,
 * while the version file only supplies a name to show. That is why a failed hash is returned as an
 * error, but an unreadable version file reads as no version and a failed write is merely logged.
 */
#include "modinstall/installed.h"

#include <exception>
#include <vector>

#include "common/sha256.h"
#include "lib/interface_log.h"
#include "lib/text.h"
#include "modinstall/user_folder.h"
#include "platform/file.h"
#include "platform/output_file.h"
#include "common/utf8.h"
#include "common/text.h"

namespace modinstall {
namespace {

constexpr std::size_t kHashBuffer = 1048576;

}  // namespace

lib::Result<std::string> sha256_file(const std::filesystem::path& path) {
    platform::ReadFile file;
    if (!file.Open(path, true)) return lib::fail(platform::SystemErrorText(file.error()));
    common::Sha256 digest;
    // One megabyte is too much for a thread's stack, whose usual size on Windows is the same, so
    // the buffer lives on the heap.
    std::vector<char> buffer(kHashBuffer);
    for (;;) {
        const long n = file.Read(buffer.data(), buffer.size());
        // Negative is a read error and zero the end of the file. A short read is fine, since only
        // the `n` bytes received are hashed.
        if (n < 0) return lib::fail(platform::SystemErrorText(file.error()));
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.final_hex();
}

lib::Result<std::string> installed_sha256(const std::filesystem::path& archive) {
    // Catches what sha256_file can throw, such as a failed allocation of its buffer, so that
    // callers get an ordinary error with the path in it.
    try {
        auto digest = sha256_file(archive);
        if (!digest) return lib::fail("could not read " + path_text(archive) + ": " + digest.error());
        return digest;
    } catch (const std::exception& e) {
        return lib::fail("hashing " + path_text(archive) + " was interrupted: " + e.what());
    }
}

bool hash_differs(const std::optional<std::string>& installed, const std::string& published) {
    if (!installed) return true;
    // Letter case and outer white space do not matter: "AB12" and "ab12" with a line end are the
    // same digest.
    return !common::equals_ignore_ascii_case(lib::trim_unicode_white(*installed), lib::trim_unicode_white(published));
}

std::filesystem::path version_file_path(const std::filesystem::path& archive) {
    return archive.parent_path() / "Korvat.zip.version";
}

std::optional<std::string> read_installed_version(const std::filesystem::path& archive) {
    // A digest and its line end; a longer file is no version file of ours.
    constexpr std::uint64_t kMaxVersionFileBytes = 65536;
    std::string text;
    if (platform::ReadRegularFile(version_file_path(archive), kMaxVersionFileBytes, text) != 0) return std::nullopt;
    // Sanitizing changes text that is not valid UTF-8, so a difference means the file cannot be
    // used.
    if (common::sanitize_utf8(text) != text) return std::nullopt;
    // Takes off the line end that write_installed_version adds, so "1.4.2" comes back as it was
    // given.
    text = lib::trim_unicode_white(text);
    if (text.empty()) return std::nullopt;
    return text;
}

void write_installed_version(const std::filesystem::path& archive, const std::string& version) {
    const auto path = version_file_path(archive);
    const int error = platform::WriteWholeFile(path, version + "\n");
    if (error != 0)
        lib::append_interface_log("[modinstall] could not write " + path_text(path) + ": " + platform::SystemErrorText(error));
}

bool is_existing_folder(const std::filesystem::path& path) {
    platform::FileStatus status;
    // A path that cannot be examined gives false, just as a missing one does.
    return platform::StatPath(path, status) == 0 && status.is_directory;
}

bool is_existing_file(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status) == 0 && status.is_regular;
}

lib::Result<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
    // A bare file name has no parent, and a root such as "C:\" is its own parent; both are
    // refused.
    if (!path.has_parent_path() || path.parent_path() == path) return lib::fail(path_text(path) + " has no parent folder");
    return path.parent_path();
}

}  // namespace modinstall
