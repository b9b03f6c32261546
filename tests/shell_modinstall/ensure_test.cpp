// mod_ensure through korvat-testkit-shell against the directory double: real archives made by
// zip, signed by minisign with a key made for the test, checked against sha256sum.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>

#include "mod_fixture.h"
#include "support/release_signing.h"

namespace korvat_test {
namespace {

using testkit::ModReleaseFile;

// Adds a starting state to the shared fixture: a release installed by the command itself, so that
// the archive and version file are the ones it really writes.
class ModEnsure : public ModTest {
protected:
    // Installs `release` as the starting point of a test; answers the archive's bytes.
    std::string InstallFirst(const ModReleaseFile& release) {
        // The release stays published after the install. A test that needs another one publishes
        // it over this one on the same channel.
        directory->PublishMod("release", release);
        auto run = Command("mod_ensure", nlohmann::json::object());
        EXPECT_EQ(run.answer["ok"], true) << run.out;
        return release.content;
    }
};

// Both commands go to one shell process, so its events and the directory's request list cover the
// two runs together.
TEST_F(ModEnsure, installs_the_release_then_finds_it_current_asking_only_the_lookup) {
    ModReleaseFile release = Release("1.2.0");
    directory->PublishMod("release", release);

    ShellRunner shell(ShellArguments());
    ASSERT_TRUE(shell.started());
    // A null folder and a blank channel must count as not given rather than as errors.
    shell.Send(1, "mod_ensure", {{"gameDir", nullptr}, {"channel", " "}});
    auto first = shell.Answer(1);
    ASSERT_EQ(first["ok"], true) << shell.Stdout() << shell.Stderr();
    const nlohmann::json& r = first["result"];
    EXPECT_EQ(r["state"], "updated");
    EXPECT_EQ(r["version"], "1.2.0");
    EXPECT_EQ(r["detail"], "Installed v1.2.0");
    EXPECT_EQ(r["path"], Archive().string());
    EXPECT_EQ(ReadBytes(Archive()), release.content);
    // The digest comes from the sha256sum tool, which checks the launcher's own hashing against an
    // independent one.
    EXPECT_EQ(r["sha256"], Sha256Sum(Archive()));
    EXPECT_EQ(ReadBytes(VersionFile()), "1.2.0\n");
    EXPECT_FALSE(fs::exists(PartFile()));
    // unzip -Z1 lists the entry names, which shows that the installed file is a readable archive
    // and not merely the right bytes.
    EXPECT_NE(CommandOutput("unzip -Z1 " + ShellQuote(Archive().string())).find("scripts/korvat/modScript.lua"), std::string::npos);

    shell.Send(2, "mod_ensure", {{"channel", "release"}});
    auto second = shell.Answer(2);
    ASSERT_EQ(second["ok"], true) << shell.Stdout();
    EXPECT_EQ(second["result"]["state"], "installed");
    EXPECT_EQ(second["result"]["detail"], "Up to date · v1.2.0");
    // Nothing was downloaded this time, yet the answer still carries the digest of the archive on
    // disk.
    EXPECT_EQ(second["result"]["sha256"], Sha256Sum(Archive()));
    ASSERT_EQ(shell.Finish(), 0);

    // Two look-ups (the blank channel asked for "release"), one download.
    auto lookups = directory->Requests(testkit::kModReleasePath);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].target, "/v1/releases/mod?branch=release");
    // Counts requests to every path: 2 look-ups and 1 archive. A separate fetch for the signature,
    // say, would make it 4.
    EXPECT_EQ(directory->Requests().size(), 3u);

    std::vector<std::string> phases;
    for (const auto& e : shell.Events()) phases.push_back(e["payload"]["phase"].get<std::string>());
    // The first run gives five phases: a check, a download event at 0 bytes and one at the full
    // size, the verification and the end. The second goes from the check straight to the end.
    const std::vector<std::string> expected = {"checking", "downloading", "downloading", "verifying", "done",
                                               "checking", "done"};
    EXPECT_EQ(phases, expected) << shell.Stdout();
    const auto events = shell.Events();
    // The first download event comes before any byte has arrived, and already knows the total from
    // the size in the release.
    EXPECT_EQ(events[1]["payload"], (nlohmann::json{{"phase", "downloading"}, {"received", 0},
                                                    {"total", release.content.size()},
                                                    {"detail", "Downloading client mod v1.2.0"}}));
    EXPECT_EQ(events[2]["payload"]["received"], release.content.size());
}

