/*
 * Checks how directory secrets are kept: values written through an entry store land as files in
 * the credential folder, and the installation key and the install id are built on top of such
 * stores. The file-backed tests look at the files on disk as well as at the values read back,
 * while the install id tests hand a client in-memory stores whose contents they set and whose
 * writes they count. One rule runs through several cases: a failed read must stay distinct from an
 * absent entry, because absence leads to a new key or id and a failure must not.
 */
#include <gtest/gtest.h>


#include <atomic>
#include <thread>

#include "directory/base64url.h"
#include "directory/client.h"
#include "directory/credentials.h"
#include "directory/installation_key.h"
#include "directory/permit_error.h"
#include "directory_fixture.h"
#include "platform/file.h"

using dirtest::DirectoryTest;

namespace {

// Makes every open of a file of the credential store fail, as a locked or damaged store would.
void FailCredentialReads(const std::filesystem::path& folder) {
    // The folder is captured by value because the hook runs long after this function has returned.
    // It stays in force until another hook is set, so a test that needs working reads again has to
    // clear it.
    platform::SetFaultHook([folder](platform::FileOp op, const std::filesystem::path& path) {
        bool in_store = path.parent_path() == folder && path.extension() == ".cred";
        // A nonzero result is the error the operation fails with, and 0 lets it go ahead. Only
        // opens of files directly inside the folder are hit, so writes made before the hook is set
        // are unaffected.
        return op == platform::FileOp::Open && in_store ? EIO : 0;
    });
}

// Backing for one in-memory store. Tests set the value directly, including the failed state that a
// normal write cannot produce, and read the write count to tell whether the client saved anything.
struct MemoryEntry {
    Directory::SecretValue value;
    int writes = 0;
};

// The three callbacks hold a reference to the entry, so it must outlive the store and any client
// given the store. In return, a test can change the entry later and the client sees the change at
// its next read.
Directory::SecretStore MemoryStore(MemoryEntry& e) {
    Directory::SecretStore s;
    s.read = [&e] { return e.value; };
    s.write = [&e](const std::string& v, std::string&) {
        ++e.writes;
        e.value.state = Directory::SecretValue::State::Value;
        e.value.value = v;
        return true;
    };
    // Erasing does not touch the write count, which therefore counts saved values only.
    s.erase = [&e] { e.value = Directory::SecretValue::NotStored(); };
    return s;
}

}  // namespace

TEST_F(DirectoryTest, a_credential_round_trips_byte_for_byte_outside_the_bmp) {
    Directory::SecretStore store = Directory::EntryStore(Directory::kRefreshTokenEntry);
    // Mixes one-, two-, three- and four-byte UTF-8 sequences, so a conversion that handles only
    // the basic plane would damage the car or the Gothic letter.
    const std::string value = "kvrt_\xF0\x9F\x9A\x97 Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x90\x8D\x88";
    std::string error;
    ASSERT_TRUE(store.write(value, error)) << error;
    Directory::SecretValue back = store.read();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back.value, value);
    // The blob is UTF-16LE without a terminator: 2 bytes a unit, surrogate pairs for the car and
    // the Gothic letter.
    std::string blob;
    // The space in the target name appears in the file name as %0020, its UTF-16 code unit in hex,
    // while error texts show the plain space.
    ASSERT_TRUE(platform::ReadWholeFile(platform::CredentialFolder() / "directory-refresh-token.Korvat%0020Launcher.cred", blob));
    EXPECT_EQ(blob.size(), 34u);  // 13 single units and two surrogate pairs
    // Five single units for "kvrt_" take bytes 0 to 9, so the car starts at byte 10. Each unit has
    // its low byte first: D83D is stored as 3D D8.
    EXPECT_EQ(blob.substr(10, 4), std::string("\x3D\xD8\x97\xDE", 4));  // U+1F697 as D83D DE97
}

TEST_F(DirectoryTest, the_store_keeps_one_owner_only_file_per_entry) {
    Directory::SecretStore store = Directory::EntryStore(Directory::kAccountIdEntry);
    std::string error;
    ASSERT_TRUE(store.write("17", error));
    // The second write to the same entry must replace the file rather than add one, which the
    // count below confirms.
    ASSERT_TRUE(store.write("18", error));
    EXPECT_EQ(store.read().value, "18");
    std::vector<platform::DirEntry> entries;
    ASSERT_EQ(platform::ListFolder(platform::CredentialFolder(), entries), 0);
    int files = 0;
    // The length test comes first so that the subtraction cannot wrap around on names shorter than
    // the extension.
    for (const auto& e : entries) files += e.name.size() > 5 && e.name.substr(e.name.size() - 5) == ".cred";
    EXPECT_EQ(files, 1);
    unsigned folder = 0, file = 0;
    ASSERT_EQ(platform::GetFileMode(platform::CredentialFolder(), folder), 0);
    ASSERT_EQ(platform::GetFileMode(platform::CredentialFolder() / "directory-account-id.Korvat%0020Launcher.cred", file), 0);
    // The mask keeps only the permission bits: the owner alone may enter the folder, and the file
    // is readable and writable by the owner alone.
    EXPECT_EQ(folder & 0777, 0700u);
    EXPECT_EQ(file & 0777, 0600u);
}

