// Whole runs of the shipped korvat-launcher, each in a child process of its own with free ports,
// a data folder of its own and a time limit. Nothing is shortened: these are the real waits.
#include <gtest/gtest.h>


#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/launcher.h"
#include "base/ports.h"
#include "platform/process.h"
#include "testkit/child_process.h"
#include "support/machine_fixture.h"
#include "support/temp_folder.h"

namespace {

using korvat_test::ChildProcess;

// Applies to each wait on its own, so a test with several waits can take a multiple of these 20
// seconds before it fails.
constexpr int kLimitMs = 20000;

// Binary mode keeps the bytes as written, so a comparison with an exact text also sees line ends.
// A file that cannot be opened gives an empty string, which the checks for an expected text then
// report.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The line end after the last line adds no element: "a\n\nb\n" gives three, the middle one empty,
// and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Starts the built program with the test's port and folder. A run holds port_ and port_ + 1. Tests
// that need a second run give it another folder but the same port_, so that the port is all the
// two share.
class LauncherRun : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = korvat_test::FreePortPair();
        // 0 means that no pair was found. A fatal failure in SetUp keeps the test body from
        // running, so no child is started with port 0.
        ASSERT_NE(port_, 0);
    }
    // With `own_port` false the run takes its port from Launcher.cfg.
    bool Start(ChildProcess& child, const std::filesystem::path& data, std::vector<std::string> extra = {},
               bool own_port = true) {
        std::vector<std::string> args{"--data-dir", data.string(), "--no-launch"};
        if (own_port) args.insert(args.end(), {"--port", std::to_string(port_)});
        const auto game = korvat_test::TestGameArguments(data);
        args.insert(args.end(), game.begin(), game.end());
        // The extra arguments come last, after the fixture's own --port. The case with 70000
        // depends on this: --port is then given twice and the later value is the one judged.
        args.insert(args.end(), extra.begin(), extra.end());
        return child.Start(korvat_test::BuiltProgram("cli/korvat-launcher"), args);
    }
    // Looks for the detail of the second state message, which is written just before the run
    // settles into serving. Signals are sent after this point, so that they meet a run that is
    // fully up.
    static bool Serving(ChildProcess& child) {
        return child.WaitForStdout("Waiting for the game to finish loading", kLimitMs);
    }
    int port_ = 0;
    korvat_test::TempFolder data_;
};

