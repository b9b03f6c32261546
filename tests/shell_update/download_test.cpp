// update_download through korvat-testkit-shell: resume, events, the files it leaves, and each
// refusal with what it does to the partial download.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/command_output.h"
#include "update_rig.h"

namespace {

using korvat_test::ShellRunner;
using korvat_test::UpdateRig;
using testkit::InstallerFault;

// Builds the same bytes for the same size on each call. The step of 7 shares no factor with 26, so
// all 26 letters pass before the pattern repeats: a, h, o, v, c and so on. Neighbouring bytes
// therefore differ, and a piece written at the wrong offset changes the content unless the shift
// is a multiple of 26.
std::string content_of(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
    return s;
}

// Reduces the events from index `from` on to rows of phase, received, total and detail, so that a
// test can compare a whole run with one literal. The index counts events of every kind, not just
// the progress ones, so callers take it from `shell.Events().size()` before they send the command.
// With no matching event the result is an empty array, not null.
nlohmann::json progress_since(ShellRunner& shell, std::size_t from) {
    nlohmann::json out = nlohmann::json::array();
    auto events = shell.Events();
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i]["event"] == "update-progress") {
            const auto& p = events[i]["payload"];
            out.push_back({p["phase"], p["received"], p["total"], p["detail"]});
        }
    return out;
}

TEST(UpdateDownload, a_cut_download_resumes_from_its_partial_file) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    const std::string content = content_of(1000);
    auto release = rig.Publish({"1.5.0", content});
    const auto dir = rig.updates_dir();
    const std::string name = "Korvat-Setup-1.5.0.exe";

    // The fault has to be queued before the command is sent, since the download takes it up on its
    // first request. It is used once: the second download below gets the rest of the file
    // undisturbed.
    rig.server().releases().QueueFault(name, {InstallerFault::Kind::EndAt, 700});
    shell.Send(1, "update_download", {{"channel", "release"}});
    auto first = shell.Answer(1);
    EXPECT_EQ(first["error"], "the download stopped at 700 of 1000 bytes; it resumes on the next try") << first.dump();
    // The length of the partial file is what the next try builds on: 700 bytes here become the
    // offset in `bytes=700-` below.
    EXPECT_EQ(std::filesystem::file_size(dir / (name + ".part")), 700u);
    EXPECT_TRUE(std::filesystem::exists(dir / (name + ".part.json")));
    // The final name must stay free until the content is complete and checked, because a later
    // call looks for a finished installer under that name.
    EXPECT_FALSE(std::filesystem::exists(dir / name));
    EXPECT_NE(rig.UpdateLog().find("download of 1.5.0 failed: the download stopped at 700 of 1000 bytes"), std::string::npos);

    // Marks where the second run's events begin, so that those of the failed first run stay out of
    // the comparison.
    const std::size_t seen = shell.Events().size();
    shell.Send(2, "update_download", {{"channel", "release"}});
    auto second = shell.Answer(2);
    ASSERT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(second["result"]["state"], "available");
    EXPECT_EQ(second["result"]["ready"], true);
    auto requests = rig.server().Requests(std::string(testkit::kFilesPrefix) + name);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_EQ(requests[1].Header("Range"), "bytes=700-");
    // The resumed run starts its count at 700, not 0. The remaining 300 bytes are far below the
    // quarter mebibyte between two reports, so there is one "downloading" row and the next is
    // already "verifying" at 1000.
    EXPECT_EQ(progress_since(shell, seen),
              (nlohmann::json{{"checking", 0, 0, "Checking for a launcher update"},
                              {"downloading", 700, 1000, "Downloading the update"},
                              {"verifying", 1000, 1000, "Checking the signature"},
                              {"ready", 1000, 1000, "Ready to install"}}));

    // The installer in place (the same bytes as published), its signature beside it, no
    // partial files, and the ready record.
    EXPECT_EQ(korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote((dir / name).string())).substr(0, 64),
              release["sha256"]);
    // The signature as published, trimmed.
    std::string signature = release["signature"];
    while (!signature.empty() && signature.back() == '\n') signature.pop_back();
    EXPECT_EQ(korvat_test::CommandOutput("cat " + korvat_test::ShellQuote((dir / (name + ".minisig")).string())),
              signature);
    EXPECT_FALSE(std::filesystem::exists(dir / (name + ".part")));
    EXPECT_FALSE(std::filesystem::exists(dir / (name + ".part.json")));
    auto state = rig.ReadState();
    // The signature is stored in the record as well as in the file beside the installer, in both
    // places without its trailing newline, so it is compared with the trimmed text and not with
    // `release["signature"]`.
    EXPECT_EQ(state["ready"], (nlohmann::json{{"version", "1.5.0"}, {"branch", "release"}, {"file", name},
                                              {"sha256", release["sha256"]}, {"signature", signature}}));
    // And minisign itself accepts the installer with the stored signature.
    int code = -1;
    // No signature file is named on the command line: minisign then looks for the installer's name
    // with `.minisig` added, which is the file the download left. `code` starts at -1, so the
    // check for 0 passes only when an exit status of 0 was stored.
    korvat_test::CommandOutput("minisign -V -q -p " + korvat_test::ShellQuote(rig.release_key().public_file.string()) +
                                   " -m " + korvat_test::ShellQuote((dir / name).string()),
                               &code);
    EXPECT_EQ(code, 0);

    // A third call finds the installer already there and sends no request.
    const std::size_t before = shell.Events().size();
    shell.Send(3, "update_download", {{"channel", "release"}});
    EXPECT_EQ(shell.Answer(3)["ok"], true);
    // The count covers the server's whole life: the two requests are those of the cut download and
    // its resumption, and the third call adds none.
    EXPECT_EQ(rig.server().Requests(std::string(testkit::kFilesPrefix) + name).size(), 2u);
    EXPECT_EQ(progress_since(shell, before), (nlohmann::json{{"checking", 0, 0, "Checking for a launcher update"},
                                                             {"ready", 1000, 1000, "Already downloaded"}}));
    EXPECT_EQ(shell.Finish(), 0);
}