TEST_F(DirectoryTest, missing_empty_and_erased_entries_read_as_not_stored) {
    Directory::SecretStore store = Directory::EntryStore(Directory::kInstallIdEntry);
    EXPECT_EQ(store.read().state, Directory::SecretValue::State::NotStored);  // no folder yet
    store.erase();                                                             // nothing to erase: no failure
    std::string error;
    ASSERT_TRUE(store.write("", error));
    EXPECT_EQ(store.read().state, Directory::SecretValue::State::NotStored);
    ASSERT_TRUE(store.write("abc", error));
    store.erase();
    EXPECT_EQ(store.read().state, Directory::SecretValue::State::NotStored);
}

TEST_F(DirectoryTest, a_failed_read_is_a_failure_not_an_empty_store) {
    std::string error;
    ASSERT_TRUE(Directory::EntryStore(Directory::kInstallIdEntry).write("x", error));
    // Set only after the write, so the entry does exist and the read has something to fail on. A
    // store that reported NotStored here would invite callers to replace a value that is still
    // there.
    FailCredentialReads(platform::CredentialFolder());
    Directory::SecretValue v = Directory::EntryStore(Directory::kInstallIdEntry).read();
    EXPECT_EQ(v.state, Directory::SecretValue::State::Failed);
    EXPECT_NE(v.error.find("\"directory-install-id.Korvat Launcher\""), std::string::npos) << v.error;
    EXPECT_TRUE(v.value.empty());
}

TEST_F(DirectoryTest, a_failed_write_names_the_whole_target) {
    // A plain file where the store's folder should be makes every write fail.
    std::filesystem::create_directories(root_);
    platform::SetCredentialFolderForTests(root_ / "blocker" / "credentials");
    ASSERT_EQ(platform::WriteFileAtomically(root_ / "blocker", "x"), 0);
    std::string error;
    EXPECT_FALSE(Directory::EntryStore(Directory::kRefreshTokenEntry).write("kvrt_secret-value", error));
    // rfind with position 0 is a starts-with test. The error number after the prefix is left open,
    // as it depends on the failure.
    EXPECT_EQ(error.rfind("could not save \"directory-refresh-token.Korvat Launcher\" in the Windows Credential Manager (error ", 0), 0u)
        << error;
    // The message may name the entry but must not carry the value that was being saved.
    EXPECT_EQ(error.find("secret-value"), std::string::npos);
}

TEST_F(DirectoryTest, the_installation_key_is_made_once_and_kept) {
    std::string key = Permit::InstallationKey();
    ASSERT_EQ(key.size(), 32u);
    Directory::SecretValue stored = Directory::EntryStore(Directory::kInstallationKeyEntry).read();
    ASSERT_TRUE(stored.has_value());
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(stored.value.size(), 43u);
    EXPECT_EQ(Permit::DecodeBase64Url(stored.value), key);
    EXPECT_EQ(Permit::InstallationKey(), key);
    // The installation key serves as the Ed25519 seed, so the public key text has to match the one
    // derived independently from the same seed.
    EXPECT_EQ(Permit::PublicKeyText(key), testkit::Ed25519Key::FromSeed(key).public_b64);
}

