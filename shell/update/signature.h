// Release signatures: the compiled-in list of release-signing keys, minisign signatures in
// prehashed mode (Ed25519 over the BLAKE2b-512 digest of the file, and a global signature over
// the trusted comment), and the check that a signature names exactly the kind, version,
// channel and file that the directory announced, so that it cannot be moved to another file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct TrustedKey {
    std::string channel;  // "release" or "beta"
    std::string key_id;   // key id text: 16 upper-case hex digits of the little-endian id
    MinisignPublicKey public_key;
};

struct MinisignSignature {
    std::string untrusted_comment;
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::array<std::uint8_t, 64> global_signature{};
    bool prehashed = false;
};

struct ReleaseSignature {
    MinisignSignature signature;
    std::string key_id;  // key id text
    std::string text;    // the minisign text as read (stored as the installer's ".minisig")
};

struct ExpectedArtifact {
    std::string kind;  // "launcher" or "mod"
    std::string version;
    std::string branch;
    std::string file;
};

std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// The release keys, in the order of the list; empty (with a line in interface.log) when the list
// has a bad line. Parsed anew on every call.
std::vector<TrustedKey> trusted_keys();
// One key list text; the failure is the text of its first bad line ("update-keys.pub line N: ...").
lib::Result<std::vector<TrustedKey>> parse_key_list(std::string_view text);
// The list compiled into the program, byte for byte.
std::string_view shipped_key_list();

lib::Result<ReleaseSignature> parse_signature(const std::string& published);
lib::Result<TrustedKey> find_trusted_key(const std::vector<TrustedKey>& keys, const ReleaseSignature& signature,
                                         const ExpectedArtifact& expected);
// The release's signature before anything is downloaded: parsed, and made with a key that this
// build trusts for the channel.
lib::Result<ReleaseSignature> require_channel_key(const std::vector<TrustedKey>& keys, const std::string& published,
                                                  const std::string& channel);

// SHA-256 and BLAKE2b-512 of the same bytes, fed in the order of the file, then the checksum,
// both signatures and the trusted comment checked at the end. One user at a time.
class ArtifactVerifier {
public:
    static lib::Result<ArtifactVerifier> create(const TrustedKey& key, const ReleaseSignature& signature,
                                                const std::string& kind);
    ArtifactVerifier(ArtifactVerifier&&) noexcept;
    ArtifactVerifier& operator=(ArtifactVerifier&&) noexcept;
    ~ArtifactVerifier();

    void update(std::string_view bytes);
    // The two digests apart, for callers that compute them side by side on two threads (each
    // fed every byte in file order). update() is both.
    void update_sha256(std::string_view bytes);
    void update_blake2b(std::string_view bytes);
    // The file's SHA-256 as 64 lower-case hex digits, or the refusal.
    lib::Result<std::string> finish(const std::string& published_sha256, const ExpectedArtifact& expected);

private:
    struct Digests;
    ArtifactVerifier(TrustedKey key, ReleaseSignature signature, std::unique_ptr<Digests> digests);
    TrustedKey key_;
    ReleaseSignature signature_;
    std::unique_ptr<Digests> digests_;
};

// "Korvat-Setup-" + the version trimmed + ".exe".
std::string installer_file_name(const std::string& version);
// Reads the whole file in chunks of 1 MiB through a verifier for a launcher installer.
lib::Result<lib::Done> verify_installer_file(const std::filesystem::path& file, const std::string& published_sha256,
                                             const ReleaseSignature& signature, const std::string& version,
                                             const std::string& channel, const std::vector<TrustedKey>& keys);

}  // namespace update