// The state is "updated" for a first install and for a replacement alike; the detail tells them
// apart, "Installed v1.2.0" against "Updated to v1.1.0".
TEST_F(ModEnsure, a_newer_release_replaces_the_archive_and_an_update_says_so) {
    InstallFirst(Release("1.0.0"));
    ModReleaseFile next = Release("1.1.0");
    directory->PublishMod("release", next);
    // No channel is passed at all, and the release published under "release" is found, so that is
    // the default.
    auto run = Command("mod_ensure");
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(run.answer["result"]["state"], "updated");
    EXPECT_EQ(run.answer["result"]["detail"], "Updated to v1.1.0");
    EXPECT_EQ(ReadBytes(Archive()), next.content);
    EXPECT_EQ(ReadBytes(VersionFile()), "1.1.0\n");
}

// The same failure has two outcomes, and the installed archive decides which: with it the command
// succeeds as "offline", without it the command fails.
TEST_F(ModEnsure, the_directory_out_of_reach_keeps_the_installed_archive_or_fails_without_one) {
    const std::string installed = InstallFirst(Release("1.0.0"));
    MakeDirectoryUnreachable();

    auto run = Command("mod_ensure");
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    const auto& r = run.answer["result"];
    EXPECT_EQ(r["state"], "offline");
    EXPECT_EQ(r["version"], "1.0.0");
    EXPECT_EQ(r["sha256"], Sha256Sum(Archive()));
    const std::string detail = r["detail"];
    // Only the start is compared, because the reason in the brackets comes from the failed
    // connection and can vary.
    EXPECT_EQ(detail.rfind("Could not check for updates; using the installed mod (could not reach the directory: ", 0), 0u)
        << detail;
    // Being offline is no error to the interface: the events end in "done".
    EXPECT_EQ(Phases(run), (std::vector<std::string>{"checking", "done"}));
    EXPECT_EQ(ReadBytes(Archive()), installed);

    // Removes the archive but not the version file, so a recorded version without its archive must
    // not pass for an installed mod.
    fs::remove(Archive());
    auto bare = Command("mod_ensure");
    EXPECT_EQ(bare.answer["ok"], false);
    EXPECT_EQ(bare.answer["error"], "client mod is not installed and the directory is unreachable");
    ASSERT_FALSE(bare.events.empty());
    EXPECT_EQ(bare.events.back()["phase"], "error");
    // The interface can show the event or the answer; both have to carry the same text.
    EXPECT_EQ(bare.events.back()["detail"], bare.answer["error"]);
    // Read after both runs. The log keeps the reason for the failed look-up, which the second
    // answer leaves out.
    const std::string log = ReadBytes(data / "Korvat" / "helper" / "logs" / "interface.log");
    EXPECT_NE(log.find("[modinstall] release lookup failed: could not reach the directory: "), std::string::npos) << log;
}

TEST_F(ModEnsure, no_release_published_keeps_the_installed_archive_or_fails_without_one) {
    InstallFirst(Release("1.0.0"));
    // Clears what the install may have logged, so that a log found later would come from the next
    // run. fs::remove does not mind a file that is not there.
    fs::remove(fs::path(data / "Korvat" / "helper" / "logs" / "interface.log"));
    // The directory still answers, but has no release to offer. That is a normal state, so unlike
    // an unreachable directory it must leave no log behind.
    directory->UnpublishMods();
    auto run = Command("mod_ensure");
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(run.answer["result"]["state"], "offline");
    EXPECT_EQ(run.answer["result"]["detail"], "No mod release published yet; using the installed mod");
    EXPECT_EQ(run.answer["result"]["version"], "1.0.0");
    EXPECT_FALSE(fs::exists(data / "Korvat" / "helper" / "logs" / "interface.log"));

    // Without an archive the error has its own wording, so a user can tell an unpublished release
    // from a directory out of reach.
    fs::remove(Archive());
    auto bare = Command("mod_ensure");
    EXPECT_EQ(bare.answer["error"], "client mod is not installed and no release has been published yet");
}

