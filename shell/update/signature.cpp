/*
 * Decides whether a file was signed with a key trusted for its channel and is the very artifact
 * that was announced. The key list becomes TrustedKey records, the published minisign text becomes
 * a ReleaseSignature, and find_trusted_key pairs them by channel and key id. An ArtifactVerifier
 * then hashes the bytes as they arrive, and its finish step compares the checksum, both signatures
 * and the signed fields of the trusted comment. verify_installer_file takes a file on disk through
 * that whole path. The only changeable shared state is a replacement key list for tests, guarded
 * by a mutex.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/base64.h"
#include "common/ed25519.h"
#include "common/openssl_holders.h"
#include "common/text.h"
#include "common/utf8.h"
#include "lib/interface_log.h"
#include "platform/file.h"
#include "update/testing.h"
#include "update/version.h"
#include "update_keys_text.h"

namespace update {
namespace {

std::mutex g_test_keys_mutex;
// Unset means the shipped list. A text that is set but holds no key lines replaces the list too,
// and then no key is trusted.
std::optional<std::string> g_test_keys;

// The pieces are views into the text, which must outlive them. "a\r\nb" gives "a" and "b", a text
// that ends in a line feed gives a final empty line, and an empty text gives one empty line. A
// carriage return is removed only in front of a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) return lines;
        start = lf + 1;
    }
}

// Runs of blanks count as one separator and no empty pieces come out, so several spaces or tabs
// between channel and key are fine.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
    while (at < line.size()) {
        while (at < line.size() && blank(line[at])) ++at;
        std::size_t start = at;
        while (at < line.size() && !blank(line[at])) ++at;
        if (at > start) pieces.push_back(line.substr(start, at - start));
    }
    return pieces;
}

// Does not check bounds: the caller must already know that the source holds `from` + N bytes.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes, std::size_t from) {
    std::memcpy(out.data(), bytes.data() + from, N);
}

std::string artifact_word(const std::string& kind) { return kind == "mod" ? "client mod" : "installer"; }

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";

// The minisign signature file as the format defines it: four lines, the algorithm bytes, the
// key id, the signature, the trusted comment and the global signature.
lib::Result<MinisignSignature> read_minisign(std::string_view text) {
    auto lines = split_lines(text);
    // Lines after the fourth are ignored.
    if (lines.size() < 4) return lib::fail(kInvalidEncoding);
    MinisignSignature sig;
    sig.untrusted_comment = std::string(lines[0]);
    auto bin = common::decode_base64(common::trim_unicode_white(lines[1]));
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which gives
    // the offsets 0, 2 and 10 used below. The size test must come before any byte is read.
    if (!bin || bin->size() != 74) return lib::fail(kInvalidEncoding);
    constexpr std::string_view prefix = "trusted comment: ";
    if (lines[2].size() < prefix.size() || lines[2].substr(0, prefix.size()) != prefix)
        return lib::fail(kInvalidEncoding);
    // Kept exactly as it stands after the prefix, because the global signature covers these bytes
    // and trimming them would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(prefix.size()));
    auto global = common::decode_base64(common::trim_unicode_white(lines[3]));
    if (!global || global->size() != 64) return lib::fail(kInvalidEncoding);
    // "Ed" signs the file itself and "ED" its BLAKE2b digest. Both can be read here;
    // parse_signature and ArtifactVerifier::create refuse the first.
    if ((*bin)[0] != 'E' || ((*bin)[1] != 'd' && (*bin)[1] != 'D'))
        return lib::fail("This signature algorithm is not supported by this implementation");
    sig.prehashed = (*bin)[1] == 'D';
    copy_bytes(sig.key_id, *bin, 2);
    copy_bytes(sig.signature, *bin, 10);
    copy_bytes(sig.global_signature, *global, 0);
    return sig;
}

// Through the one check both halves use: a key or a nonce of small order and a signature that
// is not canonical are refused before OpenSSL is asked.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* data,
                    std::size_t size) {
    // The signature pointer carries no size of its own, so it must point to 64 bytes.
    auto text = [](const std::uint8_t* bytes, std::size_t n) {
        return std::string_view(reinterpret_cast<const char*>(bytes), n);
    };
    return common::verify_ed25519(text(key.data(), key.size()), text(data, size), text(sig, 64));
}

// The trusted comment's TAB-separated name:value pieces; the first of a name counts.
std::optional<std::string> comment_value(const std::string& comment, std::string_view name) {
    // In "kind:launcher<TAB>version:1.4.0" the name "version" gives "1.4.0". A piece is split at
    // its first colon, so a value may contain more of them. A name with nothing after the colon
    // gives an empty text, which differs from a name that is absent.
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t tab = comment.find('\t', start);
        std::string_view piece = std::string_view(comment).substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (auto colon = piece.find(':'); colon != std::string_view::npos && piece.substr(0, colon) == name)
            return std::string(piece.substr(colon + 1));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return std::nullopt;
}

}  // namespace

}  // namespace update
namespace update::testing {
// Passing no text brings the shipped list back. The change shows from the next call of
// trusted_keys().
void set_trusted_key_list(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(g_test_keys_mutex);
    g_test_keys = std::move(text);
}
}  // namespace update::testing
namespace update {

// The bytes are read as a little-endian number, so 01 02 03 04 05 06 07 08 becomes
// "0807060504030201". The buffer holds 16 digits and the terminator. Key ids are compared in this
// form, so both sides have to come from this function.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | id[i];
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// The length comes from the size of the array, so the text needs no terminator. It must remain an
// array: for a pointer, sizeof would give the size of the pointer.
std::string_view shipped_key_list() { return std::string_view(kUpdateKeysText, sizeof kUpdateKeysText); }

// One bad line fails the whole list, so a typing error cannot quietly drop a single key. Blank and
// comment lines are skipped but still counted, which keeps the reported number equal to the line
// in the file.
lib::Result<std::vector<TrustedKey>> parse_key_list(std::string_view text) {
    std::vector<TrustedKey> keys;
    auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string where = "update-keys.pub line " + std::to_string(i + 1) + ": ";
        std::string_view line = common::trim_unicode_white(lines[i]);
        if (line.empty() || line[0] == '#') continue;
        auto pieces = split_blanks(line);
        if (pieces.size() != 2) return lib::fail(where + "expected `<channel> <public key>`");
        if (pieces[0] != "release" && pieces[0] != "beta") return lib::fail(where + "channel must be release or beta");
        auto bytes = common::decode_base64(pieces[1]);
        // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is
        // tested first, which makes the copies below stay in bounds.
        if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
            return lib::fail(where + "not a minisign public key");
        TrustedKey key;
        key.channel = std::string(pieces[0]);
        copy_bytes(key.public_key.algorithm, *bytes, 0);
        copy_bytes(key.public_key.key_id, *bytes, 2);
        copy_bytes(key.public_key.key, *bytes, 10);
        key.key_id = key_id_text(key.public_key.key_id);
        keys.push_back(std::move(key));
    }
    return keys;
}

// Parses the list anew on each call. The text is copied under the lock and parsed after it is
// released.
std::vector<TrustedKey> trusted_keys() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_test_keys_mutex);
        text = g_test_keys ? *g_test_keys : std::string(shipped_key_list());
    }
    auto keys = parse_key_list(text);
    if (!keys) {
        // Fail closed: with no key at all nothing can be verified, so nothing is installed.
        lib::append_interface_log("[update] " + keys.error());
        return {};
    }
    return std::move(keys).value();
}

// Accepts the minisign text itself or that text in base64. Success means only that the signature
// is well formed and prehashed; nothing is verified yet.
lib::Result<ReleaseSignature> parse_signature(const std::string& published) {
    std::string_view trimmed = common::trim_unicode_white(published);
    if (trimmed.empty()) return lib::fail("the release is not signed, so it cannot be installed");
    if (trimmed.size() > 4096) return lib::fail("the release signature is implausibly long");
    std::string text;
    constexpr std::string_view marker = "untrusted comment:";
    // The marker has 18 characters. Its space and colon are not base64 characters, so a plain
    // signature file cannot be mistaken for the encoded form.
    if (trimmed.size() >= 18 && trimmed.substr(0, marker.size()) == marker) {
        text = std::string(trimmed);
    } else {
        auto decoded = common::decode_base64(trimmed);
        if (!decoded) return lib::fail("the release signature is not base64");
        if (!common::is_valid_utf8(*decoded)) return lib::fail("the release signature is not text");
        text = std::move(*decoded);
    }
    auto sig = read_minisign(text);
    if (!sig) return lib::fail("the release signature is not a minisign signature (" + sig.error() + ")");
    // read_minisign has succeeded, so there are at least four lines and the second one exists. The
    // lines are views into `text`, which is therefore moved out only at the end.
    auto lines = split_lines(text);
    auto bin = common::decode_base64(common::trim_unicode_white(lines[1]));
    if (!bin || bin->size() != 74) return lib::fail("the release signature is not a minisign signature");
    if ((*bin)[0] != 'E' || (*bin)[1] != 'D')
        return lib::fail("the release was signed in minisign's legacy mode, which is not accepted");
    ReleaseSignature out;
    // The key id is taken before the signature is moved away on the next line.
    out.key_id = key_id_text(sig->key_id);
    out.signature = std::move(sig).value();
    out.text = std::move(text);
    return out;
}

lib::Result<TrustedKey> find_trusted_key(const std::vector<TrustedKey>& keys, const ReleaseSignature& signature,
                                         const ExpectedArtifact& expected) {
    // Both the channel and the key id must match, so a key listed only for beta cannot vouch for a
    // release installer. The key id merely selects a key; the proof comes in
    // ArtifactVerifier::finish.
    for (const auto& key : keys)
        if (key.channel == expected.branch && key.key_id == signature.key_id) return key;
    return lib::fail("the " + artifact_word(expected.kind) + " is signed with key " + signature.key_id +
                     ", which this launcher does not trust for " + expected.branch);
}

// Lets a release be refused before its file is downloaded. It tells a build without any key for
// the channel from a signature by an unlisted key, and it does not verify the signature.
lib::Result<ReleaseSignature> require_channel_key(const std::vector<TrustedKey>& keys, const std::string& published,
                                                  const std::string& channel) {
    auto sig = parse_signature(published);
    if (!sig) return sig;
    bool any = false;
    for (const auto& key : keys) {
        if (key.channel != channel) continue;
        any = true;
        if (key.key_id == sig->key_id) return sig;
    }
    if (!any) return lib::fail("this build carries no key for the " + channel + " channel");
    return lib::fail("the release is signed with key " + sig->key_id + ", which this build does not trust");
}

// Either context can be null when its allocation fails, so ArtifactVerifier::create tests both
// before using them.
struct ArtifactVerifier::Digests {
    common::MdCtxPtr sha256{EVP_MD_CTX_new()};
    common::MdCtxPtr blake2b{EVP_MD_CTX_new()};
};

ArtifactVerifier::ArtifactVerifier(TrustedKey key, ReleaseSignature signature, std::unique_ptr<Digests> digests)
    : key_(std::move(key)), signature_(std::move(signature)), digests_(std::move(digests)) {}
// The moves and the destructor are defined after Digests because the unique_ptr needs the complete
// type to destroy it.
ArtifactVerifier::ArtifactVerifier(ArtifactVerifier&&) noexcept = default;
ArtifactVerifier& ArtifactVerifier::operator=(ArtifactVerifier&&) noexcept = default;
ArtifactVerifier::~ArtifactVerifier() = default;

// Makes every check that needs no file data, so a verifier that comes out of here has a matching
// key and two running digests.
lib::Result<ArtifactVerifier> ArtifactVerifier::create(const TrustedKey& key, const ReleaseSignature& signature,
                                                       const std::string& kind) {
    const std::string lead = "the " + artifact_word(kind) + "'s signature cannot be checked: ";
    if (key.public_key.key_id != signature.signature.key_id)
        return lib::fail(lead + "the signature was made with another key");
    if (!signature.signature.prehashed) return lib::fail(lead + "legacy signatures are not supported");
    auto digests = std::make_unique<Digests>();
    if (!digests->sha256 || !digests->blake2b || EVP_DigestInit_ex(digests->sha256.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestInit_ex(digests->blake2b.get(), EVP_blake2b512(), nullptr) != 1)
        return lib::fail(lead + "the digests cannot be started");
    return ArtifactVerifier(key, signature, std::move(digests));
}

// The halves use separate contexts and can be fed separately, but each must receive all the bytes,
// in file order, before finish().
void ArtifactVerifier::update(std::string_view bytes) {
    update_sha256(bytes);
    update_blake2b(bytes);
}

void ArtifactVerifier::update_sha256(std::string_view bytes) {
    EVP_DigestUpdate(digests_->sha256.get(), bytes.data(), bytes.size());
}

void ArtifactVerifier::update_blake2b(std::string_view bytes) {
    EVP_DigestUpdate(digests_->blake2b.get(), bytes.data(), bytes.size());
}

// Can be used once: finalizing ends both digests, and they are not started again. The checksum is
// compared first, so a damaged download is reported as such and not as a bad signature. Returns
// the SHA-256 in lower-case hexadecimal.
lib::Result<std::string> ArtifactVerifier::finish(const std::string& published_sha256, const ExpectedArtifact& expected) {
    const std::string word = artifact_word(expected.kind);
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int sha_size = 0;
    EVP_DigestFinal_ex(digests_->sha256.get(), sha, &sha_size);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xAF becomes "af".
    for (unsigned int i = 0; i < sha_size; ++i) {
        hex.push_back(digits[sha[i] >> 4]);
        hex.push_back(digits[sha[i] & 15]);
    }
    if (!common::equals_ignore_ascii_case(common::trim_unicode_white(published_sha256), hex))
        return lib::fail("the downloaded " + word + " does not match the published checksum");

    unsigned char blake[EVP_MAX_MD_SIZE];
    unsigned int blake_size = 0;
    EVP_DigestFinal_ex(digests_->blake2b.get(), blake, &blake_size);
    const auto& sig = signature_.signature;
    // The global signature covers the 64 signature bytes followed by the trusted comment. Without
    // this check the comment could be changed while the file's own signature still held, and the
    // fields read below would prove nothing.
    std::string global_data(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_data += sig.trusted_comment;
    // In prehashed mode the signature is made over the 64-byte BLAKE2b digest, so the digest is
    // passed here and the file never has to be in memory as a whole.
    if (blake_size != 64 || !ed25519_verify(key_.public_key.key, sig.signature.data(), blake, blake_size) ||
        !ed25519_verify(key_.public_key.key, sig.global_signature.data(),
                        reinterpret_cast<const std::uint8_t*>(global_data.data()), global_data.size()))
        return lib::fail("the " + word + "'s signature does not verify: it was not signed by Korvat");

    // The comment is read only now that its signature has been verified.
    const std::string& comment = sig.trusted_comment;
    const auto kind = comment_value(comment, "kind");
    if (!kind || *kind != expected.kind)
        return lib::fail(std::string("the signature is not for a ") +
                         (expected.kind == "mod" ? "client mod" : "launcher installer"));
    const std::string version = comment_value(comment, "version").value_or("");
    // Keeps a correctly signed old installer from being passed off as a new one: a file signed as
    // 1.3.0 but announced as 1.4.0 is refused.
    if (!same_version(version, expected.version))
        return lib::fail("the " + word + " is signed as version " + version + ", but the directory announced " +
                         expected.version + "; refusing it");
    // A missing branch or file field reads as empty, so it fails against an expected value that is
    // not.
    if (comment_value(comment, "branch").value_or("") != expected.branch)
        return lib::fail("the " + word + " is signed for another channel than " + expected.branch);
    const std::string file = comment_value(comment, "file").value_or("");
    if (file != expected.file)
        return lib::fail("the " + word + " is signed as " + file + ", but the directory announced " + expected.file);
    return hex;
}

// Version "1.4.0" gives "Korvat-Setup-1.4.0.exe". The signed file field must equal this text and
// valid_installer_name expects the same shape, so a change here affects both.
std::string installer_file_name(const std::string& version) {
    return "Korvat-Setup-" + std::string(common::trim_unicode_white(version)) + ".exe";
}

lib::Result<lib::Done> verify_installer_file(const std::filesystem::path& file, const std::string& published_sha256,
                                             const ReleaseSignature& signature, const std::string& version,
                                             const std::string& channel, const std::vector<TrustedKey>& keys) {
    // The expected name is built from the version and not taken from the path, so the file's name
    // on disk plays no part in the check.
    const ExpectedArtifact expected{"launcher", version, channel, installer_file_name(version)};
    auto key = find_trusted_key(keys, signature, expected);
    if (!key) return lib::fail(key.error());
    auto verifier = ArtifactVerifier::create(key.value(), signature, "launcher");
    if (!verifier) return lib::fail(verifier.error());
    platform::ReadFile in;
    auto read_error = [&](int error) {
        return lib::fail("could not read " + file.string() + ": " + platform::SystemErrorText(error));
    };
    if (!in.Open(file, true)) return read_error(in.error());
    // Reading in blocks of 1 MiB keeps the memory use the same for any file size.
    std::string buffer(1048576, '\0');
    while (true) {
        // A negative count is an error and zero is the end of the file. A read may return less
        // than the buffer holds, so only the first n bytes are hashed.
        long n = in.Read(buffer.data(), buffer.size());
        if (n < 0) return read_error(in.error());
        if (n == 0) break;
        verifier->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    auto sha = verifier->finish(published_sha256, expected);
    if (!sha) return lib::fail(sha.error());
    return lib::Done{};
}

}  // namespace update
