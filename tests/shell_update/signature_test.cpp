// Release signatures against the minisign tool: keys and signatures are made at test time.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "lib/interface_log.h"
#include "lib/testing.h"
#include "platform/file.h"
#include "support/command_output.h"
#include "support/release_signing.h"
#include "support/temp_folder.h"
#include "common/base64.h"
#include "update/signature.h"
#include "update/testing.h"

namespace {

using korvat_test::ReleaseSigner;
using korvat_test::SigningKey;

// The temporary stream is closed at the end of the statement, so the bytes are on disk before
// sha256sum or the signer reads them. Binary mode keeps line ends unchanged, and existing content
// is replaced.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::string text;
    platform::ReadWholeFile(path, text);
    return text;
}

// Gives each test its own folder, a release key, a beta key, a list trusting both, and an
// installer file with its checksum. The tests then vary one ingredient at a time, mostly through
// sign() and verify(), and compare the exact refusal.
class SignatureTest : public ::testing::Test {
protected:
    // The order matters: the keys must exist before the list is built from them, and the file must
    // be written before it is hashed.
    void SetUp() override {
        lib::testing::set_local_app_data(temp.path() / "local");
        release = signer.MakeKey("release");
        beta = signer.MakeKey("beta");
        keys = update::parse_key_list(ReleaseSigner::KeyList({release, beta})).value();
        file = temp.path() / "Korvat-Setup-1.5.0.exe";
        // 3 * 1048576 + 17 + 4 = 3145749 bytes, so the file spans several mebibytes and does not
        // end on a round boundary, which exercises reading in blocks with a short last one.
        write_file(file, std::string(3 * 1048576 + 17, 'k') + "tail");
        // The checksum comes from a separate tool rather than the code under test. sha256sum
        // prints the digest ahead of the file name, hence the first 64 characters.
        sha = korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote(file.string())).substr(0, 64);
    }
    // Both settings outlive the fixture object, so they are cleared here for whichever test runs
    // next.
    void TearDown() override {
        update::testing::set_trusted_key_list(std::nullopt);
        lib::testing::set_local_app_data({});
    }
    std::string sign(const SigningKey& key, const std::string& comment, bool legacy = false) {
        return signer.Sign(key, file, comment, legacy);
    }
    std::string good_comment() { return ReleaseSigner::InstallerComment("1.5.0", "release", "Korvat-Setup-1.5.0.exe"); }
    // Runs parsing and file verification in sequence, so an error can come from either step. The
    // default version and channel agree with good_comment(), and a test passes others only when it
    // wants a mismatch.
    lib::Result<lib::Done> verify(const std::string& published, const std::string& checksum,
                                  const std::string& version = "1.5.0", const std::string& channel = "release") {
        auto sig = update::parse_signature(published);
        if (!sig) return lib::fail(sig.error());
        return update::verify_installer_file(file, checksum, sig.value(), version, channel, keys);
    }

    // Must stay ahead of signer: members are initialised in declaration order, and signer takes
    // its folder from temp.
    korvat_test::TempFolder temp;
    ReleaseSigner signer{temp.path() / "keys"};
    SigningKey release, beta;
    std::vector<update::TrustedKey> keys;
    std::filesystem::path file;
    std::string sha;
};

// The ids are compared with those the signer recorded for its keys, and the entries must keep the
// order of the lines in the list.
TEST_F(SignatureTest, key_list_reads_key_ids_as_minisign_prints_them) {
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].channel, "release");
    EXPECT_EQ(keys[0].key_id, release.key_id);
    EXPECT_EQ(keys[1].channel, "beta");
    EXPECT_EQ(keys[1].key_id, beta.key_id);
}

TEST_F(SignatureTest, shipped_key_list_parses_with_a_key_for_each_channel) {
    auto shipped = update::parse_key_list(update::shipped_key_list());
    ASSERT_TRUE(shipped.ok()) << shipped.error();
    std::set<std::string> channels;
    // The set folds repeated channels together, so a channel may have several keys, but a missing
    // or an additional channel fails the comparison.
    for (const auto& key : shipped.value()) channels.insert(key.channel);
    EXPECT_EQ(channels, (std::set<std::string>{"beta", "release"}));
    // Without a test list in force, trusted_keys() must serve the shipped list; this relies on
    // TearDown having cleared earlier overrides.
    EXPECT_EQ(update::trusted_keys().size(), shipped.value().size());
}

