// The small commands: the pin of a server's certificate, the start at sign-in, the folders and
// addresses the page shows, and the ends of the application.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dispatch/invoke_handler.h"
#include "fakes.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "link/known_servers.h"
#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "tray/tray.h"
#include "session/running.h"
#include "session/session_flag.h"
#include "session/session_timings.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SmallCommands : public ::testing::Test {
protected:
    fs::path local() const { return temp_.path() / "local"; }
    fs::path cache() const { return local() / "Korvat" / "helper" / "cache"; }
    fs::path pins() const { return cache() / "known_servers.json"; }
    void WritePins(const std::string& text) {
        fs::create_directories(cache());
        std::ofstream(pins(), std::ios::binary) << text;
    }
    // One command through the runner; its answer line.
    json Run(const std::string& cmd, const json& args, std::vector<std::string> extra = {}) {
        std::vector<std::string> options = {"--data-dir", local().string()};
        options.insert(options.end(), extra.begin(), extra.end());
        korvat_test::ShellRunner shell(options);
        shell.Send(1, cmd, args);
        json answer = shell.Answer(1);
        last_exit_ = shell.Finish();
        last_lines_ = shell.Lines();
        return answer;
    }
    static json Ok() { return {{"id", 1}, {"ok", true}, {"result", nullptr}}; }
    static json Error(const std::string& text) { return {{"id", 1}, {"ok", false}, {"error", text}}; }

    korvat_test::TempFolder temp_;
    int last_exit_ = -1;
    std::vector<json> last_lines_;
};

TEST_F(SmallCommands, trust_server_certificate_checks_the_fingerprint_first_then_the_host) {
    const std::string upper = "  0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF \t";
    std::string colons;
    for (std::size_t i = 0; i < kFp.size(); i += 2) colons += (i ? ":" : "") + kFp.substr(i, 2);
    const std::string host300 = std::string(294, 'h') + ".x:443", host301 = host300 + "1";
    const struct {
        std::string what;
        json args;
        std::optional<std::string> error;  // none: stored
        std::string stored_host;
    } rows[] = {
        {"capitals and blanks are stored in small letters", {{"host", "play.example:30814"}, {"fingerprint", upper}}, {}, "play.example:30814"},
        {"colons between the pairs", {{"host", "a:1"}, {"fingerprint", colons}}, "not a SHA-256 fingerprint", ""},
        {"63 digits", {{"host", "a:1"}, {"fingerprint", kFp.substr(1)}}, "not a SHA-256 fingerprint", ""},
        {"both bad: the fingerprint is judged first", {{"host", ""}, {"fingerprint", "xyz"}}, "not a SHA-256 fingerprint", ""},
        {"empty host", {{"host", ""}, {"fingerprint", kFp}}, "not a server address", ""},
        {"301 bytes", {{"host", host301}, {"fingerprint", kFp}}, "not a server address", ""},
        {"a tab", {{"host", "a\t:1"}, {"fingerprint", kFp}}, "not a server address", ""},
        {"a C1 control", {{"host", "a\xC2\x85:1"}, {"fingerprint", kFp}}, "not a server address", ""},
        {"300 bytes, kept as sent", {{"host", host300}, {"fingerprint", kFp}}, {}, host300},
        {"blanks and capitals in the host stay", {{"host", " Play.Example:1 "}, {"fingerprint", kFp}}, {}, " Play.Example:1 "},
    };
    for (const auto& row : rows) {
        fs::remove(pins());
        const json answer = Run("trust_server_certificate", row.args);
        if (row.error) {
            EXPECT_EQ(answer, Error(*row.error)) << row.what;
            EXPECT_FALSE(fs::exists(pins())) << row.what;
        } else {
            EXPECT_EQ(answer, Ok()) << row.what;
            EXPECT_EQ(json::parse(read(pins())), (json{{row.stored_host, kFp}})) << row.what;
        }
    }
}