// The file of 1048576 bytes is four times the step of 262144, which gives enough reports to
// measure the distance between them.
TEST(UpdateDownload, progress_is_reported_every_quarter_mebibyte) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    rig.Publish({"1.5.0", content_of(1048576)});
    shell.Send(1, "update_download", {{"channel", "release"}});
    ASSERT_EQ(shell.Answer(1)["ok"], true);
    std::vector<std::uint64_t> received;
    for (const auto& p : progress_since(shell, 0))
        if (p[0] == "downloading") received.push_back(p[1].get<std::uint64_t>());
    // Four and not five, because a report may come somewhat after its step is reached. If each is
    // a little late, the counts run 0, just over 262144, just over 524288 and just over 786432,
    // and the next would lie beyond the end of the file.
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received.front(), 0u);
    for (std::size_t i = 1; i < received.size(); ++i) EXPECT_GE(received[i] - received[i - 1], 262144u);
    EXPECT_EQ(shell.Finish(), 0);
}

// One way for a download to fail, with the state it has to leave behind. The test below runs each
// case from start to end with its own rig.
struct Refusal {
    const char* name;
    // Called after the good release is published and before the runner gets its command. It either
    // queues a fault at the server or edits `release`, which the loop then publishes again.
    std::function<void(UpdateRig&, nlohmann::json& release)> arrange;
    std::string text;  // the answer, or its beginning when `prefix`
    bool prefix;
    bool files_kept;   // partial and side file still there afterwards
    bool requested;    // the installer was asked for at all
};