TEST_F(LauncherRun, a_run_writes_the_default_settings_logs_both_ways_holds_both_ports_and_ends_with_130_on_sigint) {
    ChildProcess child;
    ASSERT_TRUE(Start(child, data_.path(), {"--ticket", "secret-ticket-text"}));
    ASSERT_TRUE(Serving(child)) << child.Stderr();

    // The folder started out empty, so the run itself wrote this file, and it has to match the
    // built-in text byte for byte.
    EXPECT_EQ(ReadAll(data_.path() / "Launcher.cfg"), Config::DefaultText);
    // Both ports are held: binding either fails with address in use.
    for (int p : {port_, port_ + 1}) {
        auto bound = Ports::BindLoopback(static_cast<std::uint16_t>(p));
        EXPECT_EQ(bound.kind, Ports::FailureKind::AddressInUse) << p;
        bound.socket.Reset();
    }
    child.Signal(platform::ProcessSignal::Interrupt);
    // The log is read only after the child has exited, so that its last lines are in the file.
    EXPECT_EQ(child.Wait(kLimitMs), 130);

    const std::string file = ReadAll(data_.path() / "logs" / "launcher.log");
    // The tag is padded to six characters and followed by one space before the separator. That is
    // why the searches in these tests have two spaces after "Error" and three after "Warn".
    // regex_match has to cover the whole line, not just a part.
    const std::regex line("\\d\\d:\\d\\d:\\d\\d  (Core  |Game  |Net   |Mods  |Warn  |Error |Debug ) \xE2\x80\xBA .*");
    const auto file_lines = Lines(file);
    // The loop below would pass on a file without lines, so an empty log has to fail here.
    ASSERT_FALSE(file_lines.empty());
    for (const auto& l : file_lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The same lines reach standard error, in the same order.
    EXPECT_EQ(Lines(child.Stderr()), file_lines);
    EXPECT_NE(file.find("Debug  \xE2\x80\xBA session settings: "), std::string::npos);
    // Shows that the option did reach the log with its value replaced. The next check alone would
    // also pass if the arguments were not logged at all.
    EXPECT_NE(file.find("--ticket <redacted>"), std::string::npos);
    EXPECT_EQ(file.find("secret-ticket-text"), std::string::npos);
    EXPECT_NE(file.find("loopback channels bound on 127.0.0.1:" + std::to_string(port_) + " and " +
                        std::to_string(port_ + 1)),
              std::string::npos);
    // Compares the whole of standard output: one JSON object per line, no log lines mixed in, and
    // no further state message when the run is stopped by a signal.
    EXPECT_EQ(Lines(child.Stdout()),
              (std::vector<std::string>{R"({"state":"loading","detail":"Waiting for BeamNG.drive to be started"})",
                                        R"({"state":"loading","detail":"Waiting for the game to finish loading"})"}));
}

TEST_F(LauncherRun, sigterm_stops_the_run_with_130_too) {
    ChildProcess child;
    ASSERT_TRUE(Start(child, data_.path()));
    ASSERT_TRUE(Serving(child)) << child.Stderr();
    child.Signal(platform::ProcessSignal::Terminate);
    // The code stands for a stop on request, not for the signal: by the shell's rule of 128 plus
    // the number, SIGTERM would give 128 + 15 = 143.
    EXPECT_EQ(child.Wait(kLimitMs), 130);
}

TEST_F(LauncherRun, a_second_run_on_the_same_port_ends_with_5) {
    ChildProcess first;
    ASSERT_TRUE(Start(first, data_.path()));
    ASSERT_TRUE(Serving(first)) << first.Stderr();

    // With a data folder of its own the second run can collide with the first over the port only,
    // not over files.
    korvat_test::TempFolder other;
    ChildProcess second;
    ASSERT_TRUE(Start(second, other.path()));
    EXPECT_EQ(second.Wait(kLimitMs), 5);
    const std::string text = "Another Korv-Launcher is already running on port " + std::to_string(port_) + " - closing";
    EXPECT_NE(second.Stderr().find("Error  \xE2\x80\xBA " + text), std::string::npos) << second.Stderr();
    // The refusal goes out twice with the same text: as an Error line for the log and as a state
    // message on standard output.
    EXPECT_NE(second.Stdout().find(R"({"state":"connect_failed","detail":")" + text + "\"}"), std::string::npos);

    first.Signal(platform::ProcessSignal::Interrupt);
    // The first run still ends in its normal way, so the refused one did not disturb it.
    EXPECT_EQ(first.Wait(kLimitMs), 130);
}

TEST_F(LauncherRun, a_foreign_listener_on_the_relay_port_ends_the_run_with_6_naming_its_owner) {
    // Only the second port of the pair is taken, so the run can bind the command port and has to
    // fail on the relay port.
    auto foreign = Ports::BindLoopback(static_cast<std::uint16_t>(port_ + 1));
    ASSERT_TRUE(foreign.socket.valid());
    ChildProcess child;
    ASSERT_TRUE(Start(child, data_.path()));
    EXPECT_EQ(child.Wait(kLimitMs), 6);
    // Held until the child has ended, because a port that came free earlier could let one of its
    // later attempts succeed.
    foreign.socket.Reset();

    const std::string p1 = std::to_string(port_ + 1);
    // This test process is the owner the message has to name, so the expected text depends on the
    // test program being called tests_runtime.
    const std::string owner = "tests_runtime (pid " + std::to_string(platform::CurrentProcessId()) + ")";
    const std::string text = "port " + p1 + " is in use by another program - " + owner +
                             " (check with: " + platform::PortOwnerCommand(static_cast<std::uint16_t>(port_ + 1)) +
                             "); multiplayer cannot work without it. Close that program, or set another \"Port\" in "
                             "Launcher.cfg and the same launcher port in the game's Korvat settings";
    EXPECT_NE(child.Stderr().find("Error  \xE2\x80\xBA " + text), std::string::npos) << child.Stderr();
    // The command port was let go again after each attempt.
    auto again = Ports::BindLoopback(static_cast<std::uint16_t>(port_));
    EXPECT_TRUE(again.socket.valid());
    again.socket.Reset();
}

