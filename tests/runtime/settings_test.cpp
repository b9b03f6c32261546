// The three layers of a run's settings: built-in defaults, Launcher.cfg, the command line; each
// rejected value's line; the ticket's hand-over.
#include <gtest/gtest.h>

#include <fstream>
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

const std::string kFp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFpColons =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        core_prepare();
        LauncherDirectory(folder_.path() / "x");  // the launcher folder is folder_ itself
        runtime_test::StartCapture();
        Core::ResetOptions();
    }
    void TearDown() override {
        platform::SetFaultHook({});
        core_set_sinks(nullptr, nullptr);
    }
    // Loads `cfg` (none: no file) and parses "korvat-launcher" + args; returns the options.
    Options Run(const char* cfg, std::vector<std::string> args) {
        if (cfg) std::ofstream(folder_.path() / "Launcher.cfg") << cfg;
        Config::Load(true, LauncherDirectory());
        args.insert(args.begin(), "korvat-launcher");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Core::ParseOptions(static_cast<int>(args.size()), argv.data(), Core::CurrentOptions());
        return Core::CurrentOptions();
    }
    // The Warn and Error lines, as "Warn: text" and "Error: text".
    static std::vector<std::string> Rejections() {
        std::vector<std::string> out;
        for (const auto& m : runtime_test::MessagesTagged("Warn")) out.push_back("Warn: " + m);
        for (const auto& m : runtime_test::MessagesTagged("Error")) out.push_back("Error: " + m);
        return out;
    }
    korvat_test::TempFolder folder_;
};

TEST_F(Settings, without_launcher_cfg_a_run_writes_the_default_text_and_keeps_the_built_in_defaults) {
    Options o = Run(nullptr, {});
    std::ifstream in(folder_.path() / "Launcher.cfg", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, Config::DefaultText);
    EXPECT_EQ(std::string(Config::DefaultText).size(), 123u);
    EXPECT_EQ(o.port, 4444);
    EXPECT_TRUE(o.server.empty());
    EXPECT_FALSE(o.no_launch);
    EXPECT_EQ(Core::CacheFolder(), folder_.path() / "cache");
    EXPECT_TRUE(Rejections().empty());
    // The written default reads back to the same settings, without a line.
    runtime_test::StartCapture();
    Core::ResetOptions();
    Options again = Run(nullptr, {});
    EXPECT_EQ(again.port, 4444);
    EXPECT_EQ(Core::CacheFolder(), folder_.path() / "cache");
    EXPECT_TRUE(Rejections().empty());
}

struct Case {
    const char* name;
    const char* cfg;  // nullptr: no file
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
    std::vector<std::string> lines;  // the Warn lines, then the Error lines
};

