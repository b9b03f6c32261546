// The desktop program as a whole: korvat-testkit-desktop (the program `korvat` with a test
// page) under a virtual display and a session bus of its own, its page calling through the
// real channel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_program.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "shell_update/update_rig.h"
#include "support/test_ca_trust.h"
#include "testkit/directory_server.h"
#include "testkit/game_client.h"
#include "testkit/host_double.h"
#include "testkit/session_rig.h"
#include "testkit/web_server.h"

namespace desktop_test {
namespace {

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_desktop()) GTEST_SKIP() << "no display or session bus (the ctest entry runs these under xvfb-run)";
    }
};

TEST_F(Desktop, page_calls_reach_commands_and_services_with_their_answers_and_refusals) {
    DesktopProgram program;
    ASSERT_TRUE(program.start({"korvat://join/abc?x=1"})) << program.child().Stderr();
    auto loaded = program.report("loaded");
    EXPECT_EQ((*loaded)["label"], "main");
    EXPECT_EQ((*loaded)["origin"], "korvat-app://localhost");
    EXPECT_EQ((*loaded)["frozen"], true);

    struct Case {
        const char* name;
        const char* command;
        nlohmann::json args;
        bool ok;
        nlohmann::json value;  // null: checked below
    };
    const Case cases[] = {
        {"unknown", "no_such_command", nlohmann::json::object(), false, "Command no_such_command not found"},
        {"unknown-case", "LOG_DIR", nlohmann::json::object(), false, "Command LOG_DIR not found"},
        {"missing-argument", "directory_language", nlohmann::json::object(), false,
         "invalid args `lang` for command `directory_language`: command directory_language missing required key lang"},
        {"current-link", "plugin:deep-link|get_current", nlohmann::json::object(), true,
         nlohmann::json::array({"korvat://join/abc?x=1"})},
        {"visible", "plugin:window|is_visible", {{"label", "main"}}, true, false},
        {"hide", "plugin:window|hide", {{"label", "main"}}, true, nullptr},
        {"refused", "plugin:window|set_title", {{"label", "main"}, {"value", "x"}}, false, nullptr},
        {"refused-service", "plugin:shell|execute", {{"program", "sh"}}, false, nullptr},
        {"log_dir", "log_dir", nlohmann::json::object(), true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = program.call(c.name, c.command, c.args);
        ASSERT_TRUE(answer) << program.child().Stderr();
        EXPECT_EQ((*answer)["ok"], c.ok) << answer->dump();
        if (!c.value.is_null()) {
            EXPECT_EQ((*answer)["value"], c.value);
        }
        const std::string name = c.name;
        if (name.rfind("refused", 0) == 0) {
            EXPECT_NE((*answer)["value"].get<std::string>().find("is not allowed in the window main"), std::string::npos);
        }
        if (name == "log_dir") {
            const auto expected = program.home() / "data" / "Korvat" / "helper" / "logs";
            EXPECT_EQ((*answer)["value"], expected.string());
        }
    }
    // Set-up built the tray with its menu.
    auto trays = program.lines_with("\"tray\":");
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0]["tray"]["id"], "korvat");
    EXPECT_EQ(trays[0]["tray"]["menu"],
              nlohmann::json::parse(R"([["tray-open","Open Korvat"],null,["tray-quit","Quit"]])"));

    program.page("call('quit', 'quit');");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, a_second_launch_hands_over_its_link_reveals_the_window_and_ends_with_zero) {
    DesktopProgram program;
    ASSERT_TRUE(program.start({"korvat://first"})) << program.child().Stderr();
    program.page("listen('deep-link://new-url', 'new-url');");
    ASSERT_TRUE(program.report("new-url:listening"));
    ASSERT_EQ((*program.call("hidden-at-start", "plugin:window|is_visible"))["value"], false);

    // No link: the window only comes forward.
    EXPECT_EQ(program.launch_again({}), 0);
    EXPECT_EQ((*program.call("shown-by-bare-launch", "plugin:window|is_visible"))["value"], true);
    EXPECT_EQ((*program.call("link-kept", "plugin:deep-link|get_current"))["value"], nlohmann::json::array({"korvat://first"}));
    ASSERT_EQ((*program.call("hide-again", "plugin:window|hide"))["ok"], true);

    EXPECT_EQ(program.launch_again({"korvat://second?room=2"}), 0);
    auto event = program.report("new-url");
    ASSERT_TRUE(event) << program.child().Stdout();
    EXPECT_EQ((*event)["event"], "deep-link://new-url");
    EXPECT_EQ((*event)["payload"], nlohmann::json::array({"korvat://second?room=2"}));
    EXPECT_EQ((*program.call("shown-by-link", "plugin:window|is_visible"))["value"], true);
    EXPECT_EQ((*program.call("link-now", "plugin:deep-link|get_current"))["value"],
              nlohmann::json::array({"korvat://second?room=2"}));
    // Only one instance ran: the later launches made no page of their own.
    EXPECT_EQ(program.lines_with("\"name\":\"loaded\"").size(), 1u);

    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, the_tray_entries_reveal_the_window_at_its_size_and_quit_with_zero) {
    DesktopProgram program;
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    program.page("listen('korvat://resize', 'resize'); listen('korvat://focus', 'focus');");
    ASSERT_TRUE(program.report("resize:listening"));
    ASSERT_TRUE(program.report("focus:listening"));
    program.tray("tray-open");
    auto resize = program.report("resize");
    ASSERT_TRUE(resize) << program.child().Stdout();
    EXPECT_EQ((*resize)["payload"], nlohmann::json::parse(R"({"width":400,"height":480})"));
    auto focus = program.report("focus");
    ASSERT_TRUE(focus) << program.child().Stdout();
    EXPECT_EQ((*focus)["payload"], true);
    EXPECT_EQ((*program.call("visible", "plugin:window|is_visible"))["value"], true);
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, an_event_emitted_just_before_an_answer_reaches_the_page_first) {
    DesktopProgram program;
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    // The command emits from its own thread and answers at once: a race whenever the two take
    // different roads to the page.
    for (int i = 0; i < 20; ++i) program.page("order('order-" + std::to_string(i) + "', 'testkit_emit_then_answer');");
    for (int i = 0; i < 20; ++i) {
        auto seen = program.report("order-" + std::to_string(i));
        ASSERT_TRUE(seen);
        EXPECT_EQ((*seen)["value"], nlohmann::json::parse(R"(["event","answer"])")) << i;
    }
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, pages_of_another_origin_get_no_answer_and_the_view_stays_on_its_own) {
    DesktopProgram program;
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    program.page("forge('forged', 'https://evil.example');");
    program.page("location.href = 'https://example.com/';");
    ASSERT_TRUE(program.log_holds("refused a navigation to a page of another origin (https://example.com)"));
    ASSERT_TRUE(program.log_holds("refused the call testkit_report of a page of another origin"));
    // Still our page, with its channel.
    auto after = program.call("after", "plugin:deep-link|get_current");
    ASSERT_TRUE(after);
    EXPECT_TRUE(program.lines_with("\"name\":\"forged\"").empty());
    // An inline script is not the application's own: the policy keeps it from running.
    program.page(
        "var s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
        "document.head.appendChild(s); report({name: 'inline', ran: window.inlineRan === true});");
    auto inline_script = program.report("inline");
    ASSERT_TRUE(inline_script);
    EXPECT_EQ((*inline_script)["ran"], false);
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, the_page_reaches_a_loopback_peer_over_http_and_nothing_the_policy_leaves_out) {
    testkit::WebServer peer([](const testkit::WebRequest&) {
        return testkit::WebAnswer::Status(200, R"({"hello":1})",
                                              {{"Access-Control-Allow-Origin", "korvat-app://localhost"},
                                               {"Content-Type", "application/json"}});
    });
    DesktopProgram program;
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    struct Case {
        const char* name;
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"loopback", peer.Url("/poll"), true},
        {"localhost-name", "http://localhost:" + std::to_string(peer.port()) + "/poll", false},
        {"elsewhere", "http://192.0.2.1:9/poll", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program.page("fetch(" + nlohmann::json(c.url).dump() + ", {method: 'POST', body: '{}'})"
                     ".then(function (r) { return r.json(); })"
                     ".then(function (v) { report({name: '" + std::string(c.name) + "', ok: true, value: v}); },"
                     "      function (e) { report({name: '" + std::string(c.name) + "', ok: false, value: String(e)}); });");
        auto answer = program.report(c.name);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], c.ok) << answer->dump();
        if (c.ok) {
            EXPECT_EQ((*answer)["value"], nlohmann::json::parse(R"({"hello":1})"));
        }
    }
    // Only the allowed request left the page, and it named the application's origin.
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Origin"), "korvat-app://localhost");
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, the_embedded_front_end_runs_its_module_script_and_stylesheet_under_the_policy) {
    // The bridge script ends the application at once without its host's link: it gets one, and
    // its first poll reaches the host from the page over loopback, across origins.
    testkit::HostDouble host;
    DesktopProgram program;
    program.options = {"--embedded-assets"};
    ASSERT_TRUE(program.start({host.Link()}, false)) << program.child().Stderr();
    // The page's own script is a module of the asset set, allowed by its hash and the origin;
    // the test looks once it has run (or gives up and reports what it found). A look handed
    // over before the page is there dies with the empty document before it: it is sent again.
    const std::string look = R"JS(
      (function look(tries) {
        var ran = document.documentElement.dataset.bridge === "loaded";
        if (!ran && tries > 0) { setTimeout(function () { look(tries - 1); }, 50); return; }
        var font = getComputedStyle(document.body).fontFamily;
        window.__KORVAT__.invoke("testkit_report", { name: "front", ran: ran, font: font,
          title: document.title, app: !!document.getElementById("app") });
      })(400);
    )JS";
    std::optional<nlohmann::json> front;
    for (int i = 0; i < 60 && !front; ++i) {
        program.page(look);
        front = program.report("front", 1000);
    }
    ASSERT_TRUE(front) << program.child().Stderr();
    EXPECT_EQ((*front)["ran"], true);
    EXPECT_EQ((*front)["title"], "Korvat");
    EXPECT_EQ((*front)["app"], true);
    EXPECT_NE((*front)["font"].get<std::string>().find("Golos Text"), std::string::npos) << (*front)["font"];
    EXPECT_TRUE(host.WaitForEvent({{"kind", "ready"}}, 20000)) << program.child().Stderr();
    EXPECT_EQ(host.Violations(), std::vector<std::string>{});
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, the_shipped_program_keeps_one_instance_and_ends_with_zero_on_a_stop_signal) {
    testkit::HostDouble host;  // without its host the bridge script ends the program at once
    DesktopProgram program;
    ASSERT_TRUE(program.start_shipped({host.Link()})) << program.child().Stderr();
    ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, 20000)) << program.child().Stderr();
    EXPECT_EQ(program.launch_again({"korvat://join/2"}), 0);
    EXPECT_EQ(program.launch_again({}), 0);
    EXPECT_FALSE(program.child().HasEnded());
    program.child().Signal(platform::ProcessSignal::Terminate);
    EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
}