TEST_F(LauncherRun, the_lock_of_a_launcher_that_was_killed_counts_as_free) {
    ChildProcess first;
    ASSERT_TRUE(Start(first, data_.path()));
    ASSERT_TRUE(Serving(first)) << first.Stderr();
    first.Signal(platform::ProcessSignal::Kill);
    // Kill cannot be handled, so the first run had no chance to release its lock. The expected
    // code follows from the signal: number 9 gives 128 + 9 = 137.
    EXPECT_EQ(first.Wait(kLimitMs), 128 + platform::SignalNumber(platform::ProcessSignal::Kill));

    korvat_test::TempFolder other;
    ChildProcess second;
    ASSERT_TRUE(Start(second, other.path()));
    ASSERT_TRUE(Serving(second)) << second.Stderr();
    second.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(second.Wait(kLimitMs), 130);
}

TEST_F(LauncherRun, launcher_cfg_that_is_not_json_ends_the_run_with_1_before_the_command_line_is_read) {
    // The closing brace is left out, so the text cannot be parsed. The temporary stream closes at
    // the end of this statement, so the file is complete before the child starts.
    std::ofstream(data_.path() / "Launcher.cfg") << "{ \"Port\": 4444, ";
    ChildProcess child;
    ASSERT_TRUE(Start(child, data_.path()));
    EXPECT_EQ(child.Wait(kLimitMs), 1);
    EXPECT_NE(child.Stderr().find(
                  "Error  \xE2\x80\xBA Launcher.cfg is not valid JSON; fix it, or delete it to start from the defaults"),
              std::string::npos)
        << child.Stderr();
    // The settings line reports the command line, so its absence shows that the run ended before
    // it got that far.
    EXPECT_EQ(child.Stderr().find("session settings"), std::string::npos);
}

// A value the run cannot use ends it at once with its code and an Error line, never a run that
// goes on without it. The shipped table has no permit signer yet, which every run says first.
TEST_F(LauncherRun, a_value_the_run_cannot_use_ends_it_at_once_with_its_code) {
    // The launcher's own port stops at 65534 because the run also takes the port after it: 65534 +
    // 1 = 65535 is the last one there is. A server needs a single port and may use 65535.
    struct {
        const char* name;
        const char* cfg;  // nullptr: none
        std::vector<std::string> args;
        int code;
        std::string error;
    } cases[] = {
        {"the launcher's port out of range", nullptr, {"--port", "70000"}, 64,
         "--port \"70000\" is not a port from 1 to 65534"},
        {"the port in Launcher.cfg out of range", R"({"Port": 65535})", {}, 64,
         "Launcher.cfg: Port 65535 is not a port from 1 to 65534"},
        {"a server without its port", nullptr, {"--server", "127.0.0.1:"}, 1,
         "--server \"127.0.0.1:\" is not host:port with a port from 1 to 65535"},
        {"a fingerprint that is not one", nullptr, {"--server", "127.0.0.1:1", "--server-fp", "abc"}, 1,
         "--server-fp \"abc\" is not 64 hex characters (SHA-256; ':' may separate them)"},
        {"a user folder that is a file", nullptr, {"--user-path", "@file"}, 1,
         "(Auth) could not write the loopback token to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvat_test::TempFolder data;
        if (c.cfg) std::ofstream(data.path() / "Launcher.cfg") << c.cfg;
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            // "@file" marks a path the table cannot know, since each case gets a new folder. It
            // becomes an ordinary file, below which no folder can be made, so writing the token
            // has to fail.
            if (a != "@file") continue;
            a = (data.path() / "user-file").string();
            std::ofstream(a) << "not a folder";
        }
        ChildProcess child;
        // A port on the command line replaces the one in Launcher.cfg before it is judged. The
        // fixture's --port is therefore left out when the case is about the file's value.
        const bool cfg_port = c.cfg && std::string(c.cfg).find("Port") != std::string::npos;
        ASSERT_TRUE(Start(child, data.path(), args, /*own_port=*/!cfg_port));
        EXPECT_EQ(child.Wait(kLimitMs), c.code) << child.Stderr();
        // Searches for a part of the line, so the last case can stop its text before the path,
        // which differs from run to run.
        EXPECT_NE(child.Stderr().find("Error  \xE2\x80\xBA " + c.error), std::string::npos) << child.Stderr();
        EXPECT_NE(child.Stderr().find("Warn   \xE2\x80\xBA This build holds no usable permit-signing key of the "
                                      "directory service (a release placeholder): every permit will be refused as "
                                      "not trusted"),
                  std::string::npos)
            << child.Stderr();
        // Matches the second state message only. The first one has other words, so this check does
        // not rule it out.
        EXPECT_EQ(child.Stdout().find("Waiting for the game"), std::string::npos);
    }
}

