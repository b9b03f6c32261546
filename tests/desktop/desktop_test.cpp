// The desktop program as a whole: korvat-testkit-desktop (the program `korvat` with a test
// page) under a virtual display and a session bus of its own, its page calling through the
// real channel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop_program.h"
#include "platform/known_folders.h"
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
