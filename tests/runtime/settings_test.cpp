// The three layers of a run's settings: built-in defaults, Launcher.cfg, the command line; each
// rejected value's line; the ticket's hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include "directory/guest.h"
#include "directory/join_ticket.h"
#include "korvat/core_api.h"
#include "platform/file.h"
#include "base/command_line.h"
#include "base/config.h"
#include "session/core_main.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/options.h"
#include "sink_capture.h"
#include "support/temp_folder.h"

namespace {

using Core::Options;
namespace fs = std::filesystem;

// The one fingerprint in its two spellings: kFp is the 64 lower-case digits a run stores,
// kFpColons the same 32 bytes in upper case with a colon between pairs. A test that passes
// kFpColons and expects kFp therefore checks that colons are dropped and letters are lowered.
const std::string kFp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFpColons =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// Options, launcher folder, log sinks and fault hook belong to the process, not to a test, so
// SetUp sets the first three afresh and TearDown takes the hook and the sinks away. A test that
// changes such state in a loop has to reset it between its rows by itself.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        core_prepare();
        LauncherDirectory(folder_.path() / "x");  // the launcher folder is folder_ itself
        runtime_test::StartCapture();
        Core::ResetOptions();
    }
    void TearDown() override {
        // Hooks in these tests capture locals of the test body by reference, so one left installed
        // by an early return would be called with dangling references by the next file operation.
        platform::SetFaultHook({});
        core_set_sinks(nullptr, nullptr);
    }
    // Loads `cfg` (none: no file) and parses "korvat-launcher" + args; returns the options.
    // As start-up does it: the members the command line replaces are passed over in the file.
    Options Run(const char* cfg, std::vector<std::string> args) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before Config::Load opens it. With a null `cfg` nothing on disk is touched: a
        // file left by an earlier Run is read again.
        if (cfg) std::ofstream(folder_.path() / "Launcher.cfg") << cfg;
        args.insert(args.begin(), "korvat-launcher");
        std::vector<char*> argv;
        // The pointers go into the strings of `args`, which is why the program name is inserted
        // first: an insertion after this loop could move the strings and leave argv dangling.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The file is loaded before the command line is parsed, so the later layer has the last
        // word: Port 5000 in the file and --port 6000 end as 6000.
        Config::Load(true, LauncherDirectory(),
                     Core::ScanCommandLine(static_cast<int>(args.size()), argv.data()).overridden_members);
        Core::ParseOptions(static_cast<int>(args.size()), argv.data(), Core::CurrentOptions());
        // Returned by value: the caller's options stay as they were when a later ResetOptions,
        // hand-over or Run changes the current ones.
        return Core::CurrentOptions();
    }
    // Config::Load on a thread of its own, so that a blocked open fails the test instead of
    // hanging it: the run's end code, -1 when it did not end, 0 when it waited on `cfg` (whose
    // open is then unblocked with a writer).
    static int LoadWithoutWaiting(const fs::path& cfg) {
        // The async policy matters: a deferred call would not start by itself, and wait_for would
        // report it as deferred instead of ready. The exceptions are turned into return values
        // inside the thread, so a single number tells the caller how the load ended.
        auto done = std::async(std::launch::async, [] {
            try {
                Config::Load(true, LauncherDirectory());
                return -1;
            } catch (const SessionFinishedException& e) {
                return e.code();
            }
        });
        if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
        // The future's destructor joins the thread, so returning while the load is still blocked
        // would hang the test after all. Opening the pipe for appending gives the blocked reader
        // its writer, and the wait below lets the load finish before the fixture's state goes
        // away.
        platform::AppendToFileOnce(cfg, "{}");
        done.wait();
        ADD_FAILURE() << "the run waited on Launcher.cfg";
        return 0;
    }
    // The Warn and Error lines, as "Warn: text" and "Error: text".
    static std::vector<std::string> Rejections() {
        // Grouped by tag, not by time: a warning logged after an error still comes first here.
        // Expected lists have to be written in that order, as they are compared element by
        // element.
        std::vector<std::string> out;
        for (const auto& m : runtime_test::MessagesTagged("Warn")) out.push_back("Warn: " + m);
        for (const auto& m : runtime_test::MessagesTagged("Error")) out.push_back("Error: " + m);
        return out;
    }
    // Built before SetUp runs and destroyed after TearDown, so the hook and the sinks are gone
    // before the folder object is.
    korvat_test::TempFolder folder_;
};

