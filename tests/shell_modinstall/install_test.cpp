// The installer in this process, where the file system can be made to fail: a rename refused
// because the game holds the archive open, and two installs asked for at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "directory/settings_testing.h"
#include "directory/testing.h"
#include "lib/headless_app.h"
#include "lib/testing.h"
#include "mod_fixture.h"
#include "modinstall/ensure.h"
#include "platform/file.h"
#include "update/testing.h"

namespace korvat_test {
namespace {

// Calls modinstall::ensure directly in the test process, so that platform::SetFaultHook can make
// single file operations fail, while the directory double of ModTest still serves the releases.
// Trust in the test CA, the local data folder, the directory address and the signing keys are
// process-wide settings here: SetUp points them at the fixture's temporary files and TearDown puts
// them back, or they would leak into later tests. Progress reaches the tests through the callback
// given to app, which collects the payloads in events.
class ModInstall : public ModTest {
protected:
    // The base SetUp has to run first: it creates the data folder, the CA file, the directory
    // double and the key list that the following lines hand over.
    void SetUp() override {
        ModTest::SetUp();
        lib::testing::set_ca_file(ca_file);
        lib::testing::set_local_app_data(data);
        lib::testing::reset_shared_http_client();
        Directory::Settings settings = Directory::ProductionSettings();
        settings.base_url = directory->BaseUrl();
        Directory::Testing::ReplaceSettings(settings);
        directory::testing::reset_base_url();
        update::testing::set_trusted_key_list(ReadBytes(keys_file));
    }
    void TearDown() override {
        ModTest::TearDown();
        // A test may end with its hook still installed, even when an ASSERT leaves it early, so
        // the hook is removed here.
        platform::SetFaultHook({});
        update::testing::set_trusted_key_list(std::nullopt);
        Directory::Testing::RestoreProductionSettings();
        directory::testing::reset_base_url();
        lib::testing::set_local_app_data({});
        lib::testing::set_ca_file({});
        lib::testing::reset_shared_http_client();
    }

    // Two installs may report from different threads at once, hence the lock around the vector.
    // Events with other names are dropped.
    lib::HeadlessApp app{data, [this](const std::string& event, const nlohmann::ordered_json& payload) {
                             std::lock_guard<std::mutex> lock(events_mutex);
                             if (event == "mod-progress") events.push_back(payload);
                         }};
    std::mutex events_mutex;
    std::vector<nlohmann::json> events;
};

TEST_F(ModInstall, a_rename_the_game_refuses_keeps_the_old_archive_and_removes_the_partial_file) {
    directory->PublishMod("release", Release("1.0.0"));
    ASSERT_TRUE(modinstall::ensure(app, std::nullopt, std::nullopt).ok());
    const std::string installed = ReadBytes(Archive());
    directory->PublishMod("release", Release("1.1.0"));
    const fs::path archive = Archive();
    // Returning 0 lets an operation go on, and any other value is the error it fails with. Only
    // the rename that reports the archive's own path is refused, so the download and the writing
    // of the partial file still work.
    platform::SetFaultHook([archive](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::Rename && path == archive ? EBUSY : 0;
    });
    auto result = modinstall::ensure(app, std::nullopt, std::string("release"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "could not replace " + Archive().string() + " (is BeamNG.drive running?): " +
                                  platform::SystemErrorText(EBUSY));
    // Archive and version file have to stay a matching pair: the old bytes together with 1.0.0,
    // although 1.1.0 had already been fetched.
    EXPECT_EQ(ReadBytes(Archive()), installed);
    EXPECT_EQ(ReadBytes(VersionFile()), "1.0.0\n");
    EXPECT_FALSE(fs::exists(PartFile()));
    EXPECT_EQ(events.back()["phase"], "error");
}

TEST_F(ModInstall, a_second_install_waits_for_the_first_and_then_finds_the_mod_current) {
    directory->PublishMod("release", Release("1.0.0"));
    directory->Delay(testkit::kModReleasePath, 200);  // both calls are in flight together
    // Both start as failures, so a call that never stored its result could not pass for a success.
    // Each thread writes only its own variable, and both are read after the joins.
    lib::Result<modinstall::ModResult> first = lib::fail(std::string("not run"));
    lib::Result<modinstall::ModResult> second = lib::fail(std::string("not run"));
    std::thread a([&] { first = modinstall::ensure(app, std::nullopt, std::nullopt); });
    std::thread b([&] { second = modinstall::ensure(app, std::nullopt, std::nullopt); });
    a.join();
    b.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // Either thread may get there first, so the states are compared without order: one call
    // downloads and answers "updated", the other answers "installed".
    std::multiset<std::string> states{first->state, second->state};
    EXPECT_EQ(states, (std::multiset<std::string>{"installed", "updated"}));
    EXPECT_EQ(directory->Count("/files/mod/release/Korvat.zip"), 1u);
}

TEST_F(ModInstall, a_failed_version_file_write_is_no_failure_and_the_next_call_writes_it) {
    directory->PublishMod("release", Release("1.0.0"));
    const fs::path version_file = VersionFile();
    platform::SetFaultHook([version_file](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::Open && path == version_file ? EACCES : 0;
    });
    auto result = modinstall::ensure(app, std::nullopt, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->state, "updated");
    EXPECT_FALSE(fs::exists(VersionFile()));
    const std::string log = ReadBytes(data / "Korvat" / "helper" / "logs" / "interface.log");
    EXPECT_NE(log.find("[modinstall] could not write " + VersionFile().string() + ": "), std::string::npos) << log;

    // With the hook gone the version file can be opened again. The second call answers
    // "installed", not "updated", and still fills in the missing file.
    platform::SetFaultHook({});
    auto again = modinstall::ensure(app, std::nullopt, std::nullopt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->state, "installed");
    EXPECT_EQ(ReadBytes(VersionFile()), "1.0.0\n");
}

}  // namespace
}  // namespace korvat_test
