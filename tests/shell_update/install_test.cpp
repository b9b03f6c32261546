// update_install, update_rollback and update_status through korvat-testkit-shell, with a
// stand-in installer that records how it was started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/command_output.h"
#include "support/temp_folder.h"
#include "update_rig.h"

namespace {

using korvat_test::ShellRunner;
using korvat_test::UpdateRig;

// Tells the line by which the runner asks for the launcher's exit from answers and events. It
// serves both to wait for that line and to find its place in the output.
bool exit_line(const nlohmann::json& line) { return line.is_object() && line.contains("exit"); }

// Follows one update from download to exit and checks the state, the log, the events and the
// installer's command line. The runner is given an installed copy, since a loose one is refused.
TEST(UpdateInstall, starts_the_installer_records_pending_and_asks_for_the_exit) {
    UpdateRig rig;
    ShellRunner shell(rig.Args({"--installer-runner", rig.Recorder().string()}), rig.InstalledCopy());
    rig.Publish({"1.5.0", "the new launcher"});
    shell.Send(1, "update_download", {{"channel", "release"}});
    ASSERT_EQ(shell.Answer(1)["ok"], true);
    // Kept from before the install, which empties "ready" and moves the whole record to
    // `pending["installer"]`, where it is compared below.
    auto ready = rig.ReadState()["ready"];
    auto state = rig.ReadState();
    // Without a skipped version in place beforehand, finding none after the install would prove
    // nothing.
    state["skip_version"] = "1.4.9";
    rig.WriteState(state);

    shell.Send(2, "update_install", {{"resumeJoin", "play.example:30814"}});
    auto answer = shell.Answer(2);
    ASSERT_EQ(answer, (nlohmann::json{{"id", 2}, {"ok", true}, {"result", nullptr}})) << answer.dump() << shell.Stderr();
    // The exit is asked for separately from the answer, so its line is waited for before the
    // runner is told to finish.
    ASSERT_TRUE(korvat_test::WaitForLine(shell, exit_line));
    EXPECT_EQ(shell.Finish(), 0);

    // The exit comes after the answer, and the installer was started once, silently, as an update.
    auto lines = shell.Lines();
    std::size_t answered = 0, exited = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A line without an id gives null here, which is not equal to 2, so such lines need no
        // case of their own.
        if (lines[i].value("id", nlohmann::json()) == 2) answered = i;
        if (exit_line(lines[i])) exited = i;
    }
    EXPECT_LT(answered, exited);
    EXPECT_EQ(lines[exited]["exit"], 0);
    // The installer runs apart from the runner and may write its record after the runner has
    // ended. The condition ignores the line it is given and looks at the record instead.
    ASSERT_TRUE(korvat_test::WaitForLine(shell, [&](const nlohmann::json&) { return !rig.InstallerCalls().empty(); }));
    // Comparing the whole list, and not just its first entry, is what proves a single start.
    EXPECT_EQ(rig.InstallerCalls(),
              std::vector<std::string>{(rig.updates_dir() / "Korvat-Setup-1.5.0.exe").string() + " /S /R /UPDATE"});

    state = rig.ReadState();
    EXPECT_EQ(state["ready"], nullptr);
    EXPECT_EQ(state["skip_version"], nullptr);
    auto pending = state["pending"];
    EXPECT_EQ(pending["from"], "1.4.2");
    EXPECT_EQ(pending["to"], "1.5.0");
    EXPECT_EQ(pending["starts"], 0);
    EXPECT_EQ(pending["join"], "play.example:30814");
    EXPECT_EQ(pending["rollback"], false);
    EXPECT_EQ(pending["installer"], ready);
    EXPECT_NE(rig.UpdateLog().find("installing 1.5.0 over 1.4.2 (sha256 " + ready["sha256"].get<std::string>() +
                                   ", signature verified, key " + rig.release_key().key_id + ")"),
              std::string::npos);
    bool installing = false;
    // One matching event anywhere is enough; the flag stays set whatever follows.
    for (const auto& e : shell.Events())
        installing |= e["payload"]["phase"] == "installing" && e["payload"]["detail"] == "Restarting to update";
    EXPECT_TRUE(installing);
}

// Shows that the changes an install makes to update.json are undone when the program cannot be
// started, so that the user can try again.
TEST(UpdateInstall, a_failed_start_puts_update_json_back) {
    UpdateRig rig;
    // The path lies in the rig's own folder, where nothing has that name, so the start itself
    // fails and the checks before it pass.
    ShellRunner shell(rig.Args({"--installer-runner", (rig.root() / "no-such-program").string()}), rig.InstalledCopy());
    const nlohmann::json before = {{"ready", rig.CacheInstaller("1.5.0")}, {"skip_version", "1.4.9"}};
    rig.WriteState(before);
    // Read back rather than taken from `before`, so that the comparison is between two states that
    // went through the same reading.
    const nlohmann::json written = rig.ReadState();
    // An address of 303 characters in all. The answer below speaks of the installer's start, so
    // the length of the address is no ground for refusing the install.
    shell.Send(1, "update_install", {{"resumeJoin", std::string(301, 'x') + ":1"}});
    auto answer = shell.Answer(1);
    EXPECT_EQ(answer["error"], "could not start the installer: No such file or directory") << answer.dump();
    auto after = rig.ReadState();
    // A member that was absent counts as null, so the file may gain empty members but no values.
    // "pending" in particular must be null again.
    for (const char* member : {"ready", "skip_version", "pending", "installed", "previous"})
        EXPECT_EQ(after[member], written.value(member, nlohmann::json())) << member;
    EXPECT_NE(rig.UpdateLog().find("could not start the installer: No such file or directory"), std::string::npos);
    EXPECT_EQ(shell.Finish(), 0);
    // After a failed start the launcher has to stay open. The lines are read after the runner has
    // finished, so a late request to exit would be seen too.
    for (const auto& line : shell.Lines()) EXPECT_FALSE(exit_line(line));
}