// The host's double drives the shipped program through its bridge script: the shell's commands
// answer, a repeated command runs once, a second launch with a link is handed over, and "quit"
// ends the program with 0 without a reply.
TEST_F(Desktop, the_host_drives_the_shipped_program_through_the_bridge_script) {
    testkit::HostDouble host;
    DesktopProgram program;
    ASSERT_TRUE(program.start_shipped({host.Link()})) << program.child().Stderr();
    ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, 20000)) << program.child().Stderr();
    host.Send({{"id", 1}, {"action", "running"}});
    const auto running = host.WaitForEvent({{"kind", "reply"}, {"id", 1}}, 20000);
    ASSERT_TRUE(running) << program.child().Stderr();
    EXPECT_EQ((*running)["result"], false);
    const testkit::HostJson start = {
        {"id", 2},
        {"action", "start"},
        {"value", {{"sessionId", "5b0c2e7a-91d4-4f63-8e2a-7c1d9b3f0a64"}, {"fingerprint", std::string(64, 'a')},
                   {"cacheDir", (program.home() / "cache").string()}, {"server", "no-port"}}}};
    host.Send(start, 2);
    const auto refused = host.WaitForEvent({{"kind", "reply"}, {"id", 2}}, 20000);
    ASSERT_TRUE(refused) << program.child().Stderr();
    EXPECT_EQ((*refused)["error"], "\"no-port\" is not a host:port address");
    EXPECT_EQ(program.launch_again({host.Link()}), 0);
    host.Send({{"id", 3}, {"action", "quit"}});
    EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
    int replies_to_2 = 0;
    for (const auto& e : host.Events()) {
        EXPECT_NE(e.value("id", testkit::HostJson()), 3) << "no reply to quit";
        replies_to_2 += e.value("id", testkit::HostJson()) == 2;
    }
    EXPECT_EQ(replies_to_2, 1);
    EXPECT_EQ(host.Violations(), std::vector<std::string>{});
}

