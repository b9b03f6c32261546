// update_check through korvat-testkit-shell against the directory double.
#include <gtest/gtest.h>

#include "update/folders.h"
#include "support/command_output.h"
#include "update_rig.h"

namespace {

using korvat_test::ShellRunner;
using korvat_test::UpdateRig;

nlohmann::json check(ShellRunner& shell, int id, const std::string& channel) {
    shell.Send(id, "update_check", {{"channel", channel}});
    nlohmann::json answer = shell.Answer(id);
    EXPECT_TRUE(answer.is_object() && answer["ok"] == true) << answer.dump() << shell.Stderr();
    return answer.is_object() ? answer["result"] : nlohmann::json();
}

TEST(UpdateCheck, reports_available_ready_skipped_blocked_and_offline) {
    UpdateRig rig;
    ShellRunner shell(rig.Args(), rig.InstalledCopy());
    ASSERT_TRUE(shell.started());
    auto release = rig.Publish({"1.5.0", "installer bytes"});
    int id = 0;

    // Available, signed with a trusted key, on an installed copy: nothing blocks it.
    auto s = check(shell, ++id, "release");
    EXPECT_EQ(s, (nlohmann::json{{"state", "available"}, {"current", "1.4.2"}, {"version", "1.5.0"},
                                 {"channel", "release"}, {"size", 15}, {"notes_url", nullptr},
                                 {"mandatory", false}, {"ready", false}, {"skipped", false},
                                 {"blocked", nullptr}, {"detail", ""}}));
    // The lookup's query names the branch and the running version.
    auto requests = rig.server().Requests(testkit::kLauncherReleasesPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/v1/releases/launcher?platform=win&branch=release&current=1.4.2");

    // Ready and skipped follow update.json.
    rig.WriteState({{"ready", rig.CacheInstaller("1.5.0")}, {"skip_version", " 1.5.0 "}});
    s = check(shell, ++id, "release");
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["skipped"], true);

    // Blocked: a signature by a key this build trusts only for beta.
    release["signature"] = rig.MakeInstaller({"1.5.0", "installer bytes", "release", &rig.beta_key()})["signature"];
    rig.server().releases().Publish("release", release);
    s = check(shell, ++id, "release");
    EXPECT_EQ(s["blocked"], "the release is signed with key " + rig.beta_key().key_id + ", which this build does not trust");

    // Mandatory through min_version; an http notes address is not passed on.
    release = rig.Publish({"1.5.0", "installer bytes"});
    release["min_version"] = "1.5.0";
    release["notes_url"] = "http://korvat.app/notes";
    rig.server().releases().Publish("release", release);
    s = check(shell, ++id, "release");
    EXPECT_EQ(s["mandatory"], true);
    EXPECT_EQ(s["notes_url"], nullptr);

    // Up to date: the same version is not offered, not mandatory, not blocked.
    release = rig.Publish({"1.4.2", "installer bytes"});
    release["mandatory"] = true;
    rig.server().releases().Publish("release", release);
    s = check(shell, ++id, "release");
    EXPECT_EQ(s["state"], "up-to-date");
    EXPECT_EQ(s["mandatory"], false);

    // Beta: "beta" has nothing, "release" a newer version.
    rig.Publish({"1.6.0", "newer installer"});
    s = check(shell, ++id, " beta ");
    EXPECT_EQ(s["state"], "available");
    EXPECT_EQ(s["channel"], "release");
    EXPECT_EQ(s["version"], "1.6.0");

    // Offline: an error status, and a release that fails its checks (logged, never offered).
    rig.server().releases().AnswerBranch("release", testkit::WebAnswer::Status(503, "down"));
    s = check(shell, ++id, "release");
    EXPECT_EQ(s["state"], "offline");
    EXPECT_EQ(s["detail"], "the directory answered 503 Service Unavailable");
    EXPECT_EQ(s["version"], nullptr);
    release = rig.Publish({"1.6.0", "newer installer"});
    release["size"] = 0;
    rig.server().releases().Publish("release", release);
    s = check(shell, ++id, "release");
    EXPECT_EQ(s["state"], "offline");
    EXPECT_EQ(s["detail"], "the directory published a release of 0 bytes, which cannot be right");

    // Unpublished everywhere.
    rig.server().releases().Unpublish("release");
    s = check(shell, ++id, "beta");
    EXPECT_EQ(s, (nlohmann::json{{"state", "unpublished"}, {"current", "1.4.2"}, {"version", nullptr},
                                 {"channel", nullptr}, {"size", 0}, {"notes_url", nullptr},
                                 {"mandatory", false}, {"ready", false}, {"skipped", false},
                                 {"blocked", nullptr}, {"detail", ""}}));

    shell.Send(++id, "update_check", {{"channel", "Beta"}});
    EXPECT_EQ(shell.Answer(id)["error"], "unknown update channel Beta");
    EXPECT_EQ(shell.Finish(), 0);
    EXPECT_NE(korvat_test::CommandOutput("cat " + korvat_test::ShellQuote(rig.interface_log().string()))
                  .find("[update] ignoring the release release: the directory published a release of 0 bytes"),
              std::string::npos);
}

TEST(UpdateCheck, a_copy_without_its_uninstaller_is_blocked) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    rig.Publish({"1.5.0", "installer bytes"});
    auto s = check(shell, 1, "release");
    EXPECT_EQ(s["state"], "available");
    EXPECT_EQ(s["blocked"], update::kNotInstalledText);
    EXPECT_EQ(shell.Finish(), 0);
}

}  // namespace