TEST_F(Settings, each_layer_overrides_the_one_before_and_each_rejected_value_has_its_line) {
    const std::vector<Case> cases = {
        {"cfg port", R"({"Port": 5000})", {}, [](const Options& o) { EXPECT_EQ(o.port, 5000); }, {}},
        {"cfg port as a whole float", R"({"Port": 5000.0})", {}, [](const Options& o) { EXPECT_EQ(o.port, 5000); }, {}},
        {"cfg port out of range", R"({"Port": 70000})", {}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Warn: Launcher.cfg: Port 70000 is not a port from 1 to 65534; keeping 4444"}},
        {"cfg port with a fraction", R"({"Port": 5000.5})", {}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Warn: Launcher.cfg: Port 5000.5 is not a port from 1 to 65534; keeping 4444"}},
        {"cfg port zero", R"({"Port": 0})", {}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Warn: Launcher.cfg: Port 0 is not a port from 1 to 65534; keeping 4444"}},
        {"cfg port as a string is ignored silently", R"({"Port": "5000"})", {},
         [](const Options& o) { EXPECT_EQ(o.port, 4444); }, {}},
        {"command line over cfg", R"({"Port": 5000})", {"--port", "6000"},
         [](const Options& o) { EXPECT_EQ(o.port, 6000); }, {}},
        {"rejected command-line port keeps the cfg's", R"({"Port": 5000})", {"--port", "12ab"},
         [](const Options& o) { EXPECT_EQ(o.port, 5000); },
         {"Error: --port \"12ab\" is not a port from 1 to 65534; keeping 5000"}},
        {"port 65535", nullptr, {"-p", "65535"}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Error: --port \"65535\" is not a port from 1 to 65534; keeping 4444"}},
        {"port 0", nullptr, {"--port", "0"}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Error: --port \"0\" is not a port from 1 to 65534; keeping 4444"}},
        {"port with trailing blank", nullptr, {"--port", "80 "}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Error: --port \"80 \" is not a port from 1 to 65534; keeping 4444"}},
        {"port with leading blank and sign", nullptr, {"--port", " +81"},
         [](const Options& o) { EXPECT_EQ(o.port, 81); }, {}},
        {"port 65534", nullptr, {"--port", "65534"}, [](const Options& o) { EXPECT_EQ(o.port, 65534); }, {}},
        {"-p as the last argument", nullptr, {"-p"}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Error: -p needs a port after it"}},
        {"cfg server", R"({"DefaultServer": "example.org:30814"})", {},
         [](const Options& o) { EXPECT_EQ(o.server, "example.org:30814"); }, {}},
        {"cfg server without a colon", R"({"DefaultServer": "example.org"})", {},
         [](const Options& o) { EXPECT_EQ(o.server, ""); },
         {"Warn: Launcher.cfg: DefaultServer \"example.org\" is not host:port; ignored"}},
        {"command-line server without a colon keeps the cfg's", R"({"DefaultServer": "a:1"})", {"--server", "b"},
         [](const Options& o) { EXPECT_EQ(o.server, "a:1"); }, {"Error: --server \"b\" is not host:port"}},
        {"server ending in a colon is accepted here", nullptr, {"--server", "host:"},
         [](const Options& o) { EXPECT_EQ(o.server, "host:"); }, {}},
        {"cfg fingerprint that does not normalise", R"({"ServerFingerprint": "x"})", {},
         [](const Options& o) { EXPECT_EQ(o.server_fingerprint, ""); },
         {"Warn: Launcher.cfg: ServerFingerprint \"x\" is not 64 hex characters (SHA-256); ignored"}},
        {"cfg fingerprint is normalised",
         R"({"ServerFingerprint": "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"})",
         {}, [](const Options& o) { EXPECT_EQ(o.server_fingerprint, kFp); }, {}},
        {"command-line fingerprint with colons", nullptr, {"--server-fp", kFpColons},
         [](const Options& o) { EXPECT_EQ(o.server_fingerprint, kFp); }, {}},
        {"command-line fingerprint that does not normalise", nullptr, {"--server-fp", "abc"},
         [](const Options& o) { EXPECT_EQ(o.server_fingerprint, ""); },
         {"Error: --server-fp \"abc\" is not 64 hex characters (SHA-256; ':' may separate them)"}},
        {"cfg name, also empty", R"({"Name": ""})", {"--name", "Ada"},
         [](const Options& o) { EXPECT_EQ(o.name, "Ada"); }, {}},
        {"a value that looks like an option is taken as the value", nullptr, {"--name", "--guest"},
         [](const Options& o) {
             EXPECT_EQ(o.name, "--guest");
             EXPECT_FALSE(o.guest);
         },
         {}},
        {"cfg dev turns on no-launch", R"({"Dev": true})", {}, [](const Options& o) { EXPECT_TRUE(o.no_launch); }, {}},
        {"cfg dev false is overridden by --dev", R"({"Dev": false})", {"--dev"},
         [](const Options& o) { EXPECT_TRUE(o.no_launch); }, {}},
        {"cfg dev of another type is ignored", R"({"Dev": "yes"})", {},
         [](const Options& o) { EXPECT_FALSE(o.no_launch); }, {}},
        {"comments are allowed", "// settings\n{ /* the port */ \"Port\": 5001 // here\n}", {},
         [](const Options& o) { EXPECT_EQ(o.port, 5001); }, {}},
        {"a cfg that is not an object", "[1, 2]", {}, [](const Options& o) { EXPECT_EQ(o.port, 4444); },
         {"Warn: Launcher.cfg is not a JSON object; using the defaults"}},
        {"arguments after -- reach the game unchanged", nullptr, {"--", "--port", "1", "-gfx", "vk"},
         [](const Options& o) {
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
             EXPECT_EQ(o.sni, "sni.example");
             EXPECT_EQ(o.server_name, "My Server");
             EXPECT_TRUE(o.account_ticket);
             EXPECT_EQ(o.user_path, std::optional<std::string>("/u"));
             EXPECT_EQ(o.game_dir, "/g");
             EXPECT_EQ(o.verify_level, std::optional<std::string>("STRICT"));
             EXPECT_TRUE(o.no_launch);
         },
         {}},
        {"an option without its value as the last argument", nullptr, {"--server-name"},
         [](const Options& o) { EXPECT_EQ(o.server_name, ""); },
         {"Error: --server-name needs the server's name after it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder_.path() / "Launcher.cfg");
        runtime_test::StartCapture();
        Core::ResetOptions();
        c.check(Run(c.cfg, c.args));
        EXPECT_EQ(Rejections(), c.lines);
    }
}

TEST_F(Settings, cache_folder_comes_from_cfg_then_the_command_line_and_is_absolute_and_normalised) {
    const fs::path base = folder_.path();
    struct {
        const char* cfg;
        std::vector<std::string> args;
        fs::path expected;
    } cases[] = {
        {R"({"CacheDirectory": "./cache"})", {}, base / "cache"},
        {R"({"CacheDirectory": "mods/./here/../there"})", {}, base / "mods" / "there"},
        {R"({"CacheDirectory": "/abs/cache/"})", {}, "/abs/cache"},
        {R"({"CacheDirectory": ""})", {}, base / "cache"},
        {R"({"CacheDirectory": "/abs/cache"})", {"--cache-dir", "../beside"}, base.parent_path() / "beside"},
        {nullptr, {"--cache-dir", "/c/d/"}, "/c/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg ? c.cfg : "no cfg");
        fs::remove(base / "Launcher.cfg");
        Core::ResetOptions();
        Run(c.cfg, c.args);
        EXPECT_EQ(Core::CacheFolder(), c.expected);
        EXPECT_TRUE(Core::CacheFolder().is_absolute());
    }
}

TEST_F(Settings, the_settings_line_shows_the_command_line_with_the_ticket_redacted) {
    Run(nullptr, {"--name", "Ada", "--ticket", "T0PS3CRET", "--ticket"});
    const auto debug = runtime_test::MessagesTagged("Debug");
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "session settings: korvat-launcher --name Ada --ticket <redacted> --ticket");
    for (const auto& line : runtime_test::Logs()) EXPECT_EQ(line.find("T0PS3CRET"), std::string::npos) << line;
}

TEST_F(Settings, the_ticket_reaches_only_the_slot_and_is_taken_once) {
    Options o = Run(nullptr, {"--ticket", "T1", "--account-ticket", "--guest"});
    EXPECT_EQ(o.ticket, "T1");
    Core::HandOverJoinTicket();
    EXPECT_TRUE(Core::CurrentOptions().ticket.empty());
    EXPECT_TRUE(Directory::IsGuest());
    EXPECT_TRUE(Directory::PendingJoinTicket().HasTicket());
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
    Core::HandOverJoinTicket();
    EXPECT_FALSE(Directory::PendingJoinTicket().HasTicket());
    EXPECT_FALSE(Directory::IsGuest());
}

TEST_F(Settings, a_launcher_cfg_that_cannot_be_read_ends_the_run_with_1) {
    std::ofstream(folder_.path() / "Launcher.cfg") << "{}";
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
    LauncherDirectory(folder_.path() / "missing" / "x");
    EXPECT_THROW(Config::Load(true, LauncherDirectory()), SessionFinishedException);
    EXPECT_EQ(Core::ExitCode(), 1);
    const auto errors = runtime_test::MessagesTagged("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Could not write Launcher.cfg in " + fs::current_path().string() +
                             "; the launcher needs to be able to write there");
}

TEST_F(Settings, a_folder_named_launcher_cfg_counts_as_an_unreadable_file) {
    fs::create_directories(folder_.path() / "Launcher.cfg");
    EXPECT_THROW(Config::Load(true, LauncherDirectory()), SessionFinishedException);
    EXPECT_EQ(Core::ExitCode(), 1);
}

TEST_F(Settings, data_dir_sets_the_launcher_folder_the_last_pair_winning) {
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
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Core::SetLauncherFolderFromArguments(static_cast<int>(c.args.size()), argv.data());
        EXPECT_EQ(LauncherDirectory(), c.expected) << c.args.back();
    }
}

}  // namespace