// Where in the host's record the first event like `pattern` stands; -1 when none.
long IndexOf(const std::vector<testkit::HostJson>& events, const testkit::HostJson& pattern) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (testkit::HostDouble::Matches(events[i], pattern)) return static_cast<long>(i);
    return -1;
}


// Whether the main window is shown, as the page's own window call answers it.
std::optional<nlohmann::json> MainWindowVisible(DesktopProgram& program, const std::string& name) {
    program.page("window.__KORVAT__.invoke('plugin:window|is_visible', {label: 'main'}).then(function (v) {"
                 " window.__KORVAT__.invoke('testkit_report', {name: '" + name + "', value: v}); });");
    return program.report(name);
}

// The host's double drives one whole session through the program's own front end (the bridge
// script) and the real core against the game server and directory doubles and the test game:
// start, "in-process", the status up to the hold and the game attaching, stop with the exit 130
// before its reply, running false, quit and the exit 0. A second launch with a link leaves the
// window hidden: the guard hides it again at the next poll.
TEST_F(Desktop, the_host_runs_a_whole_session_through_the_embedded_front_end) {
    namespace fs = std::filesystem;
    DesktopProgram program;
    const fs::path base = program.home() / "session";
    fs::create_directories(base / "rig");
    korvat_test::SessionRig rig(base / "rig");
    fs::create_directories(base / "run");
    platform::SetEnvironment("XDG_RUNTIME_DIR", (base / "run").string());
    rig.SetGameRole({{"until_file", (base / "quit").string()}, {"run_ms", 600000}, {"exit_code", 0}});
    program.options = {"--embedded-assets"};
    const auto seams = rig.PrepareShellSession(base / "local");
    program.options.insert(program.options.end(), seams.begin(), seams.end());

    testkit::HostDouble host;
    ASSERT_TRUE(program.start({host.Link()}, false)) << program.child().Stderr();
    ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, kWaitMs)) << program.child().Stderr();
    const std::string session = "5b0c2e7a-91d4-4f63-8e2a-7c1d9b3f0a64";
    host.Send(rig.HostStart("start-1", session), 2);
    const auto started = host.WaitForEvent({{"kind", "reply"}, {"id", "start-1"}}, kWaitMs);
    ASSERT_TRUE(started) << program.child().Stderr();
    ASSERT_EQ((*started)["result"], "in-process") << started->dump();
    ASSERT_TRUE(host.WaitForStatusDetail("Waiting for the game to finish loading", kWaitMs))
        << testkit::HostJson(host.Events()).dump() << program.child().Stderr();
    testkit::LoopbackClient command;
    ASSERT_TRUE(rig.ConnectCommand(command)) << program.child().Stderr();
    testkit::ClientFrame names;
    ASSERT_TRUE(command.ReadUntil(names, 7, 13, kWaitMs)) << command.Transcript();

    // Another launch with a link shows the main window; the guard hides it at a later poll.
    const auto before = MainWindowVisible(program, "visible-before");
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)["value"], false);
    EXPECT_EQ(program.launch_again({host.Link()}), 0);
    const std::size_t polls = host.Polls();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (host.Polls() < polls + 3 && !program.child().HasEnded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto after = MainWindowVisible(program, "visible-after");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["value"], false) << "the window stays hidden";

    host.Send({{"id", "stop-2"}, {"action", "stop"}});
    ASSERT_TRUE(host.WaitForEvent({{"kind", "reply"}, {"id", "stop-2"}}, kWaitMs)) << program.child().Stderr();
    host.Send({{"id", "running-3"}, {"action", "running"}});
    const auto running = host.WaitForEvent({{"kind", "reply"}, {"id", "running-3"}}, kWaitMs);
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["result"], false);
    rig.EndGames();
    host.Send({{"id", "quit-4"}, {"action", "quit"}});
    EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();

    const auto events = host.Events();
    int starts = 0;
    for (const auto& e : events) starts += testkit::HostDouble::Matches(e, {{"kind", "reply"}, {"id", "start-1"}});
    EXPECT_EQ(starts, 1) << "a repeated command id runs once";
    const long exit = IndexOf(events, {{"kind", "exit"}, {"sessionId", session}, {"code", 130}});
    ASSERT_NE(exit, -1);
    EXPECT_LT(exit, IndexOf(events, {{"kind", "reply"}, {"id", "stop-2"}})) << "the exit goes before the stop's reply";
    EXPECT_EQ(IndexOf(events, {{"kind", "reply"}, {"id", "quit-4"}}), -1) << "no reply to quit";
    EXPECT_EQ(host.Violations(), std::vector<std::string>{});
}