TEST_F(DirectoryTest, a_stored_installation_key_is_never_replaced) {
    std::string error;
    auto store = Directory::EntryStore(Directory::kInstallationKeyEntry);
    // The two cases fail at different steps. The first holds the right 32 bytes but has a padding
    // character, which the decoder refuses; the second decodes cleanly to 31 bytes and fails the
    // length check.
    struct {
        std::string stored;
        const char* expected;
    } cases[] = {
        {Permit::EncodeBase64Url(std::string(32, 'k')) + "=", "invalid authorization encoding"},
        {Permit::EncodeBase64Url(std::string(31, 'k')), "Korvat installation key is invalid"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store.write(c.stored, error));
        try {
            Permit::InstallationKey();
            ADD_FAILURE() << c.expected;
        } catch (const Permit::Error& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
        // Throwing is not enough: the bad text must still be in the store, since a new key would
        // silently change the installation's identity.
        EXPECT_EQ(store.read().value, c.stored);
    }
}

TEST_F(DirectoryTest, an_unreadable_store_makes_no_new_installation_key) {
    std::string first = Permit::InstallationKey();
    FailCredentialReads(platform::CredentialFolder());
    EXPECT_THROW(Permit::InstallationKey(), Permit::Error);
    // With reads working again, the old key must come back. Had the failed attempt stored a new
    // one, this last comparison would show it.
    platform::SetFaultHook({});
    EXPECT_EQ(Permit::InstallationKey(), first);
}

TEST(InstallId, ids_are_checked_by_length_and_hex_digits) {
    // The cases sit on the limits: 15 digits fail and 16 pass, 64 pass and 65 fail. Hyphens do not
    // count as digits but do count towards the length, so 16 digits with 56 hyphens (72
    // characters) pass and one more hyphen fails.
    struct {
        std::string id;
        bool valid;
    } cases[] = {
        {std::string(32, 'a'), true}, {"123e4567-e89b-12d3-a456-426614174000", true}, {std::string(16, 'F'), true},
        {std::string(15, 'a'), false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
        {std::string(16, 'a') + std::string(56, '-'), true}, {std::string(16, 'a') + std::string(57, '-'), false},
        {std::string(31, 'a') + "g", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Directory::IsValidInstallId(c.id), c.valid) << c.id;
    std::string fresh = Directory::NewInstallId();
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_TRUE(Directory::IsValidInstallId(fresh));
    EXPECT_NE(fresh, Directory::NewInstallId());
}

TEST(InstallId, a_stored_id_is_used_and_an_invalid_one_replaced) {
    struct {
        Directory::SecretValue stored;
        bool kept;
        int writes;
    } cases[] = {
        {{Directory::SecretValue::State::Value, "123e4567-e89b-12d3-a456-426614174000", ""}, true, 0},
        {{Directory::SecretValue::State::Value, std::string(15, 'a'), ""}, false, 1},
        {Directory::SecretValue::NotStored(), false, 1},
    };
    for (auto& c : cases) {
        MemoryEntry install, refresh, account;
        install.value = c.stored;
        // The stores are passed in the order refresh token, install id, account id. All three have
        // the same type, so the compiler would not notice a swap.
        Directory::Client client("https://directory.test", MemoryStore(refresh), MemoryStore(install), MemoryStore(account));
        auto headers = client.AuthHeaders("");
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers[0].first, "Korvat-Install");
        if (c.kept) EXPECT_EQ(headers[0].second, c.stored.value);
        else EXPECT_EQ(headers[0].second.size(), 32u);
        // Checked after the first request for headers: a valid id causes no write, while an absent
        // or invalid one is replaced and saved exactly once.
        EXPECT_EQ(install.writes, c.writes);
        EXPECT_EQ(client.AuthHeaders("tok")[1], (std::pair<std::string, std::string>("Authorization", "Bearer tok")));
    }
}

TEST(InstallId, a_failed_read_creates_no_new_id) {
    MemoryEntry install, refresh, account;
    install.value.state = Directory::SecretValue::State::Failed;
    install.value.error = "could not read";
    Directory::Client client("https://directory.test", MemoryStore(refresh), MemoryStore(install), MemoryStore(account));
    // Without a readable id the client sends no install header at all, rather than making up an id
    // that would differ from the stored one.
    EXPECT_TRUE(client.AuthHeaders("").empty());
    EXPECT_EQ(install.writes, 0);
    // The failure is not remembered: the same client reads the store again and uses the id it now
    // finds.
    install.value = {Directory::SecretValue::State::Value, std::string(32, 'b'), ""};
    EXPECT_EQ(client.AuthHeaders("").at(0).second, std::string(32, 'b'));
}

TEST(DirectoryBase, base_addresses_are_trimmed_of_blanks_and_trailing_slashes) {
    EXPECT_EQ(Directory::NormalizeBaseUrl(" \thttps://a.test/// \r\n"), "https://a.test");
    EXPECT_EQ(Directory::NormalizeBaseUrl(" \t\r\n"), "");
    EXPECT_EQ(Directory::NormalizeBaseUrl("https://a.test/v1/"), "https://a.test/v1");
}

TEST_F(DirectoryTest, readers_beside_a_writer_see_a_whole_value_or_the_next) {
    auto store = Directory::EntryStore(Directory::kRefreshTokenEntry);
    std::string error;
    ASSERT_TRUE(store.write("kvrt_" + std::string(200, '0'), error));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        std::string e;
        // Each value is the prefix plus 200 copies of one digit, so a mix of two neighbouring
        // values shows up as differing digits.
        for (int i = 1; i < 60; ++i) store.write("kvrt_" + std::string(200, static_cast<char>('0' + i % 10)), e);
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            Directory::SecretValue v = store.read();
            // The size check must precede the index: only then is position 5, the first digit,
            // known to exist. A missing entry counts as bad too, because the first write was made
            // before the threads started.
            bool whole = v.has_value() && v.value.size() == 205 &&
                         v.value.find_first_not_of(v.value[5], 5) == std::string::npos;
            if (!whole) ++bad;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}