TEST(UpdateInstall, refusals_change_nothing) {
    UpdateRig rig;
    // The good record from which the cases below borrow: each spoils one field and keeps the
    // others, so that the refusal can come from that field alone.
    auto cached = rig.CacheInstaller("1.5.0");
    // A state, a command and the refusal it must give. In the last case the installed version is
    // 1.6.0 while 1.4.2 is running, so the cached 1.3.0 is not the version before the running one
    // and is not offered.
    struct Case {
        const char* name;
        nlohmann::json state;
        const char* command;
        std::string text;
    } cases[] = {
        {"ready holds the running version", {{"ready", rig.CacheInstaller("1.4.2")}}, "update_install",
         "no update has been downloaded yet"},
        {"nothing ready", nlohmann::json::object(), "update_install", "no update has been downloaded yet"},
        {"installer renamed", {{"ready", {{"version", "1.5.0"}, {"branch", "release"}, {"file", "Korvat-Setup-.exe"},
                                          {"sha256", cached["sha256"]}, {"signature", cached["signature"]}}}},
         "update_install", "the cached installer has an unexpected name; download the update again"},
        {"installer changed on disk", {{"ready", {{"version", "1.5.0"}, {"branch", "release"}, {"file", cached["file"]},
                                                  {"sha256", std::string(64, 'a')}, {"signature", cached["signature"]}}}},
         "update_install", "the downloaded installer does not match the published checksum"},
        {"installed is newer", {{"installed", rig.CacheInstaller("1.6.0")}, {"previous", rig.CacheInstaller("1.3.0")}},
         "update_rollback", "no earlier version is cached"},
    };
    // The recorder is given although no case should reach it: the empty list of calls at the end
    // means something only because a start would have been recorded.
    ShellRunner shell(rig.Args({"--installer-runner", rig.Recorder().string()}), rig.InstalledCopy());
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One runner serves all the cases, so this also relies on each command reading update.json
        // anew.
        rig.WriteState(c.state);
        const auto written = rig.ReadState();
        shell.Send(++id, c.command);
        EXPECT_EQ(shell.Answer(id)["error"], c.text);
        // The whole state is compared, so a refusal may not even tidy up a record it found
        // unusable.
        EXPECT_EQ(rig.ReadState(), written);
    }
    EXPECT_EQ(shell.Finish(), 0);
    EXPECT_TRUE(rig.InstallerCalls().empty());
}

TEST(UpdateInstall, a_second_launcher_window_or_a_loose_copy_is_refused) {
    UpdateRig rig;
    rig.WriteState({{"ready", rig.CacheInstaller("1.5.0")}});
    {
        // The block ends this runner before the next two start; were it still running, it would
        // itself count as another process.
        ShellRunner loose(rig.Args({"--installer-runner", rig.Recorder().string()}));
        loose.Send(1, "update_install");
        EXPECT_EQ(loose.Answer(1)["error"],
                  "this copy was not installed by the Korvat installer; update it from the download page");
        EXPECT_EQ(loose.Finish(), 0);
    }
    ShellRunner first(rig.Args({"--installer-runner", rig.Recorder().string()}), rig.InstalledCopy());
    // Gets no command of its own: it only has to be running while the first one is asked to
    // install.
    ShellRunner second(rig.Args(), rig.InstalledCopy());
    for (const char* command : {"update_install", "update_rollback"}) {
        first.Send(1, command);
        EXPECT_EQ(first.Answer(1)["error"],
                  "another Korvat process is running (a game session or a second launcher window); close it first");
    }
    EXPECT_EQ(second.Finish(), 0);
    EXPECT_EQ(first.Finish(), 0);
    EXPECT_TRUE(rig.InstallerCalls().empty());
}