// A start-up link whose nonce or port the bridge cannot use ends the program at once, before
// any request reaches the host.
TEST_F(Desktop, a_bridge_link_with_a_bad_nonce_or_port_ends_the_shipped_program_without_a_request) {
    testkit::HostDouble host;
    const std::string port = std::to_string(host.port());
    for (const std::string& link : {"korvat://dravine-bridge/" + host.nonce() + "?port=0x" + port,
                                    "korvat://dravine-bridge/" + host.nonce() + "?port=+" + port,
                                    "korvat://dravine-bridge/not%20a%20nonce?port=" + port,
                                    "korvat://dravine-bridge/?port=" + port}) {
        DesktopProgram program;
        program.start_shipped({link});
        EXPECT_EQ(program.wait_exit(), 0) << link << "\n" << program.child().Stderr();
        // Not without a trace: the launcher's log says why, and never quotes the link.
        EXPECT_TRUE(program.log_holds("[bridge] the bridge ended: Invalid Dravine bridge startup: the link's nonce or "
                                      "port cannot be used", 0)) << link;
        EXPECT_FALSE(program.log_holds(host.nonce(), 0));
    }
    EXPECT_EQ(host.Polls() + host.Preflights(), 0u);
}

// A host that stops answering after the bridge is up is given up on: the program ends by itself
// with 0, and no further command runs.
TEST_F(Desktop, a_host_that_goes_away_ends_the_shipped_program) {
    testkit::HostDouble host;
    DesktopProgram program;
    ASSERT_TRUE(program.start_shipped({host.Link()})) << program.child().Stderr();
    ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, 20000)) << program.child().Stderr();
    host.SetMode(testkit::HostDouble::Mode::Refuse);
    EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
    EXPECT_TRUE(program.log_holds("[bridge] the bridge ended: the host stopped answering for 15000 ms", 0));
}

