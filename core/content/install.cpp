#include "content/install.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "content/managed_mods.h"
#include "content/mod_cache.h"
#include "content/sha256.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/text.h"

namespace ContentSync {
namespace {

std::filesystem::path PathOfUtf8(const std::string& text) {
    const std::string clean = SanitizeUtf8(text);
    return std::filesystem::path(std::u8string(clean.begin(), clean.end()));
}

// Copies the cache file to `temp` in 1 MiB pieces and gives up between pieces once `cancelled`
// says so: a multi-GB copy must not hold a session that is ending. The temporary file is made
// new (a file or a link already there under its name is never written through) and is on the
// disk before it returns; `made` is set once the file is ours, so that only a file this call
// made is ever deleted. False when it was cancelled. Throws on I/O errors.
bool CopyToNewFile(const std::filesystem::path& from, const std::filesystem::path& temp, std::filesystem::path& made,
                   const std::function<bool()>& cancelled) {
    platform::ReadFile in;
    if (!in.Open(from, true)) throw std::runtime_error("could not open the cached copy: " + platform::SystemErrorText(in.error()));
    platform::AppendFile out;
    if (!out.OpenExclusive(temp)) {
        if (out.error() == EEXIST) throw std::runtime_error("could not copy mod to temporary file: it already exists");
        throw std::runtime_error("could not copy mod to temporary file: " + platform::SystemErrorText(out.error()));
    }
    made = temp;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (cancelled && cancelled()) return false;
        const long n = in.Read(buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("could not read the cached copy: " + platform::SystemErrorText(in.error()));
        if (n == 0) break;
        if (!out.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            throw std::runtime_error("could not copy mod to temporary file");
    }
    // Flushed before the move: a crash after the move must not leave a mod that is only partly
    // on the disk under its final name.
    if (!out.Sync()) throw std::runtime_error("could not copy mod to temporary file: the flush failed");
    out.Close();
    return true;
}

bool CacheCopyMatches(const Mod& mod, const std::filesystem::path& cache_copy, const std::string& hash) {
    platform::FileStatus status;
    if (platform::StatPath(cache_copy, status) != 0 || !status.is_regular || status.size != mod.file_size) return false;
    return ToLowerAscii(Sha256File(cache_copy)) == hash;
}

}  // namespace

int InstallMod(const Mod& mod, const std::filesystem::path& mods_folder, std::filesystem::path& target,
               const std::function<void()>& end_join, const std::function<bool()>& cancelled) {
    if (!IsInstallableName(mod.file_name)) {
        Log::Error("Server content cannot replace this file");
        return kInstallFailed;
    }
    std::lock_guard<std::mutex> lock(InstallLock());
    std::filesystem::path temp;
    try {
        std::filesystem::create_directories(mods_folder);
        target = mods_folder / PathOfUtf8(mod.file_name);
        const std::string hash = ToLowerAscii(mod.hash);

        if (!VerifiedMods().count(mod.file_name)) {
            if (!CacheCopyMatches(mod, CachePath(mod), hash)) return kBadCopy;
            VerifiedMods().insert(mod.file_name);
        }

        nlohmann::json manifest;
        if (!ReadManagedManifest(mods_folder, manifest)) throw std::runtime_error("invalid managed-mod manifest");
        const std::string key = ToLowerAscii(SanitizeUtf8(mod.file_name));

        platform::FileStatus status;
        const int stat_error = platform::StatPath(target, status, true);
        if (stat_error != 0 && stat_error != ENOENT) {
            throw std::system_error(stat_error, std::generic_category(), "cannot read the status of the target");
        }
        const bool existed = stat_error == 0;
        if (existed) {
            if (status.is_symlink || !status.is_regular) throw std::runtime_error("an existing mod is not a regular file");
            const std::string present = ToLowerAscii(Sha256File(target));
            if (present == hash) return kInstalled;
            const auto recorded = manifest.find(key);
            const bool ours = recorded != manifest.end() && recorded->is_string() && !present.empty() &&
                              present == recorded->get<std::string>();
            if (!ours) throw std::runtime_error("an existing user mod has the same name");
        }

        if (!CopyToNewFile(CachePath(mod), TempPathFor(target), temp, cancelled)) {
            platform::RemoveFile(temp);
            Log::Mods("installation of " + mod.file_name + " stopped: the session is ending");
            return kInstallFailed;
        }
        // What counts is what the disk holds now, not what went into the writes.
        if (ToLowerAscii(Sha256File(temp)) != hash) {
            platform::RemoveFile(temp);
            return kBadCopy;
        }
        // Without an existing target the move must not replace anything: a file that appeared
        // since the status check belongs to someone else.
        const int moved = existed ? platform::ReplaceFile(temp, target) : platform::MoveNoReplace(temp, target);
        if (moved != 0) throw std::runtime_error("could not install mod without overwriting another file");
        temp.clear();

        manifest[key] = hash;
        if (!SaveManagedManifest(mods_folder, manifest)) throw std::runtime_error("could not save managed-mod manifest");
        return kInstalled;
    } catch (const std::exception& e) {
        Log::Error("Could not put " + mod.file_name + " into the mods folder: " + e.what());
        if (!temp.empty()) platform::RemoveFile(temp);
        if (end_join) end_join();
        return kInstallFailed;
    }
}

}  // namespace ContentSync