TEST_F(SignatureTest, a_bad_key_line_empties_the_list_and_is_logged) {
    const std::string good = "release " + release.public_line;
    struct Case {
        std::string list;
        std::string text;
    } cases[] = {
        {"# c\r\n\r\n" + good + " extra\r\n", "update-keys.pub line 3: expected `<channel> <public key>`"},
        {good + "\nstable " + beta.public_line + "\n", "update-keys.pub line 2: channel must be release or beta"},
        {"beta " + common::encode_base64("Xd" + std::string(40, 'a')) + "\n", "update-keys.pub line 1: not a minisign public key"},
        {"beta " + beta.public_line.substr(1) + "\n", "update-keys.pub line 1: not a minisign public key"},
    };
    for (const auto& c : cases) {
        update::testing::set_trusted_key_list(c.list);
        EXPECT_TRUE(update::trusted_keys().empty()) << c.list;
        EXPECT_NE(read_file(*lib::interface_log_path()).find("[update] " + c.text + "\n"), std::string::npos) << c.text;
        // The signature itself is genuine, so the refusal comes from the empty list alone.
        auto sig = update::require_channel_key(update::trusted_keys(), sign(release, good_comment()), "release");
        ASSERT_FALSE(sig.ok());
        EXPECT_EQ(sig.error(), "this build carries no key for the release channel");
    }
    // A good list takes effect again after the bad ones; the failure does not stick.
    update::testing::set_trusted_key_list(ReleaseSigner::KeyList({release}));
    EXPECT_EQ(update::trusted_keys().size(), 1u);
}

// The signature may arrive as minisign's own text or as base64 of that whole text. Blank lines and
// spaces around either form are ignored, and both must yield the same key id and signature bytes.
TEST_F(SignatureTest, text_and_base64_forms_parse_alike) {
    const std::string text = sign(release, good_comment());
    auto a = update::parse_signature("\n\n  " + text + "\n  \n");
    auto b = update::parse_signature(" " + common::encode_base64(text) + "\r\n");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->key_id, release.key_id);
    EXPECT_EQ(b->key_id, release.key_id);
    EXPECT_EQ(a->signature.signature, b->signature.signature);
    EXPECT_EQ(a->signature.trusted_comment, good_comment());
    EXPECT_EQ(b->text, text);  // the decoded text, unchanged
    EXPECT_TRUE(verify(text, sha).ok());
    EXPECT_TRUE(verify(common::encode_base64(text), sha).ok());
}

TEST_F(SignatureTest, unusable_signature_texts_are_refused_with_their_reason) {
    const std::string text = sign(release, good_comment());
    std::string no_blank = text;
    // The search includes the line break because "trusted comment: " also occurs inside "untrusted
    // comment: " on the first line. The + 1 steps over that break, and 17 is the length of the
    // prefix, so just its final space is lost.
    no_blank.replace(no_blank.find("\ntrusted comment: ") + 1, 17, "trusted comment:");
    // Starting at size - 2 skips the final line break, so the search finds the one that ends line
    // three. Cutting there drops the fourth line, the signature over the trusted comment.
    std::string three_lines = text.substr(0, text.rfind('\n', text.size() - 2));
    std::string other_alg = text;
    {
        // Line 2 with the algorithm bytes "Ex".
        auto start = other_alg.find('\n') + 1;
        auto end = other_alg.find('\n', start);
        // Changing one decoded byte and encoding again keeps the line valid base64 of the same
        // length, so the algorithm is the sole thing wrong with it.
        auto bin = *common::decode_base64(other_alg.substr(start, end - start));
        bin[1] = 'x';
        other_alg.replace(start, end - start, common::encode_base64(bin));
    }
    // Length is judged before decoding: 4097 letters are not valid base64 either, yet the reason
    // given is the length. The fourth row decodes properly but yields bytes that are not text. The
    // last is a sound signature made in legacy mode, refused for its mode.
    struct Case {
        std::string published;
        std::string text;
    } cases[] = {
        {" \r\n\t ", "the release is not signed, so it cannot be installed"},
        {std::string(4097, 'A'), "the release signature is implausibly long"},
        {"untrusted comment", "the release signature is not base64"},
        {common::encode_base64("\xff\xfe not text"), "the release signature is not text"},
        {no_blank, "the release signature is not a minisign signature (Invalid encoding in minisign data)"},
        {three_lines, "the release signature is not a minisign signature (Invalid encoding in minisign data)"},
        {other_alg,
         "the release signature is not a minisign signature (This signature algorithm is not supported by this "
         "implementation)"},
        {sign(release, good_comment(), true), "the release was signed in minisign's legacy mode, which is not accepted"},
    };
    for (const auto& c : cases) {
        auto sig = update::parse_signature(c.published);
        ASSERT_FALSE(sig.ok()) << c.text << "\n" << c.published;
        EXPECT_EQ(sig.error(), c.text);
    }
}