// Started by hand (from the menu or a terminal, with or without --help), the program has no link
// of the host program: it says who starts it and how, on standard error and in interface.log,
// and ends with 0.
TEST_F(Desktop, started_by_hand_the_program_says_that_the_host_starts_it_with_a_link) {
    const std::string note = "korvat is started by the host program with a korvat:// link";
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(arguments.empty() ? "no argument" : arguments[0]);
        DesktopProgram program;
        program.start_shipped(arguments);
        EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
        EXPECT_NE(program.child().Stderr().find("korvat: " + note), std::string::npos) << program.child().Stderr();
        EXPECT_TRUE(program.log_holds("[entry] " + note, 0));
        EXPECT_TRUE(program.log_holds("[bridge] the bridge ended: Missing Dravine bridge startup", 0));
    }
}

// Without a session bus the one-instance rule cannot hold (a later launch would start an instance
// of its own): the program says so in its log and runs on.
TEST_F(Desktop, without_a_session_bus_the_log_says_that_single_instance_needs_it) {
    const auto bus = platform::GetEnvironment("DBUS_SESSION_BUS_ADDRESS");
    DesktopProgram program;
    platform::SetEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (program.home() / "no-bus").string());
    const bool started = program.start();
    platform::SetEnvironment("DBUS_SESSION_BUS_ADDRESS", bus);
    ASSERT_TRUE(started) << program.child().Stderr();
    EXPECT_TRUE(program.log_holds("[desktop] Warn: there is no session bus; single instance needs the session bus"));
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The test build with a session of the core in its own process, started by its page and held
// by the server double until the game attaches: a session mid-join.
class HeldSession {
public:
    explicit HeldSession(DesktopProgram& program)
        : program_(program), base_(program.home() / "session"), rig_((std::filesystem::create_directories(base_ / "rig"), base_ / "rig")) {
        std::filesystem::create_directories(base_ / "run");
        platform::SetEnvironment("XDG_RUNTIME_DIR", (base_ / "run").string());
        rig_.SetGameRole({{"until_file", (base_ / "quit").string()}, {"run_ms", kWaitMs}, {"exit_code", 0}});
        const auto seams = rig_.PrepareShellSession(local());
        program.options.insert(program.options.end(), seams.begin(), seams.end());
    }
    ~HeldSession() { rig_.EndGames(); }
    void EndGames() { rig_.EndGames(); }