// The other pins stay, also one that is not a text; the file is written sorted by name with
// two-space indentation through its side file.
TEST_F(SmallCommands, trust_server_certificate_keeps_every_other_pin) {
    WritePins(R"({"z.example:1": "ff", "a.example:2": ")" + kFp + R"(", "odd": 5, "m.example:3": "old"})");
    ASSERT_EQ(Run("trust_server_certificate", {{"host", "m.example:3"}, {"fingerprint", kFp}}), Ok());
    EXPECT_EQ(read(pins()), "{\n  \"a.example:2\": \"" + kFp + "\",\n  \"m.example:3\": \"" + kFp +
                                "\",\n  \"odd\": 5,\n  \"z.example:1\": \"ff\"\n}");
    EXPECT_FALSE(fs::exists(cache() / "known_servers.json.part"));
}

// A file that exists but is no JSON text is refused and left as it was: starting afresh would
// lose every pin it holds. A JSON value that is not an object holds no pins and is replaced.
TEST_F(SmallCommands, trust_server_certificate_refuses_a_file_that_does_not_parse) {
    for (const std::string& text : {std::string("{\"a:1\": \"") + kFp + "\"", std::string("")}) {
        WritePins(text);
        const json answer = Run("trust_server_certificate", {{"host", "b:2"}, {"fingerprint", kFp}});
        EXPECT_EQ(answer, Error("could not read " + pins().string() + ": it does not hold a JSON object; it was left as it is"))
            << text;
        EXPECT_EQ(read(pins()), text);
    }
    for (const std::string& text : {std::string("[\"play.example:1\"]"), std::string("\"text\"")}) {
        WritePins(text);
        ASSERT_EQ(Run("trust_server_certificate", {{"host", "b:2"}, {"fingerprint", kFp}}), Ok()) << text;
        EXPECT_EQ(read(pins()), "{\n  \"b:2\": \"" + kFp + "\"\n}") << text;
    }
}

// The core's lock on the file is held while the shell reads and writes it, so that neither
// loses the other's pin.
TEST_F(SmallCommands, trust_server_certificate_waits_for_the_cores_lock_on_the_file) {
    lib::testing::set_local_app_data(local());
    shell_app_test::FakeDesktopApp app(local());
    lib::run_setups(app);
    lib::Dispatcher dispatcher(app);
    std::promise<lib::CommandAnswer> answer;
    auto done = answer.get_future();
    std::thread caller;
    {
        std::lock_guard<std::mutex> core(Tls::KnownServersLock());
        caller = std::thread([&] {
            // A name the table does not hold is never answered: it is answered here instead,
            // so that the wait below has an answer to end on.
            if (!dispatch::invoke_handler(dispatcher, "trust_server_certificate", {{"host", "a:1"}, {"fingerprint", kFp}},
                                          [&](lib::CommandAnswer a) { answer.set_value(a); }, "main"))
                answer.set_value(lib::fail(json("Command trust_server_certificate not found")));
        });
        // While the core holds the lock the file is neither read nor written.
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_FALSE(fs::exists(pins()));
    }
    const bool answered = done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    EXPECT_TRUE(answered);
    if (answered) {
        const lib::CommandAnswer a = done.get();
        EXPECT_TRUE(a.ok()) << a.error().dump();
    }
    caller.join();
    EXPECT_EQ(json::parse(read(pins())), (json{{"a:1", kFp}}));
    lib::testing::set_local_app_data({});
}

