// The release check refuses what the permit check refuses: a key of small order and a signature
// that is not canonical. The signatures are made here with OpenSSL directly (through the test
// kit), so a forgery can be written byte by byte.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "common/base64.h"
#include "testkit/jws.h"
#include "update/signature.h"

namespace {

const std::string kContent = "the installer's bytes";
const std::string kComment =
    "timestamp:1700000000\tkind:launcher\tversion:1.5.0\tbranch:release\tfile:Korvat-Setup-1.5.0.exe";
const std::string kKeyId = "\x01\x02\x03\x04\x05\x06\x07\x08";
const update::ExpectedArtifact kExpected{"launcher", "1.5.0", "release", "Korvat-Setup-1.5.0.exe"};

std::string digest(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr), 1);
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// The group order L, little-endian; S + L verifies under the cofactorless equation as S does.
std::string plus_group_order(std::string signature) {
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

update::TrustedKey trusted(const std::string& public_raw) {
    update::TrustedKey key;
    key.channel = "release";
    std::memcpy(key.public_key.algorithm.data(), "Ed", 2);
    std::memcpy(key.public_key.key_id.data(), kKeyId.data(), 8);
    std::memcpy(key.public_key.key.data(), public_raw.data(), 32);
    key.key_id = update::key_id_text(key.public_key.key_id);
    return key;
}

// The verdict on kContent for a key and the two signatures, as the minisign text carries them.
lib::Result<std::string> check(const std::string& public_raw, const std::string& file_signature,
                               const std::string& global_signature) {
    const std::string text = "untrusted comment: made by the test\n" + common::encode_base64("ED" + kKeyId + file_signature) +
                             "\ntrusted comment: " + kComment + "\n" + common::encode_base64(global_signature) + "\n";
    auto signature = update::parse_signature(text);
    if (!signature) return lib::fail(signature.error());
    auto verifier = update::ArtifactVerifier::create(trusted(public_raw), signature.value(), "launcher");
    if (!verifier) return lib::fail(verifier.error());
    verifier->update(kContent);
    return verifier->finish(hex(digest(EVP_sha256(), kContent)), kExpected);
}

TEST(ReleaseSignatureRules, small_order_keys_and_noncanonical_signatures_are_refused_as_for_permits) {
    const auto key = testkit::Ed25519Key::Generate();
    const std::string prehash = digest(EVP_blake2b512(), kContent);
    const std::string genuine = testkit::Ed25519Sign(key.seed, prehash);
    const std::string identity = std::string("\x01", 1) + std::string(31, '\0');
    // R = identity, S = 0: under the identity key every message verifies with OpenSSL's check.
    const std::string forgery = identity + std::string(32, '\0');
    std::string identity_signed_x = identity;
    identity_signed_x[31] = static_cast<char>(0x80);
    const std::string raised = plus_group_order(genuine);
    struct {
        const char* name;
        std::string key, file_signature, global_signature;
        bool verifies;
    } rows[] = {
        {"a genuine key and signature", key.public_raw, genuine, testkit::Ed25519Sign(key.seed, genuine + kComment),
         true},
        {"the identity key and the forgery", identity, forgery, forgery, false},
        {"the identity key with the sign bit set", identity_signed_x, forgery, forgery, false},
        {"the all-zero key of order 4", std::string(32, '\0'), forgery, forgery, false},
        {"S raised by the group order", key.public_raw, raised, testkit::Ed25519Sign(key.seed, raised + kComment),
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verdict = check(row.key, row.file_signature, row.global_signature);
        EXPECT_EQ(verdict.ok(), row.verifies) << (verdict.ok() ? verdict.value() : verdict.error());
        if (!row.verifies && !verdict.ok()) {
            EXPECT_EQ(verdict.error(), "the installer's signature does not verify: it was not signed by Korvat");
        }
    }
    // What the refusal guards against: OpenSSL alone takes the forgery for this very file.
    EXPECT_TRUE(testkit::Ed25519Verify(identity, prehash, forgery));
}

}  // namespace
