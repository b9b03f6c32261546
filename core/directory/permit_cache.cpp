/*
 * Keeps the permit of an earlier join on disk and gives it back when the directory cannot answer.
 * CachePath picks the file, ReadCache loads and screens it, and UseCachedPermit checks the content
 * against the current request before returning the permit. WriteCache stamps each object it stores
 * with the time from Now(), and ReadCache later compares that stamp with the same clock.
 */
#include "directory/permit_cache.h"

#include <openssl/evp.h>

#include <system_error>

#include "directory/client.h"
#include "directory/installation_key.h"
#include "directory/permit_token.h"
#include "platform/file.h"
#include "base/launcher.h"

namespace Permit {

// The entry stores this value beside the permit, and UseCachedPermit compares it with the current
// one, so a permit kept for one account is not used after a switch to another.
std::string AccountBinding(bool guest) {
    if (guest) return "guest";
    std::string id = Directory::Shared().StoredAccountId();
    if (id.empty()) throw Error("Sign in to Korvat again");
    return id;
}

// The file name is the SHA-256 of host id and kind in hex, so no character of the host id reaches
// the path.
std::filesystem::path CachePath(const std::string& host_id, bool guest) {
    std::string input = host_id + (guest ? ":guest" : ":account");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw Error("authorization digest failed");
    std::string name = HexLower(std::string(reinterpret_cast<const char*>(digest), length)) + ".json";
    return LauncherDirectory() / "cache" / "permits" / name;
}

nlohmann::json ReadCache(const std::filesystem::path& path) {
    platform::FileStatus status;
    if (platform::StatPath(path, status) != 0 || !status.exists) return nullptr;
    if (status.size > kMaxCacheFile) throw Error("authorization cache invalid");
    std::string content;
    // The limit is passed again because the file can grow after StatPath has reported its size.
    const int error = platform::ReadRegularFile(path, kMaxCacheFile, content);
    if (error == platform::kFileTooLarge) throw Error("authorization cache invalid");
    if (error != 0) throw Error("authorization cache unavailable");
    nlohmann::json value = nlohmann::json::parse(content, nullptr, true, false);
    // A stamp may lead the clock by 30 seconds: with Now() at 1000, a last_seen of 1030 passes and
    // 1031 throws.
    if (!value.is_object() || !value.at("last_seen").is_number_integer() ||
        value.at("last_seen").get<std::int64_t>() > Now() + 30)
        throw Error("authorization cache invalid or clock moved backwards");
    return value;
}

void WriteCache(const std::filesystem::path& path, nlohmann::json object) {
    object["last_seen"] = Now();
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxCacheFile) throw Error("authorization cache too large");
    std::filesystem::create_directories(path.parent_path());
    // Owner-only, as the credentials are: a permit vouches for this installation on a server,
    // and whoever can write the folder could plant one. A folder made by an older build is
    // narrowed here too.
    if (platform::SetFileMode(path.parent_path(), 0700) != 0) throw Error("could not write authorization cache");
    std::filesystem::path side = path;
    // The random part keeps two writers of the same entry from sharing one side file.
    side += "." + HexLower(RandomBytes(32)) + ".tmp";
    // Written whole to the side file, which then replaces the target: a reader sees the old or
    // the new content, never a part. A failure removes the side file.
    int error = platform::WriteFileVia(side, path, text, platform::WriteOptions{.secret = true});
    if (error != 0) throw Error("could not write authorization cache");
}

void RevokeCacheAndThrow(const std::filesystem::path& path, const std::string& message) {
    // The new object replaces the whole entry, so the stored permit text goes too.
    WriteCache(path, nlohmann::json{{"revoked", true}});
    throw Error(message);
}

std::string UseCachedPermit(const CacheContext& context) {
    const nlohmann::json& cache = context.cache;
    // A null cache ends this chain at the first test; value() would throw on it.
    bool usable = cache.is_object() && !cache.value("revoked", false) &&
                  cache.value("account_binding", std::string()) == AccountBinding(context.guest);
    if (!usable)
        throw Error("No cached Korvat authorization for this account and server; reconnect when the backend is available");
    std::string permit = cache.at("permit").get<std::string>();
    Claims claims = Verify(permit, kPlayerAudience, Now(), TrustedKeys(), Issuer());
    if (claims.key != context.public_key || claims.host != context.host_id || claims.guest != context.guest ||
        (!context.guest && claims.sub != AccountBinding(false)))
        throw Error("Cached Korvat authorization belongs to another installation");
    // Storing the entry again moves last_seen forward, so a clock set back after this use is
    // noticed by the next ReadCache.
    WriteCache(context.path, cache);
    return permit;
}

}  // namespace Permit