    std::filesystem::path local() const { return base_ / "local"; }
    std::filesystem::path core_log() const { return local() / "Korvat" / "helper" / "logs" / "launcher.log"; }
    // Starts the session from the page and waits until the game has taken the held join.
    ::testing::AssertionResult Start() {
        const nlohmann::json args = {{"server", rig_.ServerText()}, {"sessionId", "s-1"},
                                     {"fingerprint", rig_.server().fingerprint()}, {"name", "Player"},
                                     {"ticket", "given-ticket"}, {"gameDir", rig_.game().string()}};
        program_.page("listen('session-status', 'status');");
        if (!program_.report("status:listening")) return ::testing::AssertionFailure() << "no listener";
        auto started = program_.call("started", "session_start", args);
        if (!started || (*started)["value"] != "in-process")
            return ::testing::AssertionFailure() << (started ? started->dump() : "no answer") << program_.child().Stderr();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (program_.lines_with("Waiting for the game to finish loading").empty() && !program_.child().HasEnded() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!rig_.ConnectCommand(command_, kWaitMs))
            return ::testing::AssertionFailure() << "the game did not connect\n" << program_.child().Stdout() << program_.child().Stderr();
        testkit::ClientFrame names;
        if (!command_.ReadUntil(names, 7, 13, kWaitMs)) return ::testing::AssertionFailure() << command_.Transcript();
        return ::testing::AssertionSuccess();
    }

private:
    DesktopProgram& program_;
    std::filesystem::path base_;
    korvat_test::SessionRig rig_;
    testkit::LoopbackClient command_;
};

// However the main window goes (the page's own close, shown or never shown, or the window
// manager's close button), the program ends through its ending step: the session is stopped,
// and the core's log shows the run's closing steps, before the process ends with 0.
TEST_F(Desktop, closing_the_main_window_mid_session_stops_the_session_before_the_program_ends) {
    struct Way {
        const char* name;
        bool shown;
        bool window_manager;
    };
    for (const Way way : {Way{"page, hidden window", false, false}, Way{"page, shown window", true, false},
                          Way{"window manager", true, true}}) {
        SCOPED_TRACE(way.name);
        DesktopProgram program;
        HeldSession session(program);
        ASSERT_TRUE(program.start()) << program.child().Stderr();
        ASSERT_TRUE(session.Start());
        if (way.shown) {
            ASSERT_EQ((*program.call("shown", "plugin:window|show", {{"label", "main"}}))["ok"], true);
        }
        if (way.window_manager) program.close_window("main");
        else program.page("window.__KORVAT__.invoke('plugin:window|close', {label: 'main'});");
        // The game copy that the run started goes on and holds the program's output open: the
        // program's own end is waited for, then the game is ended.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!program.child().HasEnded() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        session.EndGames();
        EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
        const std::string log = ReadAll(session.core_log());
        for (const char* step : {"session ending (Terminate set)", "link: left the server the orderly way"})
            EXPECT_NE(log.find(step), std::string::npos) << "the run was cut off without its closing steps: " << step
                                                         << "\n" << log;
    }
}

// A crash of the web process leaves no page and no bridge: the program says so and ends
// through its ending step with a code that is not 0.
TEST_F(Desktop, a_crash_of_the_web_process_ends_the_program_with_a_failure) {
    DesktopProgram program;
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    // The program's web process, among its descendants (a sandbox may stand between).
    std::set<std::uint32_t> family = {static_cast<std::uint32_t>(program.child().pid())};
    const auto processes = platform::ListProcesses();
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : processes)
            if (family.count(p.parent_pid) && family.insert(p.pid).second) grew = true;
    }
    int killed = 0;
    for (const auto& p : processes)
        if (family.count(p.pid) && p.image_name.find("WebProcess") != std::string::npos)
            killed += platform::SendSignal(p.pid, platform::ProcessSignal::Kill);
    ASSERT_GT(killed, 0) << "no web process of the program was found";
    EXPECT_EQ(program.wait_exit(), 1) << program.child().Stderr();
    EXPECT_TRUE(program.log_holds("[desktop] the web process of the window main ended (it crashed)", 0));
}