// The entry of the start at sign-in lives under $XDG_CONFIG_HOME/autostart and starts this
// very program.
TEST_F(SmallCommands, set_start_with_windows_writes_and_removes_the_autostart_entry) {
    const fs::path config = temp_.path() / "config";
    platform::SetEnvironment("XDG_CONFIG_HOME", config.string());
    const fs::path entry = config / "autostart" / "korvat.desktop";

    EXPECT_EQ(Run("set_start_with_windows", {{"enable", false}}), Ok()) << "nothing to remove";
    EXPECT_EQ(Run("set_start_with_windows", {{"enable", true}}), Ok());
    const std::string text = read(entry);
    const std::string program = (fs::path(KORVAT_BINARY_DIR) / "testkit" / "korvat-testkit-shell").string();
    EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Korvat\nExec=\"" + fs::canonical(program).string() +
                        "\"\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(Run("set_start_with_windows", {{"enable", true}}), Ok()) << "an existing entry is replaced";
    EXPECT_EQ(Run("set_start_with_windows", {{"enable", false}}), Ok());
    EXPECT_FALSE(fs::exists(entry));

    // A file where the folder should be: the settings cannot be opened.
    fs::remove_all(config);
    fs::create_directories(config);
    std::ofstream(config / "autostart") << "not a folder";
    const json refused = Run("set_start_with_windows", {{"enable", true}});
    EXPECT_EQ(refused["error"].get<std::string>().rfind("cannot open startup settings: ", 0), 0u) << refused;
    platform::SetEnvironment("XDG_CONFIG_HOME", std::nullopt);
}

