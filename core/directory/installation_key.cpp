/*
 * Creates, stores and reads the Ed25519 signing key, and supplies the random, hex and wiping
 * helpers around it. InstallationKey returns a plain copy on each call, and wiping that copy is up
 * to the caller.
 */
#include "directory/installation_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "common/openssl_holders.h"
#include "directory/base64url.h"
#include "directory/credentials.h"
#include "directory/permit_error.h"
#include "base/text.h"

namespace Permit {
namespace {
std::mutex g_key_mutex;  // the installation-key lock: two callers never make two keys
}  // namespace

std::string RandomBytes(std::size_t n) {
    if (n > 4096) throw Error("authorization randomness size invalid");
    std::string bytes(n, '\0');
    // A request for zero bytes skips the generator and returns an empty text.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        throw Error("authorization randomness unavailable");
    return bytes;
}

// The leading :: selects the global function; without it the call would look up this one.
std::string HexLower(const std::string& bytes) { return ::HexLower(bytes.data(), bytes.size()); }

void Wipe(std::string& secret) {
    // OPENSSL_cleanse is not optimized away, as a plain memset before a release could be. It has
    // to run before clear(), which drops the size but not the bytes.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string InstallationKey() {
    // Held from the read to the write, so a second caller finds the key that the first one stored.
    std::lock_guard<std::mutex> lock(g_key_mutex);
    Directory::SecretStore store = Directory::EntryStore(Directory::kInstallationKeyEntry);
    Directory::SecretValue stored = store.read();
    WipeOnExit wipe_text(stored.value);
    if (stored.failed()) throw Error(stored.error);
    if (stored.has_value()) {
        std::string key = DecodeBase64Url(stored.value);
        if (key.size() != 32) {
            Wipe(key);
            throw Error("Korvat installation key is invalid");
        }
        return key;
    }
    std::string key = RandomBytes(32);
    std::string text = EncodeBase64Url(key);
    WipeOnExit wipe_new(text);
    std::string error;
    // A key that could not be saved is never handed out: permits bound to it would be useless once
    // the next call made another.
    if (!store.write(text, error)) {
        Wipe(key);
        throw Error(error);
    }
    return key;
}

std::string PublicKeyText(const std::string& installation_key) {
    if (installation_key.size() != 32) throw Error("invalid installation key");
    common::PkeyPtr pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(installation_key.data()), 32));
    if (!pkey) throw Error("installation key unavailable");
    unsigned char pub[32];
    std::size_t length = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &length) != 1 || length != 32)
        throw Error("installation key unavailable");
    // 32 bytes give 43 characters: 10 groups of 3 make 40, and the last 2 bytes make 3.
    return EncodeBase64Url(std::string(reinterpret_cast<const char*>(pub), 32));
}

}  // namespace Permit