// A port the command line replaces is not judged: the run serves on the command line's port.
TEST_F(LauncherRun, a_port_in_launcher_cfg_out_of_range_is_not_judged_when_the_command_line_gives_one) {
    // The same value ends a run with 64 in the table above. Here Start adds --port, and no Error
    // line may appear either.
    std::ofstream(data_.path() / "Launcher.cfg") << R"({"Port": 65535})";
    ChildProcess child;
    ASSERT_TRUE(Start(child, data_.path()));
    ASSERT_TRUE(Serving(child)) << child.Stderr();
    child.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child.Wait(kLimitMs), 130);
    EXPECT_EQ(child.Stderr().find("Error"), std::string::npos) << child.Stderr();
}

TEST_F(LauncherRun, help_and_version_print_their_text_and_end_with_0_without_a_run) {
    for (const std::string option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        korvat_test::TempFolder data;
        ChildProcess child;
        // Started without the fixture's Start, so that --data-dir and the option under test are
        // the only arguments.
        ASSERT_TRUE(child.Start(korvat_test::BuiltProgram("cli/korvat-launcher"),
                                {"--data-dir", data.path().string(), option}));
        EXPECT_EQ(child.Wait(kLimitMs), 0) << child.Stderr();
        EXPECT_EQ(child.Stderr(), "");
        // Standard output is a text stream: Windows ends its lines with CR LF.
        std::string out = child.Stdout();
        std::erase(out, '\r');
        if (option == "--version") {
            // LauncherVersion runs in the test program, so the test and the launcher have to be
            // built from the same version.
            EXPECT_EQ(out, "korvat-launcher " + LauncherVersion() + "\n");
        } else {
            // rfind with position 0 can match only at the very beginning, which makes this a test
            // for how the text starts.
            EXPECT_EQ(out.rfind("Usage: korvat-launcher [options] [-- game arguments]\n", 0), 0u) << out;
            EXPECT_NE(out.find("  --data-dir DIR"), std::string::npos) << out;
        }
        EXPECT_FALSE(std::filesystem::exists(data.path() / "Launcher.cfg"));
        EXPECT_FALSE(std::filesystem::exists(data.path() / "logs"));
    }
}