// Keeps apart three kinds of refusal: those made from the release alone, before the installer is
// asked for; those of a server or content that is wrong, which drop the partial files; and broken
// transfers, which keep them for the next try.
TEST(UpdateDownload, each_refusal_answers_its_text_and_handles_the_partial_files) {
    const std::string name = "Korvat-Setup-1.5.0.exe";
    const std::string content = content_of(1000);
    // Makes an `arrange` step that queues one fault and leaves the release as it is. The inner
    // lambda copies `f` and `name`, because it is called long after this call and its parameter
    // are gone.
    auto fault = [&](InstallerFault f) {
        return [f, name](UpdateRig& rig, nlohmann::json&) { rig.server().releases().QueueFault(name, f); };
    };
    // The lambdas in the table that capture by reference use `content`, which lives until the end
    // of the test and so outlasts them.
    const std::vector<Refusal> cases = {
        {"changed byte", fault({InstallerFault::Kind::FlipByte, 10}),
         "the downloaded installer does not match the published checksum", false, false, true},
        {"changed byte with its checksum",
         [&](UpdateRig& rig, nlohmann::json& release) {
             // The published checksum is made to fit the changed bytes, while the signature stays
             // the one over the original content. The checksum test then passes, and only the
             // signature can tell the difference.
             std::string changed = content;
             changed[10] ^= 0x5a;
             release["sha256"] = rig.MakeInstaller({"1.5.0", changed})["sha256"];
             rig.server().releases().AddFile(name, changed);
         },
         "the installer's signature does not verify: it was not signed by Korvat", false, false, true},
        {"other channel's key",
         [&](UpdateRig& rig, nlohmann::json& release) {
             // The key's id is not known until the rig exists, so this case has an empty text that
             // the loop fills in. The key is refused from the signature alone, hence no request
             // for the installer.
             release["signature"] = rig.MakeInstaller({"1.5.0", content, "release", &rig.beta_key()})["signature"];
         },
         "", false, false, false},
        {"wrong file in the comment",
         [&](UpdateRig& rig, nlohmann::json& release) {
             // The signature fits the content, but its trusted comment names another file. That is
             // found only after the download, so the installer is requested and its partial files
             // are dropped.
             release["signature"] = rig.MakeInstaller({"1.5.0", content, "release", nullptr,
                                                       korvat_test::ReleaseSigner::InstallerComment(
                                                           "1.5.0", "release", "Korvat-Setup-1.4.9.exe")})["signature"];
         },
         "the installer is signed as Korvat-Setup-1.4.9.exe, but the directory announced Korvat-Setup-1.5.0.exe", false,
         false, true},
        // An older signed build relabelled as this one: only the global signature over the
        // trusted comment tells.
        {"trusted comment edited",
         [&](UpdateRig& rig, nlohmann::json& release) {
             // The signature is made over the very bytes that are served, so the part of it that
             // covers the content holds. Only the comment speaks of 1.4.9.
             const std::string older = rig.MakeInstaller(
                 {"1.5.0", content, "release", nullptr,
                  korvat_test::ReleaseSigner::InstallerComment("1.4.9", "release", "Korvat-Setup-1.4.9.exe")})["signature"];
             // After the edit the comment reads as the release announces it, so comparing names
             // and versions finds nothing wrong, and the refusal has the same text as for a bad
             // signature.
             release["signature"] = korvat_test::ReleaseSigner::EditTrustedComment(older, "1.4.9", "1.5.0");
         },
         "the installer's signature does not verify: it was not signed by Korvat", false, false, true},
        {"legacy signature",
         [&](UpdateRig& rig, nlohmann::json& release) {
             // The mode can be read from the signature itself, so this case too is refused before
             // the installer is requested.
             release["signature"] =
                 rig.MakeInstaller({"1.5.0", content, "release", nullptr, std::nullopt, true})["signature"];
         },
         "the release was signed in minisign's legacy mode, which is not accepted", false, false, false},
        {"redirect to http", fault({InstallerFault::Kind::RedirectToHttp}), "the download server returned 302 Found",
         false, false, true},
        {"longer than announced", fault({InstallerFault::Kind::ExtraBytes, 1}),
         "the download is larger than the release says", false, false, true},
        {"connection cut", fault({InstallerFault::Kind::CutAt, 600}), "the download stopped (", true, true, true},
        {"stalled", fault({InstallerFault::Kind::StallAt, 400}), "the download stopped (", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig and runner for each case: a queued fault, a partial file or an update.json
        // left by one case would change the outcome of the next.
        UpdateRig rig;
        // The time limits are set here because the stalled case depends on one: the server stops
        // sending without ending the transfer, so the client has to give up by itself.
        ShellRunner shell(rig.Args({"--update-timings", "lookup=8000,connect=5000,read=400,restart=100,watchdog=300"}));
        auto release = rig.Publish({"1.5.0", content});
        c.arrange(rig, release);
        // Publishes the release as `arrange` left it. For the cases that only queue a fault it is
        // the same release again.
        rig.server().releases().Publish("release", release);
        shell.Send(1, "update_download", {{"channel", "release"}});
        auto answer = shell.Answer(1);
        // A failed ASSERT leaves the whole test and not just this round, so the cases after it do
        // not run; the trace names the one that stopped it.
        ASSERT_EQ(answer["ok"], false) << answer.dump();
        std::string text = answer["error"];
        std::string expected = c.text;
        if (expected.empty())
            expected = "the release is signed with key " + rig.beta_key().key_id + ", which this build does not trust";
        // `rfind` with position 0 can match only at the start, which makes it a test for a prefix.
        // The broken transfers need it because their text goes on with a reason in brackets that
        // is not fixed here.
        if (c.prefix) EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
        else EXPECT_EQ(text, expected);
        const auto dir = rig.updates_dir();
        // The partial file and its side file stay or go together in all of these cases. The wrong
        // resumption in the next test is where they part.
        EXPECT_EQ(std::filesystem::exists(dir / (name + ".part")), c.files_kept);
        EXPECT_EQ(std::filesystem::exists(dir / (name + ".part.json")), c.files_kept);
        EXPECT_FALSE(std::filesystem::exists(dir / name));
        EXPECT_EQ(rig.server().Count(std::string(testkit::kFilesPrefix) + name) > 0, c.requested);
        auto events = shell.Events();
        ASSERT_FALSE(events.empty());
        // The error has to be the last event, with the same text as the answer and the log line,
        // so that a window that follows only the events learns as much as the caller.
        EXPECT_EQ(events.back()["payload"]["phase"], "error");
        EXPECT_EQ(events.back()["payload"]["detail"], text);
        EXPECT_NE(rig.UpdateLog().find("download of 1.5.0 failed: " + text), std::string::npos);
        // No refusal may leave a "ready" record behind, or a later install would take the update
        // for downloaded.
        EXPECT_EQ(rig.ReadState(), nullptr);
        EXPECT_EQ(shell.Finish(), 0);
    }
}

TEST(UpdateDownload, a_resumption_at_the_wrong_place_drops_the_partial_file_only) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    const std::string name = "Korvat-Setup-1.5.0.exe";
    rig.Publish({"1.5.0", content_of(1000)});
    // The two faults are used in the order queued, one for each request: the first leaves 100
    // bytes, the second spoils the answer to the resumption from there.
    rig.server().releases().QueueFault(name, {InstallerFault::Kind::EndAt, 100});
    rig.server().releases().QueueFault(name, {InstallerFault::Kind::WrongContentRange});
    shell.Send(1, "update_download", {{"channel", "release"}});
    // The answer itself does not matter, but the wait does: the second command needs the partial
    // file that the first one leaves.
    shell.Answer(1);
    shell.Send(2, "update_download", {{"channel", "release"}});
    EXPECT_EQ(shell.Answer(2)["error"], "the download server resumed at the wrong place; try again");
    EXPECT_FALSE(std::filesystem::exists(rig.updates_dir() / (name + ".part")));
    EXPECT_TRUE(std::filesystem::exists(rig.updates_dir() / (name + ".part.json")));
    // The next call starts over without a range and finishes.
    shell.Send(3, "update_download", {{"channel", "release"}});
    EXPECT_EQ(shell.Answer(3)["ok"], true);
    auto requests = rig.server().Requests(std::string(testkit::kFilesPrefix) + name);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=100-");
    // The side file is still there, yet without a partial file there is nothing to resume, so the
    // request asks for the whole installer.
    EXPECT_FALSE(requests[2].HasHeader("Range"));
    EXPECT_EQ(shell.Finish(), 0);
}

