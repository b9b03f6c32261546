// The session bridge's library: the core's command line, state messages as events, the log
// tail, comments in Launcher.cfg, and a start whose thread the system refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "session/arguments.h"
#include "session/core_sinks.h"
#include "session/cache_folder.h"
#include "session/log_tail.h"
#include "session/session_flag.h"
#include "session/session_testing.h"
#include "support/temp_folder.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

TEST(SessionArguments, follow_the_request_in_their_fixed_order) {
    const Args base = {"korvat-launcher", "--data-dir", "/h", "--cache-dir", "/c", "--server"};
    // The base ends with --server, so each tail has to begin with the address.
    auto with = [&](Args tail) {
        Args all = base;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Row {
        const char* name;
        // Filled by position: server, session id, fingerprint, name, ticket, account ticket flag,
        // game folder, renderer, server name. Members left out at the end keep their defaults.
        session::StartRequest request;
        Args expected;
    };
    // The session id appears in no expected list. Without a ticket that holds more than white
    // space the core gets --guest. The renderer goes behind a bare "--" and is matched without
    // regard to case or outer blanks, so " Vulkan " gives vk; a name that is not known, such as
    // opengl, falls back to d3d12. The player name keeps its blanks, while the server name loses
    // them.
    const std::vector<Row> rows = {
        {"nothing optional", {"h:1", "s"}, with({"h:1", "--guest"})},
        {"blank values add nothing",
         {"h:1", "s", " ", "\t", "  ", false, " \u3000", " ", "  "},
         with({"h:1", "--guest"})},
        {"everything, kept as given except the server name and the renderer",
         {":9", "s", "fp", " Name ", "t", true, "/g", " Vulkan ", "  My Server "},
         with({":9", "--server-fp", "fp", "--name", " Name ", "--ticket", "t", "--account-ticket", "--game-dir", "/g",
               "--server-name", "My Server", "--", "-gfx", "vk"})},
        {"D3D11", {"h:", "s", {}, {}, {}, false, {}, "D3D11", {}}, with({"h:", "--guest", "--", "-gfx", "dx11"})},
        {"dx12", {"h:1", "s", {}, {}, {}, false, {}, "dx12", {}}, with({"h:1", "--guest", "--", "-gfx", "d3d12"})},
        {"opengl", {"h:1", "s", {}, {}, {}, false, {}, "opengl", {}}, with({"h:1", "--guest", "--", "-gfx", "d3d12"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session::session_arguments(row.request, "/h", "/c"), row.expected);
    }
    // Six fixed arguments, the address and --guest make eight: no option is passed with an empty
    // value, and no "--" without a renderer.
    EXPECT_EQ(session::session_arguments({"h:1", "s"}, "/h", "/c").size(), 8u);
}

TEST(SessionStatus, state_messages_become_events_or_are_dropped) {
    struct Row {
        const char* message;
        json payload;  // null: dropped
    };
    // A missing state or detail becomes an empty text, and a null queue counts as none, but a null
    // state drops the message. Queue numbers must be whole and fit 32 bits without a sign:
    // 4294967295 passes and 4294967296 does not. A repeated key or text after the object drops the
    // message too.
    const std::vector<Row> rows = {
        {R"({"state":"joining","detail":"d"})", {{"sessionId", "s"}, {"state", "joining"}, {"detail", "d"}}},
        {R"({"state":"x"})", {{"sessionId", "s"}, {"state", "x"}, {"detail", ""}}},
        {R"({"state":"x","queue":null,"other":1})", {{"sessionId", "s"}, {"state", "x"}, {"detail", ""}}},
        {R"( {"queue":{"position":2,"total":9}} )",
         {{"sessionId", "s"}, {"state", ""}, {"detail", ""}, {"queue", {{"position", 2}, {"total", 9}, {"note", ""}}}}},
        {R"({"queue":{"position":1,"total":4294967295,"note":"n"}})",
         {{"sessionId", "s"}, {"state", ""}, {"detail", ""}, {"queue", {{"position", 1}, {"total", 4294967295u}, {"note", "n"}}}}},
        {R"({"queue":{"position":1,"total":4294967296}})", nullptr},
        {R"({"queue":{"position":1}})", nullptr},
        {R"({"queue":{"position":-1,"total":2}})", nullptr},
        {R"({"queue":{"position":2.5,"total":2}})", nullptr},
        {R"({"state":"a","state":"b"})", nullptr},
        {R"({"state":"a"} x)", nullptr},
        {R"({"state":null})", nullptr},
        {R"({"detail":5})", nullptr},
        {"not json", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const auto payload = session::status_payload("s", row.message);
        if (row.payload.is_null()) {
            EXPECT_FALSE(payload.has_value());
        } else {
            // Stops the test here, as the next lines dereference the payload.
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ(json(*payload), row.payload);
            // The json type sorts its members, so the comparison above says nothing of their
            // order. Sorted, "detail" would come first; the payload itself has to begin with
            // "sessionId".
            EXPECT_EQ(payload->begin().key(), "sessionId");
        }
    }
}

TEST(LogTail, keeps_the_last_400_lines_in_order) {
    session::LogTail tail;
    for (int i = 1; i <= 401; ++i) session::push_log_line(tail, "line " + std::to_string(i));
    const auto lines = tail.lines();
    // Must hold before front() and back(), which are undefined on an empty list.
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 401");
}

// The shell reads Launcher.cfg as the core does: comments between tokens only. A comment that
// never ends, one glued between two tokens and bytes that are not UTF-8 make the file unreadable
// (a reader that cut the comments out first took all three, losing the rest of a cut-off file).
TEST(LauncherCfgComments, count_between_tokens_only_and_anything_else_is_refused) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {R"({"a": "x//y"})", R"({"a":"x//y"})"},
        {R"({"a": "q\"//"} // c)", R"({"a":"q\"//"})"},
        {"{\"a\": 1 // c\r\n, \"b\": 2}", R"({"a":1,"b":2})"},
        {"{\"a\": 1}\n// last", R"({"a":1})"},
        {"\xef\xbb\xbf/* lead */{\"a\": /* in */ 1}", R"({"a":1})"},
        {R"({"a": 1/**/2})", std::nullopt},
        {R"({"a": 1} /* open)", std::nullopt},
        {R"({"a": 1 / 2})", std::nullopt},
        {"{\"a\": 1} // \xff", std::nullopt},
        {"[1] // not an object", std::nullopt},
    };
    for (const auto& [in, out] : rows) {
        const auto value = session::parse_launcher_cfg(in);
        EXPECT_EQ(value ? std::optional<std::string>(value->dump()) : std::nullopt, out) << in;
    }
}

// A start whose thread the system refuses leaves no session behind: nothing would ever clear it.
TEST(SessionStart, a_thread_that_cannot_start_leaves_no_session_active) {
    // Declared first and so destroyed last, after the app and the dispatcher that work in this
    // folder.
    korvat_test::TempFolder temp;
    lib::testing::set_local_app_data(temp.path());
    lib::HeadlessApp app(temp.path());
    lib::run_setups(app);
    lib::Dispatcher dispatcher(app);
    // Blocks until the command's callback has answered, so the calls below run strictly one after
    // another.
    auto call = [&](const std::string& name, json args) {
        std::promise<lib::CommandAnswer> answer;
        dispatcher.invoke(name, std::move(args), [&](lib::CommandAnswer a) { answer.set_value(std::move(a)); });
        return answer.get_future().get();
    };
    // Has to come before session_start, so that the refusal is in place when the command starts
    // its thread.
    session::testing::refuse_next_thread_start();
    const auto started = call("session_start", {{"server", "127.0.0.1:1"}, {"sessionId", "s-1"}});
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().get<std::string>().find("cannot start the session thread"), std::string::npos);
    EXPECT_EQ(call("session_running", json::object()).value(), false);
    // The flag is checked apart from the session_running command, since a failed start must leave
    // neither of them set.
    EXPECT_FALSE(session::session_wanted());
    // The shell can still stop (nothing to wait for) at once.
    EXPECT_TRUE(call("session_stop", json::object()).ok());
    // Lets the dispatcher's work finish before the folder setting is cleared and the locals it
    // uses are destroyed.
    dispatcher.wait_idle();
    // The setting outlives this test's objects, so it is cleared before the temporary folder goes.
    lib::testing::set_local_app_data({});
}

}  // namespace