TEST_F(ModEnsure, a_developer_copy_answers_dev_and_contacts_nobody) {
    // An empty folder is enough: its presence decides, not what it holds.
    fs::create_directories(DevCopy());
    // A release is on offer, so the zero requests below show that the directory was not asked, not
    // that it had nothing to give.
    directory->PublishMod("release", Release("1.0.0"));
    auto run = Command("mod_ensure");
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    // The path still names where the archive would be, although no archive exists there; version
    // and sha256 are null because nothing was installed or hashed.
    EXPECT_EQ(run.answer["result"], (nlohmann::json{{"state", "dev"},
                                                    {"version", nullptr},
                                                    {"sha256", nullptr},
                                                    {"path", Archive().string()},
                                                    {"detail", "Unpacked developer copy at mods/unpacked/korvat is in use"}}));
    // One single event: without a look-up there is no "checking" phase either.
    EXPECT_EQ(run.events, (std::vector<nlohmann::json>{
                              {{"phase", "done"}, {"received", 0}, {"total", 0}, {"detail", "Developer copy in use"}}}));
    EXPECT_EQ(directory->Requests().size(), 0u);
    EXPECT_FALSE(fs::exists(Archive()));
}

// Faults of the file as served. Each leaves the archive installed before as it was, no partial
// file, and an "error" event with the answer's text.
TEST_F(ModEnsure, a_download_that_goes_wrong_leaves_the_installed_archive_whole) {
    const std::string installed = InstallFirst(Release("1.0.0"));
    ModReleaseFile next = Release("2.0.0");
    const std::string size = std::to_string(next.content.size());
    using Kind = testkit::InstallerFault::Kind;
    // A plain-http server that would hand over the right bytes: only the client's refusal of a
    // redirect off https keeps the download from it.
    testkit::WebServer plain([&next](const testkit::WebRequest&) { return testkit::WebAnswer::Status(200, next.content); });
    struct Case {
        const char* name;
        // Changes how the file is served, not what the release announces. The number depends on
        // the kind: how many bytes to add, where to end or cut, or which byte to flip.
        std::optional<testkit::InstallerFault> fault;
        // Replaces the published checksum. Sixty-four times "a" is well formed, so the look-up
        // accepts it and the mismatch shows after the download.
        std::optional<std::string> sha256;
        std::string error;  // the whole text, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {"one byte over the size", testkit::InstallerFault{Kind::ExtraBytes, 1, ""}, std::nullopt,
         "the download is larger than the release says", false},
        {"one byte short", testkit::InstallerFault{Kind::EndAt, next.content.size() - 1, ""}, std::nullopt,
         "the download was " + std::to_string(next.content.size() - 1) + " bytes, the release says " + size, false},
        {"cut off", testkit::InstallerFault{Kind::CutAt, 100, ""}, std::nullopt, "the download stopped: ", true},
        {"redirect to plain http", testkit::InstallerFault{Kind::RedirectTo, 0, plain.Url("/Korvat.zip")}, std::nullopt,
         "could not start the download: ", true},
        {"a byte changed", testkit::InstallerFault{Kind::FlipByte, 10, ""}, std::nullopt,
         "the downloaded client mod does not match the published checksum", false},
        {"another checksum published", std::nullopt, std::string(64, 'a'),
         "the downloaded client mod does not match the published checksum", false},
    };
    // Each fault is caught by a different check. Extra or absent bytes fail on the size, but a
    // flipped byte keeps the length, so the checksum is what finds it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModReleaseFile r = next;
        r.fault = c.fault;
        r.sha256 = c.sha256;
        directory->PublishMod("release", r);
        auto run = Command("mod_ensure");
        ASSERT_EQ(run.answer["ok"], false) << run.out;
        const std::string error = run.answer["error"];
        if (c.prefix) EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        else EXPECT_EQ(error, c.error);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back()["phase"], "error");
        EXPECT_EQ(run.events.back()["detail"], error);
        // Checked after every case, which also guarantees that the next one starts from the same
        // installed 1.0.0.
        EXPECT_EQ(ReadBytes(Archive()), installed);
        EXPECT_EQ(ReadBytes(VersionFile()), "1.0.0\n");
        EXPECT_FALSE(fs::exists(PartFile()));
    }
    // The redirect must be refused before the other server is contacted; a client that fetched the
    // file and then complained would be counted here.
    EXPECT_EQ(plain.RequestCount(), 0u);
    // A redirect that stays on https is followed.
    ModReleaseFile r = next;
    r.fault = testkit::InstallerFault{Kind::RedirectTo, 0, directory->ModFileUrl("release", "Korvat.zip")};
    directory->PublishMod("release", r);
    // The same release installs once the fault is gone, so the failed attempts before it left
    // nothing that blocks a later one.
    auto run = Command("mod_ensure");
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(ReadBytes(Archive()), next.content);
}