TEST_F(SignatureTest, trusted_comment_must_name_this_installer) {
    const std::string file_name = "Korvat-Setup-1.5.0.exe";
    // Fields are separated by tabs, so with spaces the whole line becomes the value of kind, and
    // kind is judged before version. A missing version shows up as an empty name in the message.
    // Versions must match exactly, build suffix included, though the announced one is trimmed
    // first. When a field is repeated, the first one counts, which is why the last row is
    // accepted.
    struct Case {
        std::string comment;
        std::string version;
        std::string text;  // empty: accepted
    } cases[] = {
        {good_comment(), "1.5.0", ""},
        {good_comment(), " 1.5.0\t", ""},
        {"kind:launcher version:1.5.0 branch:release file:" + file_name, "1.5.0",
         "the signature is not for a launcher installer"},
        {"kind:mod\tversion:1.5.0\tbranch:release\tfile:" + file_name, "1.5.0",
         "the signature is not for a launcher installer"},
        {"kind:launcher\tbranch:release\tfile:" + file_name, "1.5.0",
         "the installer is signed as version , but the directory announced 1.5.0; refusing it"},
        {ReleaseSigner::InstallerComment("1.5.0+build.7", "release", file_name), "1.5.0",
         "the installer is signed as version 1.5.0+build.7, but the directory announced 1.5.0; refusing it"},
        {ReleaseSigner::InstallerComment("1.5.0", "beta", file_name), "1.5.0",
         "the installer is signed for another channel than release"},
        {ReleaseSigner::InstallerComment("1.5.0", "release", "Korvat-Setup-1.4.0.exe"), "1.5.0",
         "the installer is signed as Korvat-Setup-1.4.0.exe, but the directory announced Korvat-Setup-1.5.0.exe"},
        {"kind:launcher\tkind:mod\tversion:1.5.0\tbranch:release\tfile:" + file_name, "1.5.0", ""},
    };
    for (const auto& c : cases) {
        // Every row is properly signed with the release key over the right file, so a refusal can
        // come only from what the comment says.
        auto result = verify(sign(release, c.comment), sha, c.version);
        if (c.text.empty()) EXPECT_TRUE(result.ok()) << c.comment << ": " << result.error();
        else {
            ASSERT_FALSE(result.ok()) << c.comment;
            EXPECT_EQ(result.error(), c.text);
        }
    }
}

TEST_F(SignatureTest, checksum_is_compared_trimmed_and_without_letter_case) {
    const std::string text = sign(release, good_comment());
    std::string upper = sha;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify(text, upper).ok());
    EXPECT_TRUE(verify(text, "  " + sha + "\n").ok());
    // An empty checksum is a mismatch like the others and does not switch the comparison off.
    for (const std::string& bad : {std::string(), sha.substr(1), std::string(64, '0')}) {
        auto result = verify(text, bad);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "the downloaded installer does not match the published checksum");
    }
}