TEST_F(Settings, without_launcher_cfg_a_run_writes_the_default_text_and_keeps_the_built_in_defaults) {
    Options o = Run(nullptr, {});
    // Opened as binary so that the comparison is of the bytes on disk, without any newline
    // translation.
    std::ifstream in(folder_.path() / "Launcher.cfg", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, Config::DefaultText);
    // Pins the length apart from the content: the comparison above would still hold if the default
    // text changed, since both sides would change together.
    EXPECT_EQ(std::string(Config::DefaultText).size(), 123u);
    EXPECT_EQ(o.port, 4444);
    EXPECT_TRUE(o.server.empty());
    EXPECT_FALSE(o.no_launch);
    EXPECT_EQ(Core::CacheFolder(), folder_.path() / "cache");
    EXPECT_TRUE(Rejections().empty());
    // The written default reads back to the same settings, without a line.
    runtime_test::StartCapture();
    // Without this the second run would start from the options of the first, and 4444 would prove
    // nothing about the file being read back.
    Core::ResetOptions();
    // No text is passed, so the file that the first run wrote is still there and is the one
    // loaded.
    Options again = Run(nullptr, {});
    EXPECT_EQ(again.port, 4444);
    EXPECT_EQ(Core::CacheFolder(), folder_.path() / "cache");
    EXPECT_TRUE(Rejections().empty());
}

// One row of the layer table. `cfg` is written to disk as it stands, so it may be something other
// than an object, and `args` leaves out the program name, which Run puts in front.
struct Case {
    const char* name;
    const char* cfg;  // nullptr: no file
    std::vector<std::string> args;
    // Gets the options after both layers were applied. It checks the fields the row is about,
    // while `lines` has to match completely, so an unexpected warning fails the row even when the
    // values are right.
    std::function<void(const Options&)> check;
    std::vector<std::string> lines;  // the Warn lines, then the Error lines
};

