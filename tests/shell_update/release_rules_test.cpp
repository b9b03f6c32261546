// The release lookup's rules on their own: channels, the lookup address, the published record,
// the download address, and a save that fails after the installer is in place.
#include <gtest/gtest.h>

#include "directory/settings_testing.h"
#include "directory/testing.h"
#include "lib/headless_app.h"
#include "lib/testing.h"
#include "platform/file.h"
#include "support/release_signing.h"
#include "support/test_ca_trust.h"
#include "update/download.h"
#include "update/release.h"
#include "update/testing.h"
#include "update_rig.h"

namespace {

// Surrounding spaces and tabs are dropped and an empty value falls back to Release, but letter
// case counts, so Beta is an error. The vector comparison also fixes the order of the branches: a
// beta user is offered beta first, then release.
TEST(ReleaseRules, channels_are_read_exactly) {
    EXPECT_EQ(update::parse_channel(" beta\t").value(), update::Channel::Beta);
    EXPECT_EQ(update::parse_channel("").value(), update::Channel::Release);
    EXPECT_EQ(update::parse_channel("release").value(), update::Channel::Release);
    EXPECT_EQ(update::parse_channel("Beta").error(), "unknown update channel Beta");
    EXPECT_EQ(update::channel_branches(update::Channel::Beta), (std::vector<std::string>{"beta", "release"}));
}

// The values are encoded before they are joined into the query. A bare + can be read back as a
// space, and a bare & or = would split one value into extra parameters, so a&b=c has to travel as
// a%26b%3Dc.
TEST(ReleaseRules, lookup_query_values_are_percent_encoded) {
    EXPECT_EQ(update::release_lookup_url("https://d.example", "beta", "1.4.2+build.5"),
              "https://d.example/v1/releases/launcher?platform=win&branch=beta&current=1.4.2%2Bbuild.5");
    EXPECT_EQ(update::release_lookup_url("https://d.example", "a&b=c", "1 2"),
              "https://d.example/v1/releases/launcher?platform=win&branch=a%26b%3Dc&current=1%202");
}

TEST(ReleaseRules, the_published_record_is_read_strictly_and_checked) {
    // Sixty-four hex digits in upper case, the length of a SHA-256 digest. The check below accepts
    // it, so published checksums need not be lower case.
    const std::string sha(64, 'A');
    auto ok = update::read_release(R"({"version": "1.5.0", "sha256": ")" + sha + R"(", "url": "https://x/y", "size": 5})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(update::check_release(ok.value()).ok());
    // The same record as an array is read by position: version, checksum, a string left empty
    // here, address, size.
    EXPECT_TRUE(update::read_release(R"(["1.5.0", ")" + sha + R"(", "", "https://x/y", 5])").ok());
    EXPECT_FALSE(update::read_release(R"({"version": "1.5.0", "sha256": ")" + sha + R"(", "url": "u", "notes_url": null})").ok());
    // A negative size is already refused while reading, before check_release gets to apply its
    // upper limit.
    EXPECT_FALSE(update::read_release(R"({"version": "1.5.0", "sha256": ")" + sha + R"(", "url": "u", "size": -1})").ok());

    // An empty text means the row must be accepted. The size limit is inclusive: 268435456 bytes
    // (256 * 1048576) pass and one more is refused. Swapping a digit for g keeps the length at 64,
    // so that row fails on the character alone. The last row shows version and checksum being
    // trimmed.
    struct Case {
        std::string version, sha256, artifact;
        std::uint64_t size;
        std::string text;
    } cases[] = {
        {"v1.5.0", sha, "", 5, "the directory published version v1.5.0, which is not a version"},
        {"1.5.0", sha.substr(1) + "g", "", 5, "the directory published a release without a usable checksum"},
        {"1.5.0", sha, "", 268435457, "the directory published a release of 268435457 bytes, which cannot be right"},
        {"1.5.0", sha, "msi", 5,
         "the published release is a msi package, which this launcher cannot install; use the download page"},
        {" 1.5.0 ", " " + sha + " ", "nsis", 268435456, ""},
    };
    for (const auto& c : cases) {
        // The address stays at its default, and the accepted row still passes, so check_release
        // does not judge it; check_download_url does that separately.
        update::LauncherRelease r;
        r.version = c.version;
        r.sha256 = c.sha256;
        r.artifact = c.artifact;
        r.size = c.size;
        auto checked = update::check_release(r);
        if (c.text.empty()) EXPECT_TRUE(checked.ok()) << checked.error();
        else EXPECT_EQ(checked.ok() ? "" : checked.error(), c.text);
    }
}

TEST(ReleaseRules, download_addresses_must_be_https_on_a_korvat_host) {
    const update::DownloadUrlPolicy policy{std::string("dir.example"), false};
    // Hosts are compared whole, without letter case or a trailing dot, so korvat.app.evil.example
    // gains nothing from its beginning. On GitHub the path decides too, after dot segments are
    // resolved: four steps up from /korvat-launcher/korvat/releases/download leave /else/a.exe,
    // outside the project's releases.
    struct Case {
        std::string url;
        std::string text;  // empty: accepted
    } cases[] = {
        {"https://korvat.app/Korvat-Setup-1.5.0.exe", ""},
        {"https://korvat.app:443/a", ""},
        {"https://korvat.app:8443/a", "the directory published a download from korvat.app, which is not a Korvat host"},
        {"https://CDN.Korvat.App./a", ""},
        {"https://dir.example:9999/files/a", ""},
        {"https://github.com/korvat-launcher/korvat/releases/download/v1.5.0/a.exe", ""},
        {"https://github.com/someone/else/releases/download/a.exe",
         "the directory published a download from github.com, which is not a Korvat host"},
        {"https://github.com/korvat-launcher/korvat/releases/download/../../../../else/a.exe",
         "the directory published a download from github.com, which is not a Korvat host"},
        {"https://korvat.app/a%2Fb", "the directory published a download URL with encoded separators"},
        {"http://korvat.app/a", "the directory published a download URL that is not https"},
        {"http://127.0.0.1/a", "the directory published a download URL that is not https"},
        {"ftp://korvat.app/a", "the directory published a download URL that is not https"},
        {"https://user:pw@korvat.app/a", "the directory published a download URL with credentials in it"},
        {"not a url", "the directory published an unusable download URL"},
        {"https://evil.example/a", "the directory published a download from evil.example, which is not a Korvat host"},
        {"https://korvat.app.evil.example/a",
         "the directory published a download from korvat.app.evil.example, which is not a Korvat host"},
    };
    for (const auto& c : cases) {
        auto checked = update::check_download_url(c.url, policy);
        if (c.text.empty()) EXPECT_TRUE(checked.ok()) << c.url << ": " << checked.error();
        else EXPECT_EQ(checked.ok() ? "accepted" : checked.error(), c.text) << c.url;
    }
    // With the flag on and no directory host given, plain http to the loopback address is
    // accepted, port included.
    EXPECT_TRUE(update::check_download_url("http://127.0.0.1:8080/a", {std::nullopt, true}).ok());
    // A count of 4 still passes and 5 is refused, while a hop to plain http is refused even at a
    // count of 1.
    EXPECT_TRUE(update::download_redirect_policy("https://korvat.app/a", 4));
    EXPECT_FALSE(update::download_redirect_policy("https://korvat.app/a", 5));
    EXPECT_FALSE(update::download_redirect_policy("http://korvat.app/a", 1));
}

// In this process: the directory double, the test CA, the test keys, and the state file's side
// file made unwritable once the installer has been moved into place.
TEST(ReleaseRules, a_failed_save_after_ready_is_reported_as_an_error_event_too) {
    // The rig comes first because its server supplies the base address and its root the CA file
    // and data folder used below.
    korvat_test::UpdateRig rig;
    auto settings = Directory::ProductionSettings();
    settings.base_url = rig.server().BaseUrl();
    Directory::Testing::ReplaceSettings(settings);
    directory::testing::reset_base_url();
    lib::testing::set_ca_file(rig.root() / "ca.pem");
    lib::testing::set_local_app_data(rig.root() / "data");
    update::testing::set_trusted_key_list(korvat_test::ReleaseSigner::KeyList({rig.release_key()}));
    rig.Publish({"1.5.0", "installer bytes"});

    // Declared before the app, whose callback holds a reference to it, so that it is destroyed
    // after the app.
    std::vector<nlohmann::json> events;
    lib::HeadlessApp app(rig.root() / "data", [&](const std::string& name, const nlohmann::ordered_json& payload) {
        if (name == "update-progress") events.push_back(payload);
    });
    // A non-zero return makes the operation fail with that system error number, and 0 lets it go
    // ahead. Matching both the operation and the file name leaves the opening of the installer
    // itself undisturbed.
    platform::SetFaultHook([](platform::FileOp op, const std::filesystem::path& path) {
        return op == platform::FileOp::Open && path.filename() == "update.json.tmp" ? 28 : 0;
    });
    auto answer = update::download_update(app, "release", {});
    // The overrides are process-wide, so they are undone before the first assertion: a failing
    // ASSERT returns from the test at once and would leave them in force for later tests.
    platform::SetFaultHook({});
    update::testing::set_trusted_key_list(std::nullopt);
    lib::testing::set_ca_file({});
    lib::testing::set_local_app_data({});
    Directory::Testing::RestoreProductionSettings();
    directory::testing::reset_base_url();

    ASSERT_FALSE(answer.ok());
    const std::string text = "could not write " + (rig.updates_dir() / "update.json.tmp").string() +
                             ": " + platform::SystemErrorText(28);
    EXPECT_EQ(answer.error(), text);
    // Guards the index below, since size() - 2 would wrap around with fewer than two events.
    ASSERT_GE(events.size(), 2u);
    // The ready event has already gone out when the save fails, so the error must follow it as the
    // last event and carry the same text as the returned error.
    EXPECT_EQ(events[events.size() - 2]["phase"], "ready");
    EXPECT_EQ(events.back()["phase"], "error");
    EXPECT_EQ(events.back()["detail"], text);
    // The failed save does not take back the installer that was moved into place.
    EXPECT_TRUE(std::filesystem::exists(rig.updates_dir() / "Korvat-Setup-1.5.0.exe"));
}

}  // namespace