// With nothing installed there is no earlier state to keep: after the refusal neither a partial
// file, nor an archive, nor a version file may exist.
TEST_F(ModEnsure, a_body_one_byte_over_the_size_never_leaves_a_partial_file_on_a_fresh_install) {
    ModReleaseFile r = Release("1.0.0");
    // The server sends the full archive and one byte more, so the excess shows up at the very end,
    // when almost everything has already been received.
    r.fault = testkit::InstallerFault{testkit::InstallerFault::Kind::ExtraBytes, 1, ""};
    directory->PublishMod("release", r);
    auto run = Command("mod_ensure");
    EXPECT_EQ(run.answer["error"], "the download is larger than the release says") << run.out;
    EXPECT_FALSE(fs::exists(PartFile()));
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_FALSE(fs::exists(VersionFile()));
}

// A signature that does not cover the release as announced: refused after the download (or
// before it), and the installed archive stays as it was.
TEST_F(ModEnsure, a_signature_that_does_not_fit_the_release_leaves_the_installed_archive_as_it_was) {
    const std::string installed = InstallFirst(Release("1.0.0"));
    ModReleaseFile next = Release("2.0.0");
    // The first row has the right comment over the wrong bytes. The next three are valid
    // signatures over the right bytes, whose trusted comment names another file, version or
    // channel, so verifying the bytes alone would let them through.
    struct Case {
        const char* name;
        std::string signature;
        std::string error;
    } cases[] = {
        {"over other bytes", Sign(installed, Comment("2.0.0")),
         "the client mod's signature does not verify: it was not signed by Korvat"},
        {"for another file", Sign(next.content, Comment("2.0.0", "release", "Other.zip")),
         "the client mod is signed as Other.zip, but the directory announced Korvat.zip"},
        {"for another version", Sign(next.content, Comment("1.9.0")),
         "the client mod is signed as version 1.9.0, but the directory announced 2.0.0; refusing it"},
        {"for another channel", Sign(next.content, Comment("2.0.0", "beta")),
         "the client mod is signed for another channel than release"},
        {"unsigned", "", "the release is not signed, so it cannot be installed"},
        // An older signed build relabelled: only the global signature over the comment tells.
        {"with its trusted comment edited", ReleaseSigner::EditTrustedComment(Sign(next.content, Comment("1.9.0")),
                                                                              "version:1.9.0", "version:2.0.0"),
         "the client mod's signature does not verify: it was not signed by Korvat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModReleaseFile r = next;
        // The signature is all that changes. Content and checksum still agree, so no other check
        // can be the one that refuses the release.
        r.signature = c.signature;
        directory->PublishMod("release", r);
        auto run = Command("mod_ensure");
        ASSERT_EQ(run.answer["ok"], false) << run.out;
        EXPECT_EQ(run.answer["error"], c.error);
        // Also true of the unsigned release, which is refused for what the look-up says about it.
        EXPECT_EQ(run.events.back()["phase"], "error");
        // A refusal after the download must come before the new file takes the installed one's
        // place.
        EXPECT_EQ(ReadBytes(Archive()), installed);
        EXPECT_EQ(ReadBytes(VersionFile()), "1.0.0\n");
        EXPECT_FALSE(fs::exists(PartFile()));
    }
}

TEST_F(ModEnsure, a_key_the_channel_does_not_trust_is_refused_before_the_download) {
    ModReleaseFile r = Release("1.0.0");
    // The signature itself is sound and its comment fits; the key it was made with is the one
    // thing wrong.
    r.signature = Sign(r.content, Comment("1.0.0"), "other");  // listed for beta only
    directory->PublishMod("release", r);
    auto run = Command("mod_ensure", {{"channel", "release"}});
    ASSERT_EQ(run.answer["ok"], false) << run.out;
    const std::string error = run.answer["error"];
    // The key's id stands between the two parts compared here. The keys are made for the test, so
    // the id is not known in advance.
    EXPECT_EQ(error.rfind("the client mod is signed with key ", 0), 0u) << error;
    EXPECT_NE(error.find(", which this launcher does not trust for release"), std::string::npos) << error;
    // A signature names its key, so the refusal needs no download; the count proves that none was
    // made.
    EXPECT_EQ(directory->Count("/files/mod/release/Korvat.zip"), 0u);
    EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(ModEnsure, another_channel_is_asked_for_as_given_and_checked_against_its_signature) {
    // The channel goes into the signed comment as well. A release signed for "release" and
    // published under "beta" would be refused.
    ModReleaseFile r = Release("3.0.0-beta.1", "beta");
    directory->PublishMod("beta", r);
    auto run = Command("mod_ensure", {{"channel", "beta"}});
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(run.answer["result"]["version"], "3.0.0-beta.1");
    // The channel has to reach the directory unchanged, as the branch in the query.
    EXPECT_EQ(directory->Requests(testkit::kModReleasePath).at(0).target, "/v1/releases/mod?branch=beta");
}

// The installed archive is current only when its whole digest is the published one, and a
// download is checked against the whole published digest: a checksum that differs from the
// archive's in its last digit alone is another release, fetched and then refused.
TEST_F(ModEnsure, a_published_checksum_that_differs_in_its_last_digit_alone_matches_nothing) {
    const std::string installed = InstallFirst(Release("1.0.0"));
    const std::string digest = Sha256Sum(Archive());
    // The version is the one already installed, so the version cannot be what makes the launcher
    // download again; the checksum has to be.
    ModReleaseFile r = Release("1.0.0");
    // Keeps 63 of the 64 digits and replaces the last: a 0 becomes 1, anything else becomes 0, so
    // the result always differs. A comparison that stops short of the end would call the archive
    // current.
    r.sha256 = digest.substr(0, 63) + (digest.back() == '0' ? '1' : '0');
    directory->PublishMod("release", r);
    // The install has already fetched this file, so the count is taken here and must grow by
    // exactly one.
    const std::size_t downloads = directory->Count("/files/mod/release/Korvat.zip");
    auto run = Command("mod_ensure");
    EXPECT_EQ(directory->Count("/files/mod/release/Korvat.zip"), downloads + 1);
    ASSERT_EQ(run.answer["ok"], false) << run.out;
    EXPECT_EQ(run.answer["error"], "the downloaded client mod does not match the published checksum");
    EXPECT_EQ(ReadBytes(Archive()), installed);
}

}  // namespace
}  // namespace korvat_test

