// The shell's credential entries and install id, on the store the session core uses.
#include <gtest/gtest.h>

#include <fstream>

#include "directory/credential_store.h"
#include "directory/directory_fixture.h"
#include "lib/interface_log.h"
#include "lib/testing.h"
#include "platform/file.h"

namespace {

// Checks directory::SystemCredentials against Directory::EntryStore on one store: what the first
// saves, the second must read back under the entry names of Directory, and the other way round.
// The fixture points the local data folder below root_ after the base set-up and clears that
// before the base tear-down. A SystemCredentials object loads the install id once and keeps that
// outcome, a failure included, so a test that needs a new read makes a new object.
class Store : public dirtest::DirectoryTest {
protected:
    void SetUp() override {
        dirtest::DirectoryTest::SetUp();
        lib::testing::set_local_app_data(root_ / "local");
    }
    void TearDown() override {
        lib::testing::set_local_app_data({});
        dirtest::DirectoryTest::TearDown();
    }
};

// Gives the text alone; a test that must know whether the entry exists asks has_value() on the
// read itself.
std::string Stored(const char* entry) { return Directory::EntryStore(entry).read().value; }
// ASSERT returns only from the function it stands in, so a failed write is recorded but the
// calling test goes on.
void Put(const char* entry, const std::string& value) {
    std::string error;
    ASSERT_TRUE(Directory::EntryStore(entry).write(value, error)) << error;
}

bool IsLowerHex32(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct InstallIdCase {
    const char* stored;  // nullptr: nothing stored
    bool kept;           // the stored id is used unchanged
};

// Hyphens are not counted and both letter cases are accepted: 0123-4567-89AB-cdef has 16 digits,
// and the third row has 64 between its hyphens. An id with 15 digits, with 65, with a letter past
// f or with hyphens alone is replaced.
const InstallIdCase kInstallIds[] = {
    {"0123-4567-89AB-cdef", true},
    {"0123456789abcdef", true},
    {"-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef-", true},
    {"0123456789abcde", false},
    {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", false},
    {"----------------", false},
    {"0123456789abcdeg", false},
    {"", false},
    {nullptr, false},
};

TEST_F(Store, a_valid_stored_install_id_is_sent_unchanged_and_any_other_is_replaced_once) {
    for (const auto& row : kInstallIds) {
        SCOPED_TRACE(row.stored ? row.stored : "(none)");
        // Removes what the row before left behind, so that the nullptr row finds no entry.
        Directory::EntryStore(Directory::kInstallIdEntry).erase();
        if (row.stored) Put(Directory::kInstallIdEntry, row.stored);
        // A new object for each row, since the last one still holds the id it loaded.
        directory::SystemCredentials credentials;
        auto id = credentials.install_id();
        ASSERT_TRUE(id.has_value());
        if (row.kept) {
            EXPECT_EQ(*id, row.stored);
        } else {
            EXPECT_TRUE(IsLowerHex32(*id)) << *id;
        }
        // Holds for kept and replaced ids alike: a new id must be in the store by the time it is
        // handed out.
        EXPECT_EQ(Stored(Directory::kInstallIdEntry), *id);
        // Loaded once: a change in the store is not seen by the same process.
        Put(Directory::kInstallIdEntry, "ffffffffffffffffffff");
        EXPECT_EQ(credentials.install_id(), id);
    }
}

TEST_F(Store, an_install_id_that_cannot_be_read_is_never_overwritten) {
    Put(Directory::kInstallIdEntry, "0123456789abcdef0123");
    // Only opening a .cred file directly in the credential folder fails; other operations get 0
    // and go ahead.
    platform::SetFaultHook([folder = platform::CredentialFolder()](platform::FileOp op, const std::filesystem::path& p) {
        return op == platform::FileOp::Open && p.parent_path() == folder && p.extension() == ".cred" ? EIO : 0;
    });
    directory::SystemCredentials credentials;
    // The answer is no id rather than a new one, because storing a new one would destroy the id
    // that is there.
    EXPECT_FALSE(credentials.install_id().has_value());
    platform::SetFaultHook({});
    // Still none for this process, and the real id is where it was.
    EXPECT_FALSE(credentials.install_id().has_value());
    EXPECT_EQ(Stored(Directory::kInstallIdEntry), "0123456789abcdef0123");
    std::ifstream log(*lib::interface_log_path());
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, "[directory] the install id could not be read; requests go without it");
}

TEST_F(Store, the_sign_in_entries_are_written_read_and_cleared_as_the_core_keeps_them) {
    directory::SystemCredentials credentials;
    EXPECT_FALSE(credentials.read_refresh_token().has_value());
    credentials.clear_sign_in();  // nothing there: no failure
    ASSERT_TRUE(credentials.save_refresh_token("kvrt_abc").ok());
    EXPECT_EQ(credentials.read_refresh_token(), "kvrt_abc");
    // Ids are stored as signed decimal text, up to the 19 digits of INT64_MAX, and each save
    // replaces the one before.
    for (auto [id, text] : {std::pair<std::int64_t, const char*>{42, "42"}, {-7, "-7"},
                            {INT64_MAX, "9223372036854775807"}}) {
        ASSERT_TRUE(credentials.save_account_id(id).ok());
        EXPECT_EQ(Stored(Directory::kAccountIdEntry), text);
    }
    // Nothing is stored yet, so this call makes the id that clear_sign_in must then leave in
    // place.
    auto install = credentials.install_id();
    credentials.clear_sign_in();
    EXPECT_FALSE(credentials.read_refresh_token().has_value());
    EXPECT_FALSE(Directory::EntryStore(Directory::kAccountIdEntry).read().has_value());
    EXPECT_EQ(Stored(Directory::kInstallIdEntry), *install);
}

TEST_F(Store, a_failed_save_names_what_could_not_be_saved_and_never_the_value) {
    // A plain file where the store's folder should be makes every write fail.
    const auto blocked = root_ / "blocked";
    // The temporary stream closes at the end of the statement, so the file exists before the store
    // is pointed below it.
    std::ofstream(blocked) << "x";
    platform::SetCredentialFolderForTests(blocked / "credentials");
    directory::SystemCredentials credentials;
    auto saved = credentials.save_refresh_token("kvrt_secret");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind("could not save the sign-in: ", 0), 0u) << saved.error();
    EXPECT_EQ(saved.error().find("kvrt_secret"), std::string::npos);
    auto account = credentials.save_account_id(5);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().rfind("could not save the account identity: ", 0), 0u) << account.error();
}

}  // namespace