TEST(UpdateRollback, installs_previous_when_installed_is_the_running_version) {
    UpdateRig rig;
    auto previous = rig.CacheInstaller("1.3.0");
    // Going back is possible because "installed" is 1.4.2, the running version. The ready 1.5.0 is
    // there to show that a rollback does not touch it.
    rig.WriteState({{"installed", rig.CacheInstaller("1.4.2")}, {"previous", previous}, {"skip_version", "1.4.9"},
                    {"ready", rig.CacheInstaller("1.5.0")}});
    ShellRunner shell(rig.Args({"--installer-runner", rig.Recorder().string()}), rig.InstalledCopy());
    shell.Send(1, "update_status");
    auto status = shell.Answer(1)["result"];
    // The status gives bare versions for "ready" and "previous", where update.json holds whole
    // records. "unsupported" is null because this runner works on an installed copy.
    EXPECT_EQ(status, (nlohmann::json{{"current", "1.4.2"}, {"ready", "1.5.0"}, {"previous", "1.3.0"},
                                      {"report", nullptr}, {"resume_join", nullptr}, {"skip_version", "1.4.9"},
                                      {"channels", {"beta", "release"}}, {"unsupported", nullptr}}));
    shell.Send(2, "update_rollback");
    ASSERT_EQ(shell.Answer(2)["ok"], true);
    ASSERT_TRUE(korvat_test::WaitForLine(shell, exit_line));
    EXPECT_EQ(shell.Finish(), 0);
    ASSERT_TRUE(korvat_test::WaitForLine(shell, [&](const nlohmann::json&) { return !rig.InstallerCalls().empty(); }));
    // The older installer gets the same switches as an update; the rollback shows only in the
    // pending record and the log.
    EXPECT_EQ(rig.InstallerCalls(),
              std::vector<std::string>{(rig.updates_dir() / "Korvat-Setup-1.3.0.exe").string() + " /S /R /UPDATE"});
    auto state = rig.ReadState();
    EXPECT_EQ(state["pending"]["installer"], previous);
    EXPECT_EQ(state["pending"]["rollback"], true);
    EXPECT_EQ(state["pending"]["join"], nullptr);
    // A rollback leaves "ready" and "skip_version" as they were.
    EXPECT_EQ(state["ready"]["version"], "1.5.0");
    EXPECT_EQ(state["skip_version"], "1.4.9");
    EXPECT_NE(rig.UpdateLog().find(", rollback\n"), std::string::npos);
}

// The report and the join address are handed out with the first answer and are gone from the
// second, so a launcher that asks again does not announce the update or join the server twice.
TEST(UpdateStatus, reports_the_outcome_and_the_join_once) {
    UpdateRig rig;
    rig.WriteState({{"report", {{"kind", "updated"}, {"from", "1.4.1"}, {"to", "1.4.2"}}},
                    {"resume_join", "play.example:30814"}});
    ShellRunner shell(rig.Args());
    shell.Send(1, "update_status");
    auto first = shell.Answer(1)["result"];
    EXPECT_EQ(first["report"], (nlohmann::json{{"kind", "updated"}, {"from", "1.4.1"}, {"to", "1.4.2"}}));
    EXPECT_EQ(first["resume_join"], "play.example:30814");
    // The runner was started without an installed copy, so the status names the reason for which
    // an install would be refused.
    EXPECT_EQ(first["unsupported"], "this copy was not installed by the Korvat installer; update it from the download page");
    shell.Send(2, "update_status");
    auto second = shell.Answer(2)["result"];
    EXPECT_EQ(second["report"], nullptr);
    EXPECT_EQ(second["resume_join"], nullptr);
    EXPECT_EQ(shell.Finish(), 0);
}

// The installer outlives the launcher it replaces, so it starts away from us: in a session (and
// so a process group) of its own, as on Windows it starts detached and in a group of its own.
TEST(UpdateInstall, the_installer_starts_in_a_session_of_its_own) {
    UpdateRig rig;
    korvat_test::TempFolder temp;
    // The script writes to a `.part` name and then renames it, so once this file exists it is
    // complete and can be read at once.
    const auto seen = temp.path() / "session";
    // The name must hold no space: the script's name appears as field 2 of its stat line, and the
    // shell splits that line at spaces, so a space would move the session away from field 6.
    const auto script = temp.path() / "session-installer.sh";
    // Field 6 of /proc/PID/stat is the session; a session leader's is its own process id.
    std::ofstream(script) << "#!/bin/sh\nread -r stat < /proc/$$/stat\nset -- $stat\necho \"$$ $6\" > "
                          << korvat_test::ShellQuote(seen.string() + ".part") << " && mv "
                          << korvat_test::ShellQuote(seen.string() + ".part") << " "
                          << korvat_test::ShellQuote(seen.string()) << "\n";
    // The script is started as a program, for which it needs the execute permission that a newly
    // written file lacks.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ShellRunner shell(rig.Args({"--installer-runner", script.string()}), rig.InstalledCopy());
    rig.Publish({"1.5.0", "the new launcher"});
    shell.Send(1, "update_download", {{"channel", "release"}});
    ASSERT_EQ(shell.Answer(1)["ok"], true);
    shell.Send(2, "update_install", nlohmann::json::object());
    ASSERT_EQ(shell.Answer(2)["ok"], true) << shell.Stdout();
    ASSERT_TRUE(korvat_test::WaitForLine(shell, [&](const nlohmann::json&) { return std::filesystem::exists(seen); }));
    EXPECT_EQ(shell.Finish(), 0);
    std::ifstream in(seen);
    std::string pid, session;
    in >> pid >> session;
    // Checked before the comparison, because two empty strings would be equal and an unreadable
    // file would pass.
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(session, pid);
}

}  // namespace