namespace korvat_test {
namespace {

// What the look-up answers, with an archive installed: an unusable answer keeps the archive
// ("offline", the reason in the detail); a release whose checksum is the archive's in another
// letter case is current and nothing is downloaded.
TEST_F(ModEnsure, the_lookups_answer_decides_between_offline_current_and_a_download) {
    ModReleaseFile installed = Release("1.0.0");
    InstallFirst(installed);
    const std::string digest = Sha256Sum(Archive());
    // The reason follows the open bracket. Expected details that end in ")" therefore pin the
    // whole reason, while the one ending in ": " leaves the parser's own words open.
    const std::string kOffline = "Could not check for updates; using the installed mod (";
    // A row sets publish, which alters the release, or answer, which replaces the directory's
    // reply. The checksum of 63 digits is one short of a SHA-256 digest, and 536870913 bytes is
    // one more than 512 MiB. The reply {"version": 1} is valid JSON, but its version is a number,
    // so it is no release record.
    struct Case {
        const char* name;
        std::function<void(ModReleaseFile&)> publish;  // changes to the published release
        std::optional<testkit::WebAnswer> answer;      // or this answer in its place
        std::string state;
        std::string detail;  // the whole detail, or its start after kOffline
    } cases[] = {
        {"a checksum of 63 digits", [](ModReleaseFile& r) { r.sha256 = std::string(63, 'a'); }, std::nullopt,
         "offline", "the directory published a release without a usable checksum)"},
        {"a size beyond any client mod", [](ModReleaseFile& r) { r.size = 536870913; }, std::nullopt, "offline",
         "the directory published a release of 536870913 bytes, which cannot be right)"},
        {"a refusal with a problem", nullptr,
         testkit::ProblemAnswer(503, {{"code", "maintenance"}, {"detail", "Back in ten minutes."}}), "offline",
         "Back in ten minutes.)"},
        {"a reply that is no record", nullptr,
         testkit::WebAnswer::Status(200, "{\"version\": 1}", {{"Content-Type", "application/json"}}), "offline",
         "unexpected reply from the directory: "},
        {"the installed checksum in upper case, with blanks", [&](ModReleaseFile& r) {
             std::string upper = digest;
             // std::toupper is undefined for negative values, hence the cast to unsigned char
             // first.
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             r.sha256 = " " + upper + " ";
             // If these bytes were fetched they would fail the checksum, so a needless download
             // could not pass unnoticed.
             r.content = "other bytes that are never fetched";
         },
         std::nullopt, "installed", "Up to date · v1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops an answer queued by an earlier row, so that it cannot be served to this one.
        directory->ClearScripts();
        ModReleaseFile r = installed;
        // An empty std::function throws when called, so the rows that pass nullptr have to be
        // skipped here.
        if (c.publish) c.publish(r);
        directory->PublishMod("release", r);
        if (c.answer) directory->Queue(testkit::kModReleasePath, *c.answer);
        // Written anew for every row, with a Windows line end the launcher does not write itself.
        // If the file were rewritten, the change would show.
        WriteBytes(VersionFile(), "1.0.0\r\n");
        const std::size_t downloads = directory->Count("/files/mod/release/Korvat.zip");

        auto run = Command("mod_ensure");
        ASSERT_EQ(run.answer["ok"], true) << run.out;
        EXPECT_EQ(run.answer["result"]["state"], c.state);
        EXPECT_EQ(run.answer["result"]["version"], "1.0.0");
        // The digest of the archive on disk in lower case, even in the row that publishes it in
        // upper case.
        EXPECT_EQ(run.answer["result"]["sha256"], digest);
        const std::string detail = run.answer["result"]["detail"];
        if (c.state == "offline") EXPECT_EQ(detail.rfind(kOffline + c.detail, 0), 0u) << detail;
        else EXPECT_EQ(detail, c.detail);
        // No row may download: an unusable answer offers nothing to fetch, and a matching checksum
        // leaves nothing to do.
        EXPECT_EQ(directory->Count("/files/mod/release/Korvat.zip"), downloads);
        // A version file that names the release apart from its line end is left alone.
        EXPECT_EQ(ReadBytes(VersionFile()), "1.0.0\r\n");
    }
}

}  // namespace
}  // namespace korvat_test

namespace korvat_test {
namespace {

TEST_F(ModEnsure, a_release_without_a_size_takes_its_total_from_the_reply_and_is_not_held_to_one) {
    ModReleaseFile r = Release("1.0.0");
    // Zero stands for a size that was not given. It must not be taken as a limit, or the first
    // byte would already be too many.
    r.size = 0;
    directory->PublishMod("release", r);
    auto run = Command("mod_ensure");
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(ReadBytes(Archive()), r.content);
    // Stops the test before events 1 and 2 are indexed if there are too few of them.
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events[1]["phase"], "downloading");
    // The release announced 0, so the true total can come only from the reply that delivers the
    // file.
    EXPECT_EQ(run.events[1]["total"], r.content.size());
    EXPECT_EQ(run.events[2]["received"], r.content.size());
}

}  // namespace
}  // namespace korvat_test