TEST_F(SignatureTest, a_changed_byte_or_another_key_does_not_verify) {
    const std::string text = sign(release, good_comment());
    std::string content = read_file(file);
    // Flips the lowest bit of one byte in the second mebibyte, turning k into j without changing
    // the file's length.
    content[1048576 + 5] ^= 1;
    write_file(file, content);
    // The checksum is taken again from the changed file so that this comparison passes and the
    // signature is left to catch the change.
    const std::string changed_sha =
        korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote(file.string())).substr(0, 64);
    auto result = verify(text, changed_sha);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the installer's signature does not verify: it was not signed by Korvat");

    // A key of another channel: refused before and after the download.
    content[1048576 + 5] ^= 1;
    write_file(file, content);
    const std::string by_beta = sign(beta, good_comment());
    // require_channel_key needs no installer file, so it can refuse before anything is downloaded;
    // verify_installer_file repeats the decision afterwards with its own wording.
    auto before = update::require_channel_key(keys, by_beta, "release");
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), "the release is signed with key " + beta.key_id + ", which this build does not trust");
    auto after = verify(by_beta, sha);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(),
              "the installer is signed with key " + beta.key_id + ", which this launcher does not trust for release");
    // The same signature is accepted for beta, so the refusals above concern the channel and not
    // the key as such.
    EXPECT_TRUE(update::require_channel_key(keys, by_beta, "beta").ok());

    // A key whose id is in the list but whose public half differs: the signature is refused.
    SigningKey impostor = signer.MakeKey("release");
    auto id_bytes = *common::decode_base64(release.public_line);
    auto other = *common::decode_base64(impostor.public_line);
    // Bytes 2 to 9 hold the key id. Copying the release key's id over them leaves the impostor's
    // 32 key bytes in place, so lookup by id succeeds and the signature check has to refuse.
    other.replace(2, 8, id_bytes.substr(2, 8));
    auto forged_keys = update::parse_key_list("release " + common::encode_base64(other) + "\n").value();
    auto sig = update::parse_signature(text).value();
    auto forged = update::verify_installer_file(file, sha, sig, "1.5.0", "release", forged_keys);
    ASSERT_FALSE(forged.ok());
    EXPECT_EQ(forged.error(), "the installer's signature does not verify: it was not signed by Korvat");
}

TEST_F(SignatureTest, a_vanished_file_cannot_be_read) {
    // The signature has to be made first, since signing reads the file that is removed next.
    const std::string text = sign(release, good_comment());
    std::filesystem::remove(file);
    auto result = verify(text, sha);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 tests whether the message starts with this text; the system's own
    // reason after it is left open.
    EXPECT_EQ(result.error().rfind("could not read " + file.string() + ": ", 0), 0u) << result.error();
}

// Walks the steps by hand: find the trusted key, create the verifier, feed it, then finish. The
// result must not depend on how the bytes were divided, and finish returns the checksum it
// computed.
TEST_F(SignatureTest, the_verifier_fed_in_pieces_gives_the_file_checksum) {
    auto sig = update::parse_signature(sign(release, good_comment())).value();
    const update::ExpectedArtifact expected{"launcher", "1.5.0", "release", "Korvat-Setup-1.5.0.exe"};
    auto key = update::find_trusted_key(keys, sig, expected).value();
    auto verifier = update::ArtifactVerifier::create(key, sig, "launcher").value();
    const std::string content = read_file(file);
    // 3145749 bytes in steps of 7777 make 405 pieces, the last of 3841 bytes; substr shortens that
    // one by itself.
    for (std::size_t at = 0; at < content.size(); at += 7777)
        verifier.update(std::string_view(content).substr(at, 7777));
    auto result = verifier.finish(sha, expected);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), sha);
}

// Only the surrounding whitespace goes; a pre-release suffix stays in the name. The trusted
// comment's file field is compared with a name of this form.
TEST(InstallerName, is_the_trimmed_version_between_prefix_and_extension) {
    EXPECT_EQ(update::installer_file_name(" 1.5.0-beta.2\n"), "Korvat-Setup-1.5.0-beta.2.exe");
}

}  // namespace