// Without its value an option ends the run before anything is written: a --data-dir without
// one would otherwise put Launcher.cfg and logs/ beside the program.
TEST_F(LauncherRun, an_option_without_its_value_ends_the_run_before_anything_is_written) {
    // Without a usable --data-dir the launcher's folder is that of the program. The copy makes
    // this a temporary folder, where a stray file is noticed and the build folder stays untouched.
    std::filesystem::copy_file(korvat_test::BuiltProgram("cli/korvat-launcher"), data_.path() / "korvat-launcher");
    // The logs folder is there beforehand, so a missing launcher.log cannot be explained by a
    // missing folder.
    std::filesystem::create_directories(data_.path() / "logs");
    korvat_test::TempFolder cwd;
    for (const auto& [option, error] : std::vector<std::pair<std::string, std::string>>{
             {"--data-dir", "--data-dir needs a folder after it"}, {"--game-dir", "--game-dir needs a folder after it"}}) {
        SCOPED_TRACE(option);
        ChildProcess child;
        // The option stands last, so nothing follows it that could be taken for its value.
        ASSERT_TRUE(child.Start(data_.path() / "korvat-launcher", {"--no-launch", "--port", std::to_string(port_), option},
                                cwd.path()));
        EXPECT_EQ(child.Wait(kLimitMs), 1) << child.Stderr();
        // One line means the error alone: neither the session settings nor the warning about the
        // signing key came before it.
        EXPECT_EQ(Lines(child.Stderr()).size(), 1u) << child.Stderr();
        EXPECT_NE(child.Stderr().find("Error  \xE2\x80\xBA " + error), std::string::npos) << child.Stderr();
        EXPECT_FALSE(std::filesystem::exists(data_.path() / "Launcher.cfg"));
        EXPECT_FALSE(std::filesystem::exists(data_.path() / "logs" / "launcher.log"));
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    }
}

TEST_F(LauncherRun, a_ticket_in_a_form_the_launcher_does_not_take_reaches_no_log) {
    ChildProcess child;
    ASSERT_TRUE(Start(child, data_.path(),
                      {"--ticket=secret-ticket-text", "--account-ticket=secret-ticket-text", "--TICKET",
                       "secret-ticket-text"}));
    // An option the launcher does not know does not end the run, so these arguments pass through
    // the normal logging of a serving run.
    ASSERT_TRUE(Serving(child)) << child.Stderr();
    child.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child.Wait(kLimitMs), 130);
    const std::string file = ReadAll(data_.path() / "logs" / "launcher.log");
    // The option's name stays readable and only the part after "=" is replaced.
    EXPECT_NE(file.find("Unknown option: --ticket=<redacted>"), std::string::npos) << file;
    EXPECT_EQ(file.find("secret-ticket-text"), std::string::npos) << file;
    EXPECT_EQ(child.Stderr().find("secret-ticket-text"), std::string::npos) << child.Stderr();
}

TEST_F(LauncherRun, without_data_dir_the_launcher_folder_is_the_folder_of_the_program_name) {
    // Not the current folder: the folder part of element 0 of the argument vector.
    std::filesystem::copy_file(korvat_test::BuiltProgram("cli/korvat-launcher"), data_.path() / "korvat-launcher");
    // A current folder apart from the program's folder makes the two distinguishable: the files
    // have to appear beside the copy and not here.
    korvat_test::TempFolder cwd;
    ChildProcess child;
    std::vector<std::string> args{"--no-launch", "--port", std::to_string(port_)};
    const auto game = korvat_test::TestGameArguments(data_.path());
    args.insert(args.end(), game.begin(), game.end());
    // The fixture's Start would add --data-dir, which is the very option this test has to leave
    // out.
    ASSERT_TRUE(child.Start(data_.path() / "korvat-launcher", args, cwd.path()));
    ASSERT_TRUE(Serving(child)) << child.Stderr();
    child.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child.Wait(kLimitMs), 130);
    EXPECT_TRUE(std::filesystem::exists(data_.path() / "Launcher.cfg"));
    EXPECT_TRUE(std::filesystem::exists(data_.path() / "logs" / "launcher.log"));
    EXPECT_FALSE(std::filesystem::exists(cwd.path() / "Launcher.cfg"));
}

}  // namespace