// These rows are the ones a run survives. A wrong type for Port is here, with a warning and the
// default kept, whereas a number outside the range ends the run and belongs to the next table; a
// fingerprint of a wrong type ends the run too.
TEST_F(Settings, each_layer_overrides_the_one_before_and_each_rejected_value_has_its_line) {
    const std::vector<Case> cases = {
        {"cfg port", R"({"Port": 5000})", {}, [](const Options& o) { EXPECT_EQ(o.port, 5000); }, {}},
        {"cfg port as a whole float", R"({"Port": 5000.0})", {}, [](const Options& o) { EXPECT_EQ(o.port, 5000); }, {}},
        {"cfg port as a string keeps the default with a line", R"({"Port": "5000"})", {},
         [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Warn: Launcher.cfg: Port is a string, not a number; keeping 4444"}},
        {"cfg server as a number", R"({"DefaultServer": 7})", {}, [](const Options& o) { EXPECT_TRUE(o.server.empty()); },
         {"Warn: Launcher.cfg: DefaultServer is a number, not a string; ignored"}},
        {"cfg members of other types, each with its line",
         R"({"Port": [5000], "DefaultServer": {"host": "a"}, "CacheDirectory": true, "Name": null, "Dev": 1})", {},
         [](const Options& o) {
             // Five bad members give five warnings, so the first one does not stop the others from
             // being judged. The order of the lines is part of the expectation as well.
             EXPECT_EQ(o.port, 4444);
             EXPECT_TRUE(o.server.empty());
             EXPECT_TRUE(o.name.empty());
             EXPECT_FALSE(o.no_launch);
         },
         {"Warn: Launcher.cfg: Port is an array, not a number; keeping 4444",
          "Warn: Launcher.cfg: DefaultServer is an object, not a string; ignored",
          "Warn: Launcher.cfg: CacheDirectory is a boolean, not a string; ignored",
          "Warn: Launcher.cfg: Name is null, not a string; ignored",
          "Warn: Launcher.cfg: Dev is a number, not true or false; ignored"}},
        // What the command line replaces is not judged: its value would never be used.
        {"cfg values the command line overrides are not judged",
         R"({"Port": 70000, "DefaultServer": "nowhere", "ServerFingerprint": "x", "Name": 3, "Dev": "yes"})",
         {"--port", "6000", "--server", "a:1", "--server-fp", kFp, "--name", "Ada", "--dev"},
         [](const Options& o) {
             // Read from the file, 70000, "nowhere" and "x" would each end the run, and the number
             // for Name and the string for Dev would each log a warning. The empty list of lines
             // below shows that none of the five was looked at.
             EXPECT_EQ(o.port, 6000);
             EXPECT_EQ(o.server, "a:1");
             EXPECT_EQ(o.server_fingerprint, kFp);
             EXPECT_EQ(o.name, "Ada");
             EXPECT_TRUE(o.no_launch);
         },
         {}},
        {"command line over cfg", R"({"Port": 5000})", {"--port", "6000"},
         [](const Options& o) { EXPECT_EQ(o.port, 6000); }, {}},
        {"port with leading blank and sign", nullptr, {"--port", " +81"},
         [](const Options& o) { EXPECT_EQ(o.port, 81); }, {}},
        {"port 65534", nullptr, {"--port", "65534"}, [](const Options& o) { EXPECT_EQ(o.port, 65534); }, {}},
        {"cfg server", R"({"DefaultServer": "example.org:30814"})", {},
         [](const Options& o) { EXPECT_EQ(o.server, "example.org:30814"); }, {}},
        {"cfg fingerprint is normalised",
         R"({"ServerFingerprint": "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"})",
         {}, [](const Options& o) { EXPECT_EQ(o.server_fingerprint, kFp); }, {}},
        {"command-line fingerprint with colons", nullptr, {"--server-fp", kFpColons},
         [](const Options& o) { EXPECT_EQ(o.server_fingerprint, kFp); }, {}},
        {"server with the highest port", nullptr, {"--server", "host:65535"},
         [](const Options& o) { EXPECT_EQ(o.server, "host:65535"); }, {}},
        {"server in brackets", R"({"DefaultServer": "a:1"})", {"--server", "[::1]:30814"},
         [](const Options& o) { EXPECT_EQ(o.server, "[::1]:30814"); }, {}},
        {"cfg fingerprint empty or null means none", R"({"ServerFingerprint": ""})", {},
         [](const Options& o) { EXPECT_EQ(o.server_fingerprint, ""); }, {}},
        {"cfg name, also empty", R"({"Name": ""})", {"--name", "Ada"},
         [](const Options& o) { EXPECT_EQ(o.name, "Ada"); }, {}},
        {"a value that looks like an option is taken as the value", nullptr, {"--name", "--guest"},
         [](const Options& o) {
             // An option that takes a value takes the next argument whatever it looks like, so
             // --guest is used up as the name and does not also switch on the guest flag.
             EXPECT_EQ(o.name, "--guest");
             EXPECT_FALSE(o.guest);
         },
         {}},
        {"cfg dev turns on no-launch", R"({"Dev": true})", {}, [](const Options& o) { EXPECT_TRUE(o.no_launch); }, {}},
        {"cfg dev false is overridden by --dev", R"({"Dev": false})", {"--dev"},
         [](const Options& o) { EXPECT_TRUE(o.no_launch); }, {}},
        {"cfg dev of another type is ignored", R"({"Dev": "yes"})", {},
         [](const Options& o) { EXPECT_FALSE(o.no_launch); },
         {"Warn: Launcher.cfg: Dev is a string, not true or false; ignored"}},
        {"comments are allowed", "// settings\n{ /* the port */ \"Port\": 5001 // here\n}", {},
         [](const Options& o) { EXPECT_EQ(o.port, 5001); }, {}},
        {"a cfg that is not an object", "[1, 2]", {}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Warn: Launcher.cfg is not a JSON object; using the defaults"}},
        {"arguments after -- reach the game unchanged", nullptr, {"--", "--port", "1", "-gfx", "vk"},
         [](const Options& o) {
             // The separator ends the launcher's own parsing: the --port 1 behind it leaves the
             // launcher at 4444, and the separator itself is not handed on to the game.
             EXPECT_EQ(o.port, 4444);
             EXPECT_EQ(o.game_args, (std::vector<std::string>{"--port", "1", "-gfx", "vk"}));
         },
         {}},
        {"arguments after --game too", nullptr, {"--game", "--bogus"},
         [](const Options& o) { EXPECT_EQ(o.game_args, (std::vector<std::string>{"--bogus"})); }, {}},
        {"an unknown option is a warning and parsing goes on", nullptr, {"--bogus", "--guest"},
         [](const Options& o) { EXPECT_TRUE(o.guest); }, {"Warn: Unknown option: --bogus"}},
        {"verbose changes nothing", nullptr, {"-v", "--verbose"}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {}},
        {"the rest of the options", nullptr,
         {"--sni", "sni.example", "--server-name", "My Server", "--account-ticket", "--user-path", "/u",
          "--game-dir", "/g", "--verify-game", "STRICT", "--data-dir", "/elsewhere", "--no-launch"},
         [](const Options& o) {
             // Options with no row of their own are gathered here. --data-dir is accepted without
             // a warning although no field is checked for it: the folder is set by
             // SetLauncherFolderFromArguments, tested at the end. The verify level keeps the case
             // it was typed in.
             EXPECT_EQ(o.sni, "sni.example");
             EXPECT_EQ(o.server_name, "My Server");
             EXPECT_TRUE(o.account_ticket);
             EXPECT_EQ(o.user_path, std::optional<std::string>("/u"));
             EXPECT_EQ(o.game_dir, "/g");
             EXPECT_EQ(o.verify_level, std::optional<std::string>("STRICT"));
             EXPECT_TRUE(o.no_launch);
         },
         {}},
        {"a ticket in a form the launcher does not take is not shown", nullptr,
         {"--ticket=T0PS3CRET", "--account-ticket=T0PS3CRET", "-Ticket", "T0PS3CRET", "--guest"},
         [](const Options& o) {
             // None of the three forms fills the ticket, yet what follows may still be a secret.
             // The text after '=' is replaced in the warning, and the argument after -Ticket is
             // passed over without a line of its own. Parsing then goes on, as --guest shows.
             EXPECT_TRUE(o.ticket.empty());
             EXPECT_TRUE(o.guest);
         },
         {"Warn: Unknown option: --ticket=<redacted>", "Warn: Unknown option: --account-ticket=<redacted>",
          "Warn: Unknown option: -Ticket (a join ticket is given as --ticket TICKET)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row without a file would otherwise load the one the row before left, be it that row's
        // text or the default that a run writes when it finds none.
        fs::remove(folder_.path() / "Launcher.cfg");
        // A new capture for each row, so that Rejections holds the lines of this row alone.
        runtime_test::StartCapture();
        Core::ResetOptions();
        c.check(Run(c.cfg, c.args));
        EXPECT_EQ(Rejections(), c.lines);
    }
}

// A value the run cannot use ends it at once: going on would listen where the game does not
// look, join nothing, or trust the first certificate it meets.
TEST_F(Settings, a_port_server_or_fingerprint_that_cannot_be_used_ends_the_run_with_its_code) {
    // One digit short, with valid hex throughout, so the length is the sole reason to refuse it.
    const std::string fp63 = kFp.substr(1);
    // A bad or missing port gives 64 whether it comes from the file or the command line; the other
    // rows give 1. The ranges differ too: 65535 is refused as the launcher's own port, but the
    // table above accepts it as a server's port.
    struct {
        const char* name;
        const char* cfg;
        std::vector<std::string> args;
        int code;
        std::string error;
    } cases[] = {
        {"cfg port out of range", R"({"Port": 70000})", {}, 64,
         "Launcher.cfg: Port 70000 is not a port from 1 to 65534"},
        {"cfg port with a fraction", R"({"Port": 5000.5})", {}, 64,
         "Launcher.cfg: Port 5000.5 is not a port from 1 to 65534"},
        {"cfg port zero", R"({"Port": 0})", {}, 64, "Launcher.cfg: Port 0 is not a port from 1 to 65534"},
        {"cfg port 65535", R"({"Port": 65535})", {}, 64, "Launcher.cfg: Port 65535 is not a port from 1 to 65534"},
        {"command-line port not a number", R"({"Port": 5000})", {"--port", "12ab"}, 64,
         "--port \"12ab\" is not a port from 1 to 65534"},
        {"command-line port 65535", nullptr, {"-p", "65535"}, 64, "--port \"65535\" is not a port from 1 to 65534"},
        {"command-line port 0", nullptr, {"--port", "0"}, 64, "--port \"0\" is not a port from 1 to 65534"},
        {"port with trailing blank", nullptr, {"--port", "80 "}, 64, "--port \"80 \" is not a port from 1 to 65534"},
        {"-p as the last argument", nullptr, {"-p"}, 64, "-p needs a port after it"},
        {"cfg server without a colon", R"({"DefaultServer": "example.org"})", {}, 1,
         "Launcher.cfg: DefaultServer \"example.org\" is not host:port with a port from 1 to 65535"},
        {"cfg server with port 0", R"({"DefaultServer": "example.org:0"})", {}, 1,
         "Launcher.cfg: DefaultServer \"example.org:0\" is not host:port with a port from 1 to 65535"},
        {"server without a colon", R"({"DefaultServer": "a:1"})", {"--server", "b"}, 1,
         "--server \"b\" is not host:port with a port from 1 to 65535"},
        {"server ending in a colon", nullptr, {"--server", "host:"}, 1,
         "--server \"host:\" is not host:port with a port from 1 to 65535"},
        {"server port 0", nullptr, {"--server", "host:0"}, 1,
         "--server \"host:0\" is not host:port with a port from 1 to 65535"},
        {"server port 65536", nullptr, {"--server", "host:65536"}, 1,
         "--server \"host:65536\" is not host:port with a port from 1 to 65535"},
        {"server without a host", nullptr, {"--server", ":30814"}, 1,
         "--server \":30814\" is not host:port with a port from 1 to 65535"},
        {"--server as the last argument", nullptr, {"--server"}, 1, "--server needs host:port after it"},
        {"cfg fingerprint that does not normalise", R"({"ServerFingerprint": "x"})", {}, 1,
         "Launcher.cfg: ServerFingerprint \"x\" is not 64 hex characters (SHA-256)"},
        {"cfg fingerprint of another type", R"({"ServerFingerprint": 123})", {}, 1,
         "Launcher.cfg: ServerFingerprint 123 is not 64 hex characters (SHA-256)"},
        {"command-line fingerprint that does not normalise", nullptr, {"--server-fp", "abc"}, 1,
         "--server-fp \"abc\" is not 64 hex characters (SHA-256; ':' may separate them)"},
        {"command-line fingerprint of 63 digits", nullptr, {"--server-fp", fp63}, 1,
         "--server-fp \"" + fp63 + "\" is not 64 hex characters (SHA-256; ':' may separate them)"},
        {"--server-fp as the last argument", nullptr, {"--server-fp"}, 1,
         "--server-fp needs a SHA-256 fingerprint after it"},
        // Any option without its value: the run would go on without what was asked for.
        {"--server-name as the last argument", nullptr, {"--server-name"}, 1,
         "--server-name needs the server's name after it"},
        {"--data-dir as the last argument", nullptr, {"--data-dir"}, 1, "--data-dir needs a folder after it"},
        {"--ticket as the last argument", nullptr, {"--ticket"}, 1, "--ticket needs a join ticket after it"},
        {"--cache-dir as the last argument", nullptr, {"--cache-dir"}, 1, "--cache-dir needs a folder after it"},
        {"--verify-game as the last argument", nullptr, {"--verify-game"}, 1,
         "--verify-game needs off, size, scripts, full or strict after it"},
        {"an option's value is no option: the file's port is still judged", R"({"Port": 70000})",
         {"--name", "--port"}, 64, "Launcher.cfg: Port 70000 is not a port from 1 to 65534"},
        {"--port given in the file as well", R"({"Port": 5000})", {"--port"}, 64, "--port needs a port after it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder_.path() / "Launcher.cfg");
        runtime_test::StartCapture();
        // The end code outlives a run. Without the reset, the ExitCode check below could be met by
        // the code of the row before, as many neighbouring rows share one.
        Core::ResetEndState();
        Core::ResetOptions();
        try {
            Run(c.cfg, c.args);
            // Adds a failure without returning, unlike FAIL, so the checks below and the remaining
            // rows still run.
            ADD_FAILURE() << "the run went on";
        } catch (const SessionFinishedException& e) {
            EXPECT_EQ(e.code(), c.code);
        }
        // The code is kept in two places, the exception and the stored end state, and both have to
        // agree.
        EXPECT_EQ(Core::ExitCode(), c.code);
        // The whole list is compared: one error and no warning, so a run that ends reports its
        // reason once.
        EXPECT_EQ(Rejections(), std::vector<std::string>{"Error: " + c.error});
        // No row passes a usable fingerprint, so anything found here would be a refused value that
        // was stored before it was judged.
        EXPECT_TRUE(Core::CurrentOptions().server_fingerprint.empty());
    }
    // The last row leaves an end code behind, which later tests in this process would otherwise
    // start with.
    Core::ResetEndState();
}

TEST_F(Settings, cache_folder_comes_from_cfg_then_the_command_line_and_is_absolute_and_normalised) {
    // Relative folders count from the launcher folder, not from the working folder, also when they
    // come from the command line: "../beside" lands next to `base`. Dots are resolved in the text,
    // so "mods/./here/../there" becomes mods/there without any of these folders existing.
    const fs::path base = folder_.path();
    struct {
        const char* cfg;
        std::vector<std::string> args;
        fs::path expected;
    } cases[] = {
        {R"({"CacheDirectory": "./cache"})", {}, base / "cache"},
        {R"({"CacheDirectory": "mods/./here/../there"})", {}, base / "mods" / "there"},
        // A root-relative folder is on the launcher folder's drive on Windows.
        {R"({"CacheDirectory": "/abs/cache/"})", {}, base.root_name() / "/abs/cache"},
        {R"({"CacheDirectory": ""})", {}, base / "cache"},
        {R"({"CacheDirectory": "/abs/cache"})", {"--cache-dir", "../beside"}, base.parent_path() / "beside"},
        {nullptr, {"--cache-dir", "/c/d/"}, base.root_name() / "/c/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg ? c.cfg : "no cfg");
        // The last row has no file of its own and would otherwise load the CacheDirectory of the
        // row before it.
        fs::remove(base / "Launcher.cfg");
        Core::ResetOptions();
        Run(c.cfg, c.args);
        // Paths compare by their elements and a trailing slash counts as one, so "/abs/cache/"
        // passes only if its slash was removed.
        EXPECT_EQ(Core::CacheFolder(), c.expected);
        EXPECT_TRUE(Core::CacheFolder().is_absolute());
    }
}

TEST_F(Settings, the_settings_line_shows_the_command_line_with_the_ticket_redacted) {
    // The ticket appears in the separate and the '=' form, with one dash and in upper case.
    // --account-ticket without '=' is a plain flag, so the --guest behind it has to stay readable
    // instead of being hidden as its value.
    Run(nullptr, {"--name", "Ada", "--ticket", "T0PS3CRET", "--ticket=T0PS3CRET", "--ACCOUNT-TICKET=T0PS3CRET",
                  "-ticket", "T0PS3CRET", "--account-ticket", "--guest"});
    const auto debug = runtime_test::MessagesTagged("Debug");
    // Stops the test here if nothing was logged, since front() on an empty vector is undefined.
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(),
              "session settings: korvat-launcher --name Ada --ticket <redacted> --ticket=<redacted> "
              "--ACCOUNT-TICKET=<redacted> -ticket <redacted> --account-ticket --guest");
    // All captured lines are searched, not just the settings line, because the forms the parser
    // does not know are also named in warnings.
    for (const auto& line : runtime_test::Logs()) EXPECT_EQ(line.find("T0PS3CRET"), std::string::npos) << line;
    // With --ticket as the last argument there is no value to hide: the text ends there, without a
    // placeholder and without reading the null that closes argv.
    std::vector<std::string> last{"prog", "--ticket"};
    std::vector<char*> argv{last[0].data(), last[1].data(), nullptr};
    EXPECT_EQ(Core::CommandLineForLog(2, argv.data()), "prog --ticket");
}

TEST_F(Settings, the_ticket_reaches_only_the_slot_and_is_taken_once) {
    Options o = Run(nullptr, {"--ticket", "T1", "--account-ticket", "--guest"});
    EXPECT_EQ(o.ticket, "T1");
    // Moves the ticket out of the options into the pending slot and passes on the guest flag. `o`
    // is a copy, so the emptied ticket has to be looked for in CurrentOptions.
    Core::HandOverJoinTicket();
    EXPECT_TRUE(Core::CurrentOptions().ticket.empty());
    EXPECT_TRUE(Directory::IsGuest());
    EXPECT_TRUE(Directory::PendingJoinTicket().HasTicket());
    // Taking empties the slot but leaves its account flag, so a second Take gives an empty ticket,
    // not an error.
    auto taken = Directory::PendingJoinTicket().Take();
    EXPECT_EQ(taken.ticket, "T1");
    EXPECT_TRUE(taken.account);
    EXPECT_FALSE(Directory::PendingJoinTicket().HasTicket());
    EXPECT_TRUE(Directory::PendingJoinTicket().IsAccountTicket());  // the flag stays
    EXPECT_TRUE(Directory::PendingJoinTicket().Take().ticket.empty());

    // A run without a ticket stores an empty one: nothing of the earlier run survives.
    Directory::PendingJoinTicket().Set("left over", false);
    Core::ResetOptions();
    Run(nullptr, {});
    // The hand-over is made even when there is no ticket: storing the empty one is what overwrites
    // "left over", and the guest flag of the first run is cleared in the same way.
    Core::HandOverJoinTicket();
    EXPECT_FALSE(Directory::PendingJoinTicket().HasTicket());
    EXPECT_FALSE(Directory::IsGuest());
}

TEST_F(Settings, a_launcher_cfg_that_cannot_be_read_ends_the_run_with_1) {
    // The file has to exist, as a missing one would be replaced by the defaults instead of being
    // reported as unreadable.
    std::ofstream(folder_.path() / "Launcher.cfg") << "{}";
    // A non-zero result makes the operation fail and 0 lets it through. Filtering on operation and
    // name confines the failure to opening the settings file, and does not depend on permissions,
    // which a privileged user could bypass.
    platform::SetFaultHook([](platform::FileOp op, const fs::path& p) {
        return op == platform::FileOp::Open && p.filename() == "Launcher.cfg" ? 13 : 0;
    });
    try {
        Config::Load(true, LauncherDirectory());
        FAIL() << "the run went on";
    } catch (const SessionFinishedException& e) {
        EXPECT_EQ(e.code(), 1);
    }
    EXPECT_EQ(Core::ExitCode(), 1);
    EXPECT_EQ(runtime_test::MessagesTagged("Error"),
              (std::vector<std::string>{"Launcher.cfg is there but cannot be read; check its permissions, or delete "
                                        "it to start from the defaults"}));
}

TEST_F(Settings, a_launcher_cfg_that_cannot_be_written_ends_the_run_with_1) {
    // The last part counts as the program's name, so the launcher folder becomes "missing", which
    // does not exist. Reading finds no file, and writing the defaults then fails for want of a
    // folder.
    LauncherDirectory(folder_.path() / "missing" / "x");
    EXPECT_THROW(Config::Load(true, LauncherDirectory()), SessionFinishedException);
    EXPECT_EQ(Core::ExitCode(), 1);
    const auto errors = runtime_test::MessagesTagged("Error");
    // Has to be an ASSERT, as the next check indexes the first element.
    ASSERT_EQ(errors.size(), 1u);
    // The data folder it tried, not the working folder.
    EXPECT_EQ(errors[0], "Could not write Launcher.cfg in " + (folder_.path() / "missing").string() +
                             "; the launcher needs to be able to write there");
}

// A run cut off while it writes the default settings leaves no file or a whole one: the text
// goes to a side file that then replaces the target.
TEST_F(Settings, the_default_launcher_cfg_is_written_through_a_side_file) {
    const fs::path cfg = folder_.path() / "Launcher.cfg";
    std::vector<fs::path> written;
    // Only the rename is refused; the writes before it really happen, so the side file has been
    // made by the time the run ends.
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        if (op == platform::FileOp::Rename) written.push_back(p);
        return op == platform::FileOp::Rename ? 5 : 0;  // the crash before the replace
    });
    EXPECT_THROW(Config::Load(true, LauncherDirectory()), SessionFinishedException);
    platform::SetFaultHook({});
    EXPECT_FALSE(fs::exists(cfg));
    // Shows that the rename was reached. Without it, a write that failed earlier would also leave
    // no settings file and pass the check above.
    EXPECT_FALSE(written.empty());
    // Counts the entries of the folder: zero means that the side file is gone too, not just that
    // the target is absent.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 0);
}

// Neither a folder nor a FIFO that nobody writes to holds the run: it ends with 1 at once and
// says what is wrong.
TEST_F(Settings, a_launcher_cfg_that_is_not_a_regular_file_ends_the_run_with_1_without_waiting) {
    const fs::path cfg = folder_.path() / "Launcher.cfg";
    struct {
        const char* name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a folder", [&] { fs::create_directories(cfg); },
         "Launcher.cfg is not a regular file (a folder); delete it to start from the defaults"},
        {"a FIFO", [&] { ASSERT_EQ(platform::MakeNamedPipe(cfg), 0); },
         "Launcher.cfg is not a regular file (a pipe, socket or device); delete it to start from the defaults"},
        {"a link to a FIFO",
         [&] {
             // The pipe lies under another name and the settings name is a link to it. The
             // expected text is the same as for a pipe in place, so the kind is judged by what the
             // link leads to.
             ASSERT_EQ(platform::MakeNamedPipe(folder_.path() / "fifo"), 0);
             fs::create_symlink(folder_.path() / "fifo", cfg);
         },
         "Launcher.cfg is not a regular file (a pipe, socket or device); delete it to start from the defaults"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all because the row before may have left a folder. On a link it removes the link
        // and not its target, so the pipe behind it is removed separately below.
        fs::remove_all(cfg);
        fs::remove_all(folder_.path() / "fifo");
        runtime_test::StartCapture();
        Core::ResetEndState();
        c.make();
        EXPECT_EQ(LoadWithoutWaiting(cfg), 1);
        EXPECT_EQ(runtime_test::MessagesTagged("Error"), std::vector<std::string>{c.error});
    }
    fs::remove_all(cfg);
    Core::ResetEndState();
}

// A FIFO put in place of the file between the checks of its status and its open is judged by
// the open itself: the run ends with 1 at once instead of waiting for a writer.
TEST_F(Settings, a_fifo_swapped_in_for_launcher_cfg_after_its_checks_ends_the_run_with_1_without_waiting) {
    const fs::path cfg = folder_.path() / "Launcher.cfg";
    std::ofstream(cfg) << "{}";
    Core::ResetEndState();
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        // The hook runs at the open, after the status checks have seen a regular file. The
        // is_regular_file condition makes the swap happen once: a later open of the same name,
        // such as the one that ends a wait, finds the pipe and leaves it.
        if (op == platform::FileOp::Open && p.filename() == "Launcher.cfg" && fs::is_regular_file(cfg)) {
            fs::remove(cfg);
            EXPECT_EQ(platform::MakeNamedPipe(cfg), 0);
        }
        // Zero lets the real open go ahead on the pipe, so the refusal comes from the file layer
        // and not from the hook.
        return 0;
    });
    EXPECT_EQ(LoadWithoutWaiting(cfg), 1);
    platform::SetFaultHook({});
    // The text is the general one for an unreadable file, not the one that names a pipe: that one
    // belongs to the checks before the open, and these had passed.
    EXPECT_EQ(runtime_test::MessagesTagged("Error"),
              std::vector<std::string>{"Launcher.cfg is there but cannot be read; check its permissions, or delete it "
                                       "to start from the defaults"});
    fs::remove_all(cfg);
    Core::ResetEndState();
}

TEST_F(Settings, data_dir_sets_the_launcher_folder_the_last_pair_winning) {
    // The expected folders end in a slash, whether or not the argument did. Without a pair the
    // folder part of the program's path is used: "/bin/prog" gives "/bin/" and a bare "prog" gives
    // an empty path. A final --data-dir without a value leaves the earlier pair in force here,
    // while ParseOptions ends the run over it.
    struct {
        std::vector<std::string> args;
        fs::path expected;
    } cases[] = {
        {{"/bin/prog", "--data-dir", "/a", "--data-dir", "/b"}, "/b/"},
        {{"/bin/prog", "--data-dir", "/a/"}, "/a/"},
        {{"/bin/prog", "--data-dir", "/a", "--data-dir"}, "/a/"},
        {{"/bin/prog"}, "/bin/"},
        {{"prog"}, ""},
    };
    // The rows are not const, because argv needs pointers to writable characters.
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Core::SetLauncherFolderFromArguments(static_cast<int>(c.args.size()), argv.data());
        EXPECT_EQ(LauncherDirectory(), c.expected) << c.args.back();
    }
}

}  // namespace