TEST(UpdateDownload, nothing_is_downloaded_when_no_update_is_available) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    rig.Publish({"1.4.2", "the running version"});
    shell.Send(1, "update_download", {{"channel", "release"}});
    auto answer = shell.Answer(1);
    ASSERT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["state"], "up-to-date");
    // The run stops after the lookup: no "ready" and no "error" follows, as being up to date is
    // neither.
    EXPECT_EQ(progress_since(shell, 0), (nlohmann::json{{"checking", 0, 0, "Checking for a launcher update"}}));
    EXPECT_EQ(rig.server().Count(std::string(testkit::kFilesPrefix) + "Korvat-Setup-1.4.2.exe"), 0u);
    EXPECT_EQ(shell.Finish(), 0);
}

// The member names of the result of `id`'s answer, in the order printed.
std::vector<std::string> result_members(const std::string& out, int id) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // `ordered_json` keeps the members as printed, where `nlohmann::json` would sort them by
        // name and hide the very thing tested. With exceptions off, a line that is not JSON gives
        // a discarded value, which the next check skips.
        const auto value = nlohmann::ordered_json::parse(line, nullptr, false);
        // The order matters: on a const object `[]` may be used only for a member that exists, so
        // `contains` comes first. Events and failed answers drop out here too.
        if (!value.is_object() || !value.contains("id") || value["id"] != id || !value.contains("result")) continue;
        std::vector<std::string> names;
        for (const auto& member : value["result"].items()) names.push_back(member.key());
        return names;
    }
    // No such answer gives an empty list. The caller must rule that out, since two empty lists
    // would compare equal.
    return {};
}