// The page receives server_list's answer as the runner prints it: the directory's list in
// place, not the node that carries its raw text.
TEST_F(Desktop, the_page_receives_the_server_list_itself) {
    testkit::DirectoryServer directory(testsupport::TrustedTestCa());
    const std::string items = R"([ {"z":1, "a" : 1.50, "name":"S\u00e9rver", "__proto__": {"polluted": true}} ])";
    directory.SetServerItems(items);
    DesktopProgram program;
    testsupport::TrustedTestCa().WriteCertificate(program.home() / "ca.pem");
    program.options = {"--directory-url", directory.BaseUrl(), "--cacert", (program.home() / "ca.pem").string()};
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    program.page("window.__KORVAT__.invoke('server_list', {etag: null}).then(function (v) {"
                 " report({name: 'list', value: v, polluted: v.list[0].polluted === true,"
                 " own: Object.prototype.hasOwnProperty.call(v.list[0], '__proto__')}); },"
                 " function (e) { report({name: 'list', error: e}); });");
    auto list = program.report("list");
    ASSERT_TRUE(list) << program.child().Stderr();
    ASSERT_TRUE((*list).contains("value")) << list->dump();
    EXPECT_EQ((*list)["value"]["list"], nlohmann::json::parse(items)) << list->dump();
    EXPECT_EQ((*list)["polluted"], false) << "a member named __proto__ stays a member";
    EXPECT_EQ((*list)["own"], true);
    program.tray("tray-quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

nlohmann::json PendingFrom(const nlohmann::json& installer, const std::string& from, const std::string& to, unsigned starts) {
    return {{"from", from}, {"to", to}, {"at", 1700000000}, {"starts", starts}, {"join", nullptr},
            {"rollback", false}, {"installer", installer}};
}

// The third unconfirmed start after an update asks the player whether to go back: a dialog of
// its own with no owner window (the main window is hidden). An answer reaches the update; a
// question still open when the program ends is taken back, and the program ends with 0.
TEST_F(Desktop, the_rollback_question_is_a_dialog_of_its_own_and_is_taken_back_at_the_end) {
    korvat_test::UpdateRig rig;
    auto question_up = [](DesktopProgram& program) -> std::optional<nlohmann::json> {
        for (int look = 0; look < 600; ++look) {
            auto windows = program.toplevels();
            if (!windows) return std::nullopt;
            for (const auto& w : *windows)
                if (w["dialog"] == true && w["visible"] == true) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    };
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered No" : "open at the end");
        rig.WriteState({{"installed", rig.CacheInstaller("1.3.0")},
                        {"pending", PendingFrom(rig.CacheInstaller("1.4.2"), "1.3.0", "1.4.2", 2)}});
        std::filesystem::remove(rig.updates_dir() / "update.log");
        DesktopProgram program;
        program.options = rig.Args();
        ASSERT_TRUE(program.start()) << program.child().Stderr();
        auto dialog = question_up(program);
        ASSERT_TRUE(dialog) << program.child().Stderr() << rig.UpdateLog();
        EXPECT_EQ((*dialog)["title"], "Korvat");
        EXPECT_EQ((*dialog)["owner"], false);
        EXPECT_NE((*dialog)["text"].get<std::string>().find("Go back to version 1.3.0?"), std::string::npos);
        if (answered) {
            program.answer_questions(false);
            ASSERT_TRUE(DesktopProgram::file_holds(rig.updates_dir() / "update.log", "rollback declined"))
                << rig.UpdateLog();
            EXPECT_FALSE(program.child().HasEnded());
        }
        program.tray("tray-quit");
        EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
        EXPECT_NE(rig.UpdateLog().find("rollback declined"), std::string::npos) << rig.UpdateLog();
        EXPECT_TRUE(rig.InstallerCalls().empty());
    }
}

TEST_F(Desktop, the_system_tray_is_built_or_its_failure_logged_and_the_program_runs_on) {
    DesktopProgram program;
    program.options = {"--real-tray"};
    ASSERT_TRUE(program.start()) << program.child().Stderr();
    // With an indicator host or without one: the program answers and ends cleanly.
    auto visible = program.call("visible", "plugin:window|is_visible");
    ASSERT_TRUE(visible);
    EXPECT_EQ((*visible)["ok"], true);
    program.page("call('quit', 'quit');");
    EXPECT_EQ(program.wait_exit(), 0) << program.child().Stderr();
}

}  // namespace
}  // namespace desktop_test
