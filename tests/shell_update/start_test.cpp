// The new version's start after an install: the set-up's count of unconfirmed starts, the start
// watchdog, the rollback prompt (answered by the runner as told) and update_confirm_start.
#include <gtest/gtest.h>

#include <thread>

#include "update_rig.h"

namespace {

using korvat_test::ShellRunner;
using korvat_test::UpdateRig;

bool prompt_line(const nlohmann::json& line) { return line.is_object() && line.contains("prompt"); }

// The tests use this as update.json's "pending" member, with `installer` being the cached record
// of version `to`. `starts` is the count before the runner is launched: the set-up adds its own
// start, so 2 here makes that run the third. The fixed "join" value is the one a confirmed start
// must hand on as "resume_join".
nlohmann::json pending_from(const nlohmann::json& installer, const std::string& from, const std::string& to,
                            unsigned starts) {
    return {{"from", from}, {"to", to}, {"at", 1700000000}, {"starts", starts}, {"join", "play.example:30814"},
            {"rollback", false}, {"installer", installer}};
}

// With 2 starts on record this run is the third, so the prompt is due without any wait. The yes is
// then followed through to its effects: the 1.3.0 installer is started, the pending record is
// turned round and the runner exits.
TEST(UpdateStart, the_third_unconfirmed_start_offers_the_rollback_at_once) {
    UpdateRig rig;
    auto old = rig.CacheInstaller("1.3.0");
    // While 1.4.2 is still pending, "installed" goes on naming 1.3.0. That is the record the
    // rollback finds its installer by.
    rig.WriteState({{"installed", old}, {"pending", pending_from(rig.CacheInstaller("1.4.2"), "1.3.0", "1.4.2", 2)}});
    // A watchdog of its own would wait far longer than this test: only the immediate prompt answers.
    ShellRunner shell(rig.Args({"--installer-runner", rig.Recorder().string(), "--rollback-answer", "yes",
                                "--update-timings", "lookup=8000,connect=5000,read=3000,restart=100,watchdog=600000"}),
                      rig.InstalledCopy());
    shell.Send(1, "testkit_record_update_start");
    ASSERT_EQ(shell.Answer(1)["ok"], true);
    // After an accepted rollback the runner quits by itself and reports that as a line with
    // "exit". If it never comes, the output and the log are printed to show how far the run got.
    ASSERT_TRUE(korvat_test::WaitForLine(shell, [](const nlohmann::json& l) { return l.is_object() && l.contains("exit"); }))
        << shell.Stdout() << rig.UpdateLog();
    EXPECT_EQ(shell.Finish(), 0);

    nlohmann::json prompt;
    for (const auto& line : shell.Lines())
        if (prompt_line(line)) prompt = line["prompt"];
    EXPECT_EQ(prompt["caption"], "Korvat");
    EXPECT_EQ(prompt["text"],
              "Korvat 1.4.2 не запустился как следует. Вернуть версию 1.3.0?\n\n"
              "Korvat 1.4.2 did not finish starting. Go back to version 1.3.0?");
    // The recorder writes one line per start, so comparing the whole vector also proves that the
    // installer was started exactly once. The installer's path is itself the first argument the
    // runner program receives.
    EXPECT_EQ(rig.InstallerCalls(),
              std::vector<std::string>{(rig.updates_dir() / "Korvat-Setup-1.3.0.exe").string() + " /S /R /UPDATE"});
    // The record now describes the way back, from 1.4.2 to 1.3.0. The "rollback" flag lets the
    // next confirmed start report "rolled-back" instead of "updated".
    auto pending = rig.ReadState()["pending"];
    EXPECT_EQ(pending["from"], "1.4.2");
    EXPECT_EQ(pending["to"], "1.3.0");
    EXPECT_EQ(pending["rollback"], true);
    const std::string log = rig.UpdateLog();
    EXPECT_NE(log.find("1.4.2 has not finished starting; offering 1.3.0"), std::string::npos);
    // This text is logged when a start is left to the watchdog, so its absence shows that the
    // immediate path was taken.
    EXPECT_EQ(log.find("waiting for the window"), std::string::npos);
}

// The count goes from 0 to 1, too low for the immediate prompt, so the offer has to come from the
// watchdog, which the rig's default timings set to 300 ms.
TEST(UpdateStart, the_watchdog_offers_the_rollback_when_the_start_stays_unconfirmed) {
    UpdateRig rig;
    rig.WriteState({{"installed", rig.CacheInstaller("1.3.0")},
                    {"pending", pending_from(rig.CacheInstaller("1.4.2"), "1.3.0", "1.4.2", 0)}});
    ShellRunner shell(rig.Args({"--rollback-answer", "no"}), rig.InstalledCopy());
    shell.Send(1, "testkit_record_update_start");
    ASSERT_EQ(shell.Answer(1)["ok"], true);
    // The raised count is already on disk when the command is answered, so even a start that dies
    // right afterwards is counted.
    EXPECT_EQ(rig.ReadState()["pending"]["starts"], 1);
    ASSERT_TRUE(korvat_test::WaitForLine(shell, prompt_line));
    // The prompt is printed before its answer is logged, so the log needs a wait of its own. The
    // predicate ignores the line it is given and serves only to poll the log; it gets called
    // because the output already holds lines by now.
    ASSERT_TRUE(korvat_test::WaitForLine(
        shell, [&](const nlohmann::json&) { return rig.UpdateLog().find("rollback declined") != std::string::npos; }));
    EXPECT_EQ(shell.Finish(), 0);
    const std::string log = rig.UpdateLog();
    const auto started = log.find("started 1.4.2 after an update; waiting for the window");
    const auto offered = log.find("1.4.2 has not finished starting; offering 1.3.0");
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(offered, std::string::npos);
    EXPECT_LT(started, offered);
    // Declined: the record stays, so the next start counts on.
    EXPECT_EQ(rig.ReadState()["pending"]["starts"], 1);
}

// A yes is prepared as the answer, so a watchdog that wrongly fired would print a prompt and go on
// to a rollback. The state starts with a record in every installer slot, to show how each one
// moves on confirmation.
TEST(UpdateStart, a_confirmed_start_ends_the_watchdog_silently) {
    UpdateRig rig;
    auto old = rig.CacheInstaller("1.3.0");
    auto installer = rig.CacheInstaller("1.4.2");
    auto stale = rig.CacheInstaller("1.2.0");
    rig.WriteState({{"installed", old}, {"previous", stale}, {"ready", rig.CacheInstaller("1.4.0")},
                    {"pending", pending_from(installer, "1.3.0", "1.4.2", 0)}});
    ShellRunner shell(rig.Args({"--rollback-answer", "yes"}), rig.InstalledCopy());
    shell.Send(1, "testkit_record_update_start");
    shell.Send(2, "update_confirm_start");
    EXPECT_EQ(shell.Answer(1)["ok"], true);
    EXPECT_EQ(shell.Answer(2), (nlohmann::json{{"id", 2}, {"ok", true}, {"result", nullptr}}));
    // Well past the watchdog's wait of 300 ms: it has looked and found nothing to offer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(shell.Finish(), 0);
    for (const auto& line : shell.Lines()) EXPECT_FALSE(prompt_line(line)) << line.dump();

    auto state = rig.ReadState();
    // Confirming shifts the records by one place: the pending installer 1.4.2 becomes "installed",
    // 1.3.0 moves from "installed" to "previous", and 1.2.0 drops out of "previous".
    EXPECT_EQ(state["pending"], nullptr);
    EXPECT_EQ(state["installed"], installer);
    EXPECT_EQ(state["previous"], old);
    EXPECT_EQ(state["ready"], nullptr);  // not newer than the running version
    EXPECT_EQ(state["report"], (nlohmann::json{{"kind", "updated"}, {"from", "1.3.0"}, {"to", "1.4.2"}}));
    EXPECT_EQ(state["resume_join"], "play.example:30814");
    EXPECT_NE(rig.UpdateLog().find("1.4.2 is up; update complete"), std::string::npos);
    // Pruned: the installers that no record names any more.
    EXPECT_TRUE(std::filesystem::exists(rig.updates_dir() / "Korvat-Setup-1.3.0.exe"));
    EXPECT_TRUE(std::filesystem::exists(rig.updates_dir() / "Korvat-Setup-1.4.2.exe"));
    EXPECT_FALSE(std::filesystem::exists(rig.updates_dir() / "Korvat-Setup-1.2.0.exe"));
    EXPECT_FALSE(std::filesystem::exists(rig.updates_dir() / "Korvat-Setup-1.4.0.exe"));
}

// Here 1.4.2 is the version gone back to and 1.5.0 the one given up. The confirmation is sent
// without testkit_record_update_start before it, so it must work from the record on disk alone.
TEST(UpdateStart, a_confirmed_rollback_skips_the_version_it_left) {
    UpdateRig rig;
    auto pending = pending_from(rig.CacheInstaller("1.4.2"), "1.5.0", "1.4.2", 1);
    pending["rollback"] = true;
    rig.WriteState({{"installed", rig.CacheInstaller("1.5.0")}, {"pending", pending}});
    ShellRunner shell(rig.Args());
    shell.Send(1, "update_confirm_start");
    EXPECT_EQ(shell.Answer(1)["ok"], true);
    // The second confirmation must succeed and change nothing: the report and "skip_version"
    // checked below are still those of the first.
    shell.Send(2, "update_confirm_start");  // nothing left to confirm
    EXPECT_EQ(shell.Answer(2)["ok"], true);
    EXPECT_EQ(shell.Finish(), 0);
    auto state = rig.ReadState();
    EXPECT_EQ(state["report"], (nlohmann::json{{"kind", "rolled-back"}, {"from", "1.5.0"}, {"to", "1.4.2"}}));
    EXPECT_EQ(state["skip_version"], "1.5.0");
    EXPECT_EQ(state["previous"]["version"], "1.5.0");
}

TEST(UpdateStart, an_install_that_did_not_take_is_reported_as_failed) {
    UpdateRig rig;
    auto installer = rig.CacheInstaller("1.5.0");
    struct Case {
        const char* name;
        std::string from, to;
        bool rollback;
        nlohmann::json report;
        nlohmann::json ready;
    } cases[] = {
        {"update", "1.4.2", "1.5.0", false, {{"kind", "failed"}, {"from", "1.4.2"}, {"to", "1.5.0"}}, installer},
        {"rollback", "1.4.2", "1.5.0", true, {{"kind", "failed"}, {"from", "1.4.2"}, {"to", "1.5.0"}}, nullptr},
        {"other versions", "1.0.0", "1.5.0", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = pending_from(installer, c.from, c.to, 0);
        pending["rollback"] = c.rollback;
        // This replaces the whole file, so no report or ready installer of the previous case can
        // carry over.
        rig.WriteState({{"pending", pending}});
        ShellRunner shell(rig.Args({"--rollback-answer", "yes"}));
        shell.Send(1, "testkit_record_update_start");
        EXPECT_EQ(shell.Answer(1)["ok"], true);
        EXPECT_EQ(shell.Finish(), 0);
        auto state = rig.ReadState();
        EXPECT_EQ(state["pending"], nullptr);
        EXPECT_EQ(state["report"], c.report);
        EXPECT_EQ(state["ready"], c.ready);
    }
    // The log builds up over the three cases, so one look at the end covers them all: none of them
    // started a watchdog wait.
    EXPECT_EQ(rig.UpdateLog().find("waiting for the window"), std::string::npos);
}

// A count far beyond the third start still brings the prompt. This runner has no "uninstall.exe"
// beside it, so the accepted rollback is refused with a logged reason.
TEST(UpdateStart, yes_on_a_copy_that_cannot_install_is_logged) {
    UpdateRig rig;
    rig.WriteState({{"installed", rig.CacheInstaller("1.3.0")},
                    {"pending", pending_from(rig.CacheInstaller("1.4.2"), "1.3.0", "1.4.2", 5)}});
    ShellRunner shell(rig.Args({"--rollback-answer", "yes"}));  // not an installed copy
    shell.Send(1, "testkit_record_update_start");
    ASSERT_TRUE(korvat_test::WaitForLine(shell, [&](const nlohmann::json&) {
        return rig.UpdateLog().find("rollback not possible: ") != std::string::npos;
    }));
    EXPECT_EQ(shell.Finish(), 0);
    EXPECT_NE(rig.UpdateLog().find("rollback not possible: this copy was not installed by the Korvat installer"),
              std::string::npos);
    // The refused rollback leaves the pending record in place with this start counted, 5 becoming
    // 6.
    EXPECT_EQ(rig.ReadState()["pending"]["starts"], 6);
}

}  // namespace