// Takes the answer of a fresh download, of a check and of a download already done, which end on
// different paths but must print alike.
TEST(UpdateDownload, its_answer_is_the_status_object_of_update_check_in_the_same_member_order) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    rig.Publish({"1.5.0", content_of(1000)});
    shell.Send(1, "update_download", {{"channel", "release"}});
    ASSERT_EQ(shell.Answer(1)["ok"], true) << shell.Stdout();
    shell.Send(2, "update_check", {{"channel", "release"}});
    ASSERT_EQ(shell.Answer(2)["ok"], true) << shell.Stdout();
    shell.Send(3, "update_download", {{"channel", "release"}});  // already downloaded
    ASSERT_EQ(shell.Answer(3)["ok"], true) << shell.Stdout();
    EXPECT_EQ(shell.Finish(), 0);
    const auto check = result_members(shell.Stdout(), 2);
    ASSERT_GT(check.size(), 2u) << shell.Stdout();
    // Were the members sorted by name, any printer that sorts would pass the comparisons below
    // without keeping the order.
    ASSERT_FALSE(std::is_sorted(check.begin(), check.end())) << shell.Stdout();  // an order of its own
    EXPECT_EQ(result_members(shell.Stdout(), 1), check);
    EXPECT_EQ(result_members(shell.Stdout(), 3), check);
    // This compares the values, for which member order does not count; both answers describe the
    // update once it is downloaded.
    EXPECT_EQ(shell.Answer(1)["result"], shell.Answer(2)["result"]);
}

// An installer found in the folder is ready only once it passes the check again: a corrupt one
// (here one byte changed, the size right) is fetched anew, not answered "Already downloaded".
TEST(UpdateDownload, a_corrupt_installer_in_the_folder_is_checked_and_fetched_again) {
    UpdateRig rig;
    ShellRunner shell(rig.Args());
    const std::string content = content_of(1000);
    auto release = rig.Publish({"1.5.0", content});
    const auto dir = rig.updates_dir();
    const std::string name = "Korvat-Setup-1.5.0.exe";
    // No download has run yet, so the folder may not exist, and the stream below would then fail
    // without a word.
    std::filesystem::create_directories(dir);
    std::string corrupt = content;
    // Flips the lowest bit of one letter: byte 500 is a "q", as 3500 leaves 16 when divided by 26,
    // and becomes a "p".
    corrupt[500] = static_cast<char>(corrupt[500] ^ 1);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // first command is sent.
    std::ofstream(dir / name, std::ios::binary) << corrupt;

    for (int id : {1, 2}) {
        const std::size_t seen = shell.Events().size();
        shell.Send(id, "update_download", {{"channel", "release"}});
        ASSERT_EQ(shell.Answer(id)["ok"], true) << shell.Stdout();
        const auto progress = progress_since(shell, seen);
        ASSERT_FALSE(progress.empty());
        // The first call fetches the installer; the second finds the good one in place.
        EXPECT_EQ(progress.back()[3], id == 1 ? "Ready to install" : "Already downloaded") << progress.dump();
    }
    EXPECT_EQ(shell.Finish(), 0);
    // One request over both calls: the corrupt file caused the first, and the good one made a
    // second needless.
    EXPECT_EQ(rig.server().Requests(std::string(testkit::kFilesPrefix) + name).size(), 1u);
    EXPECT_EQ(korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote((dir / name).string())).substr(0, 64),
              release["sha256"]);
}

// The hashing threads start inside libcurl's write callback, which no exception may cross: a
// thread that cannot start fails the download through its own path (the answer, the "error"
// event, the update.log line), and the runner goes on answering.
TEST(UpdateDownload, a_hashing_thread_that_cannot_start_fails_the_download_and_nothing_else) {
    UpdateRig rig;
    ShellRunner shell(rig.Args({"--hash-thread-start", "fail"}));
    rig.Publish({"1.5.0", content_of(1000)});
    shell.Send(1, "update_download", {{"channel", "release"}});
    auto answer = shell.Answer(1);
    ASSERT_EQ(answer["ok"], false) << shell.Stdout() << shell.Stderr();
    const std::string text = answer["error"];
    // Only the beginning is compared, as what follows may hold the system's own reason.
    EXPECT_EQ(text.rfind("could not start the download: could not start a thread", 0), 0u) << text;
    auto events = shell.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["payload"]["phase"], "error");
    EXPECT_EQ(events.back()["payload"]["detail"], text);
    EXPECT_NE(rig.UpdateLog().find("download of 1.5.0 failed: " + text), std::string::npos);
    // A second command, of another kind, shows that the runner outlived the failure.
    shell.Send(2, "update_status");
    EXPECT_EQ(shell.Answer(2)["ok"], true);
    EXPECT_EQ(shell.Finish(), 0);
}

}  // namespace