// The program path is the one quoted argument of Exec whatever it holds; a path that the entry
// cannot hold is refused instead of written so that it starts something else.
TEST_F(SmallCommands, the_autostart_entry_quotes_the_program_path) {
    const fs::path config = temp_.path() / "config";
    platform::SetEnvironment("XDG_CONFIG_HOME", config.string());
    const struct {
        std::string program;
        std::optional<std::string> exec;  // none: refused
    } rows[] = {
        {"/opt/Kor vat/korvat", "\"/opt/Kor vat/korvat\""},
        {"/opt/a\"b$c`d/k", "\"/opt/a\\\\\"b\\\\$c\\\\`d/k\""},
        {"/opt/a\\b/k", "\"/opt/a\\\\\\\\b/k\""},
        {"/opt/100%/k", "\"/opt/100%%/k\""},
        {"/opt/x\nExec=/bin/evil/k", std::nullopt},
        {"/opt/\xFF/k", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto result = platform::EnableAutostart("Korvat", row.program);
        const std::string text = read(config / "autostart" / "korvat.desktop");
        if (row.exec) {
            EXPECT_TRUE(result.ok()) << row.program;
            EXPECT_NE(text.find("\nExec=" + *row.exec + "\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(result.failed, platform::AutostartStep::Change) << row.program;
            EXPECT_EQ(text.find("evil"), std::string::npos) << text;
        }
    }
    platform::SetEnvironment("XDG_CONFIG_HOME", std::nullopt);
}

TEST_F(SmallCommands, log_dir_and_directory_base_answer_the_folder_and_the_address) {
    const json logs = Run("log_dir", json::object());
    EXPECT_EQ(logs["result"], (local() / "Korvat" / "helper" / "logs").string());
    EXPECT_TRUE(fs::is_directory(local() / "Korvat" / "helper" / "logs"));
    EXPECT_EQ(Run("directory_base", json::object(), {"--directory-url", " https://directory.example/// "})["result"],
              "https://directory.example");
}

TEST_F(SmallCommands, quit_answers_null_and_ends_the_application_with_0) {
    EXPECT_EQ(Run("quit", json::object()), Ok());
    EXPECT_EQ(last_exit_, 0);
    EXPECT_NE(std::find(last_lines_.begin(), last_lines_.end(), json{{"exit", 0}}), last_lines_.end());
}

// The bridge script's reason for an end the host did not ask for goes to interface.log as one
// line: cut short, and with no line break of its own that could forge another line.
TEST_F(SmallCommands, quit_logs_the_reason_that_the_bridge_gives_as_one_line) {
    const fs::path log = local() / "Korvat" / "helper" / "logs" / "interface.log";
    struct Row {
        json reason;
        std::string line;  // empty: no line
    };
    const std::vector<Row> rows = {
        {"the host stopped answering for 15000 ms", "[bridge] the bridge ended: the host stopped answering for 15000 ms\n"},
        {"two\nlines\r[update] forged", "[bridge] the bridge ended: two lines [update] forged\n"},
        {std::string(1000, 'x'), "[bridge] the bridge ended: " + std::string(400, 'x') + "\n"},
        {"  ", ""},
        {nullptr, ""},
    };
    for (const auto& row : rows) {
        fs::remove(log);
        json args = json::object();
        if (!row.reason.is_null()) args["reason"] = row.reason;
        EXPECT_EQ(Run("quit", args), Ok()) << row.reason;
        EXPECT_EQ(read(log), row.line) << row.reason;
    }
}

TEST_F(SmallCommands, close_main_window_destroys_the_calling_window_only) {
    lib::testing::set_local_app_data(local());
    shell_app_test::FakeDesktopApp app(local());
    lib::run_setups(app);
    app.table.create({.label = "main"}, local());
    app.table.windows["guest"] = std::make_shared<shell_app_test::FakeWindow>("guest", app.log, /*own_webview=*/false);
    lib::Dispatcher dispatcher(app);
    auto close = [&](const std::string& caller) {
        lib::CommandAnswer answer = lib::fail(json("not answered"));
        dispatch::invoke_handler(dispatcher, "close_main_window", json::object(), [&](lib::CommandAnswer a) { answer = a; }, caller);
        return answer;
    };
    const std::string refused = "the calling window is not a window made together with its web view";
    EXPECT_EQ(close("").error(), refused);
    EXPECT_EQ(close("guest").error(), refused);
    EXPECT_EQ(close("gone").error(), refused);
    EXPECT_TRUE(app.log.calls().empty());
    EXPECT_TRUE(close("main").ok());
    EXPECT_EQ(app.log.calls(), std::vector<std::string>{"main:destroy"});
    app.table.windows["main"]->failing["destroy"] = "the window is already going";
    EXPECT_EQ(close("main").error(), "the window is already going");
    lib::testing::set_local_app_data({});
}

// The window's end and the tray's Quit end the application: a session still marked as running
// is stopped first (here no session thread will ever report its end, so the bounded wait runs
// out and says so), and only then is the window destroyed or the exit asked for.
TEST_F(SmallCommands, closing_the_window_or_quitting_from_the_tray_stops_the_session_first) {
    lib::testing::set_local_app_data(local());
    const auto saved = session::session_timings();
    session::session_timings().stop_ms = 50;
    session::session_timings().wait_step_ms = 5;
    const std::string line = "[session] the session had not ended when the application was asked to end\n";
    const fs::path log = local() / "Korvat" / "helper" / "logs" / "interface.log";
    for (const std::string way : {"close_main_window", "tray-quit"}) {
        fs::remove(log);
        shell_app_test::FakeDesktopApp app(local());
        lib::run_setups(app);
        app.table.create({.label = "main"}, local());
        tray::build_tray(app);
        auto running = app.managed().get<session::Running>();
        running->active = true;
        session::set_session_flag(true);
        if (way == "tray-quit") {
            app.tray_service.settings->on_menu("tray-quit");
            EXPECT_EQ(app.exit_code(), 0);
        } else {
            lib::Dispatcher dispatcher(app);
            lib::CommandAnswer answer = lib::fail(json("not answered"));
            dispatch::invoke_handler(dispatcher, way, json::object(), [&](lib::CommandAnswer a) { answer = a; }, "main");
            EXPECT_TRUE(answer.ok()) << way;
            EXPECT_EQ(app.log.calls(), std::vector<std::string>{"main:destroy"});
        }
        EXPECT_FALSE(session::session_wanted()) << way;
        EXPECT_EQ(read(log), line) << way;
        running->active = false;
    }
    session::session_timings() = saved;
    lib::testing::set_local_app_data({});
}

}  // namespace
