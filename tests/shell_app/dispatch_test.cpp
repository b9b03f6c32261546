// The page's command handler: every name of the application's vocabulary reaches its command,
// any other name is left to the caller's "not found" answer, and bad arguments and missing
// states are answered with the texts the page expects.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <set>

#include "dispatch/invoke_handler.h"
#include "fakes.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

using nlohmann::json;

// Being a set, the result counts a repeated name once, so the size check below is about distinct
// names.
std::set<std::string> table_names() {
    std::set<std::string> names;
    for (const auto name : dispatch::command_table()) names.insert(std::string(name));
    return names;
}

TEST(CommandTable, holds_the_39_names_each_registered_by_its_module) {
    EXPECT_EQ(table_names().size(), 39u);
    // Taken by reference, because the check below compares the address of the table's own element
    // with the one find_command returns; a copy would have another address.
    for (const auto& row : dispatch::command_table()) {
        const std::string name(row);
        EXPECT_EQ(dispatch::find_command(name), &row) << name;
        // The table and the registry are separate lists, so a name added to the table also needs a
        // module that registers it.
        EXPECT_TRUE(lib::CommandRegistry::global().find(name).has_value())
            << name << " is in the table but no module registers it";
    }
}

// The registry of the runner holds the application's commands and its own testkit_* ones, no more.
TEST(CommandTable, the_runner_registers_exactly_the_table_and_its_own_commands) {
    korvat_test::TempFolder temp;
    korvat_test::ShellRunner shell({"--data-dir", temp.path().string()});
    shell.Send(1, "testkit_command_names");
    const json answer = shell.Answer(1);
    ASSERT_EQ(answer["ok"], true) << shell.Stdout() << shell.Stderr();
    // Both sides are collected as sets, so the order in which the runner lists its commands does
    // not matter. Equality works in both directions: it finds a table name nobody registers and a
    // registered command the table lacks.
    std::set<std::string> registered, expected = table_names();
    for (const auto& name : answer["result"]) {
        const std::string n = name.get<std::string>();
        // The runner's own commands are left out before the comparison, since the table does not
        // hold them.
        if (n.rfind("testkit_", 0) == 0) continue;
        registered.insert(n);
    }
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(shell.Finish(), 0);
}

// Each name is near a real one or belongs to the runner alone, for example "qui" is one letter
// short and "trust_server_certificatex" one too long. invoke_handler has to return false for all
// of them.
TEST(CommandTable, names_that_differ_by_case_or_a_blank_are_no_commands) {
    korvat_test::TempFolder temp;
    shell_app_test::FakeDesktopApp app(temp.path());
    lib::Dispatcher dispatcher(app);
    for (const std::string name : {"Log_dir", "log_dir ", " quit", "QUIT", "qui", "", "testkit_emit_events",
                                   "trust_server_certificatex", "session_Start"}) {
        // Checked along with the return value: on false the caller gives the "not found" answer
        // itself, so a callback that had run as well would mean two answers to one request.
        bool answered = false;
        EXPECT_FALSE(dispatch::invoke_handler(dispatcher, name, json::object(),
                                              [&](lib::CommandAnswer) { answered = true; }, "main"))
            << "[" << name << "]";
        EXPECT_FALSE(answered) << "[" << name << "]";
    }
    // The shortest name of all is still one.
    bool answered = false;
    // The flag is read right after the call, so quit has to answer before invoke_handler returns.
    EXPECT_TRUE(dispatch::invoke_handler(dispatcher, "quit", json::object(), [&](lib::CommandAnswer) { answered = true; }, "main"));
    EXPECT_TRUE(answered);
    // The fake application keeps the exit code for the test to read instead of ending the process.
    EXPECT_EQ(app.exit_code(), 0);
}

TEST(CommandTable, an_unknown_name_is_answered_with_the_name_as_sent) {
    korvat_test::TempFolder temp;
    korvat_test::ShellRunner shell({"--data-dir", temp.path().string()});
    const std::vector<std::string> names = {"Log_dir", "log_dir ", "Quit", "nope"};
    // All four requests go out before an answer is read. The ids run from 1 to 4, and each answer
    // is then asked for by its id.
    for (std::size_t i = 0; i < names.size(); ++i) shell.Send(static_cast<int>(i + 1), names[i]);
    // The name is put into the expected text unchanged, so "log_dir " with its blank gives two
    // blanks before "not found"; a trimmed name would fail.
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(shell.Answer(static_cast<int>(i + 1)),
                  (json{{"id", i + 1}, {"ok", false}, {"error", "Command " + names[i] + " not found"}}));
    EXPECT_EQ(shell.Finish(), 0);
}

// The first bad argument ends the command before it has done anything, with the text that
// names the key and the command; a wrong type names the type found and the one expected, never
// the value.
TEST(ArgumentErrors, name_the_key_the_command_and_the_reason) {
    korvat_test::TempFolder temp;
    // The directory address points at this computer, so a request that was sent despite a bad
    // argument would not go out to the network.
    korvat_test::ShellRunner shell({"--data-dir", temp.path().string(), "--directory-url", "https://127.0.0.1:9"});
    // The rows also fix finer rules. A null counts as a missing key, not as a wrong type. Keys are
    // case-sensitive, so "File" does not supply "file". The text "true" is not converted to a
    // boolean. A play_ticket without hostId gets past that key and fails on another, while a
    // hostId of the wrong type is still refused.
    const struct {
        std::string cmd;
        json args;
        std::string error;
    } rows[] = {
        {"verify_game", json::object(), "invalid args `path` for command `verify_game`: command verify_game missing required key path"},
        {"play_ticket", {{"hostAddr", "a:1"}, {"guest", "yes"}},
         "invalid args `guest` for command `play_ticket`: invalid type: string, expected a boolean"},
        {"play_ticket", {{"guest", true}}, "invalid args `hostAddr` for command `play_ticket`: command play_ticket missing required key hostAddr"},
        {"play_ticket", {{"hostId", 7}, {"hostAddr", "a:1"}, {"guest", true}},
         "invalid args `hostId` for command `play_ticket`: invalid type: integer, expected a string"},
        {"set_start_with_windows", {{"enable", nullptr}},
         "invalid args `enable` for command `set_start_with_windows`: command set_start_with_windows missing required key enable"},
        {"trust_server_certificate", {{"host", "secret-host:1"}, {"fingerprint", json::array({"hunter2"})}},
         "invalid args `fingerprint` for command `trust_server_certificate`: invalid type: array, expected a string"},
        {"directory_language", {{"lang", 1.5}},
         "invalid args `lang` for command `directory_language`: invalid type: floating-point number, expected a string"},
        {"session_start", {{"server", "a:1"}, {"sessionId", "s"}, {"accountTicket", "true"}},
         "invalid args `accountTicket` for command `session_start`: invalid type: string, expected a boolean"},
        {"content_delete", {{"File", "x.zip"}}, "invalid args `file` for command `content_delete`: command content_delete missing required key file"},
        {"update_check", {{"channel", json::object()}}, "invalid args `channel` for command `update_check`: invalid type: object, expected a string"},
    };
    int id = 0;
    for (const auto& row : rows) shell.Send(++id, row.cmd, row.args);
    // The counter starts again so that the second walk over the rows gives each one the id it was
    // sent with.
    id = 0;
    for (const auto& row : rows) {
        const json answer = shell.Answer(++id);
        EXPECT_EQ(answer["error"], row.error) << row.cmd << " " << row.args.dump();
        // The fingerprint row carries this word as its value. Looking for it in the whole error
        // shows that a refused value is not repeated to the page.
        EXPECT_EQ(answer["error"].dump().find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(shell.Finish(), 0);
    // Nothing of a refused command ran: no session, no request, nothing logged.
    EXPECT_EQ(shell.Events().size(), 0u) << shell.Stdout();
}

// Arguments that are not one object (the page's raw body) name the command and the key.
TEST(ArgumentErrors, arguments_that_are_not_an_object_name_the_command_and_the_key) {
    korvat_test::TempFolder temp;
    lib::testing::set_local_app_data(temp.path());
    shell_app_test::FakeDesktopApp app(temp.path());
    // The set-ups run first, so the failure checked below comes from the arguments and not from a
    // missing state, which has an error of its own.
    lib::run_setups(app);
    lib::Dispatcher dispatcher(app);
    for (const json& args : {json::array({"C:/"}), json("C:/"), json(nullptr)}) {
        // The placeholder is itself a failure, so it passes the ok() check, but its text fails the
        // prefix check. A handler that returned true and never called back would be noticed there.
        lib::CommandAnswer answer = lib::fail(json("not answered"));
        ASSERT_TRUE(dispatch::invoke_handler(dispatcher, "verify_game", args, [&](lib::CommandAnswer a) { answer = a; }, "main"));
        ASSERT_FALSE(answer.ok());
        const std::string text = answer.error().get<std::string>();
        // Only the start and the words "JSON object" are compared, which leaves the rest of the
        // reason free to change.
        EXPECT_EQ(text.rfind("invalid args `path` for command `verify_game`: ", 0), 0u) << text;
        EXPECT_NE(text.find("JSON object"), std::string::npos) << text;
    }
    // The override belongs to the process and not to this application object, so it is emptied for
    // the tests that follow.
    lib::testing::set_local_app_data({});
}

// A state the application has not registered is an error that names it and the command.
TEST(ArgumentErrors, a_state_that_is_not_managed_names_the_state_and_the_command) {
    korvat_test::TempFolder temp;
    shell_app_test::FakeDesktopApp app(temp.path());  // no set-up: nothing is managed
    lib::Dispatcher dispatcher(app);
    const struct {
        std::string cmd;
        std::string state;
    } rows[] = {{"tray_text", "TrayItems"}, {"session_running", "session::Running"}, {"auth_device_cancel", "directory::Directory"}};
    for (const auto& row : rows) {
        // The promise makes the test wait for the answer even if it is given on another thread. A
        // command that never answered would block at get().
        std::promise<lib::CommandAnswer> answer;
        // The same three arguments go to all three commands, and each answer is still about the
        // missing state.
        ASSERT_TRUE(dispatch::invoke_handler(dispatcher, row.cmd, {{"open", "o"}, {"quit", "q"}, {"tooltip", "t"}},
                                             [&](lib::CommandAnswer a) { answer.set_value(a); }, "main"));
        const auto got = answer.get_future().get();
        ASSERT_FALSE(got.ok()) << row.cmd;
        EXPECT_EQ(got.error(), "state `" + row.state + "` is not managed for command `" + row.cmd +
                                   "`; the application registers it at start");
    }
}

// An integer argument is read whole or refused: one past the signed range never wraps round
// to a negative number.
TEST(ArgumentErrors, an_integer_outside_the_signed_64_bit_range_is_refused) {
    korvat_test::TempFolder temp;
    shell_app_test::FakeDesktopApp app(temp.path());
    const std::string out_of_range =
        "invalid args `n` for command `c`: invalid value: integer out of range, expected a signed 64-bit integer";
    // INT64_MAX + 1 fits the unsigned type JSON numbers can have, and a plain cast to the signed
    // type would turn it into INT64_MIN. 1.0 is refused although it is whole: the stored type
    // decides, not the value.
    const struct {
        json value;
        std::optional<std::int64_t> read;  // none: refused with `error`
        std::string error;
    } rows[] = {
        {json(INT64_MAX), INT64_MAX, ""},
        {json(INT64_MIN), INT64_MIN, ""},
        {json(0), 0, ""},
        {json(std::uint64_t(INT64_MAX) + 1), std::nullopt, out_of_range},
        {json(UINT64_MAX), std::nullopt, out_of_range},
        {json(1.0), std::nullopt,
         "invalid args `n` for command `c`: invalid type: floating-point number, expected a signed 64-bit integer"},
        {json("5"), std::nullopt, "invalid args `n` for command `c`: invalid type: string, expected a signed 64-bit integer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.dump());
        // The invocation is built directly, without the dispatcher, so "c" need not be a command
        // of the table.
        lib::Invocation call(app, "c", {{"n", row.value}}, {});
        if (row.read) {
            EXPECT_EQ(call.integer("n"), *row.read);
            continue;
        }
        // A value that is returned where a refusal is due is reported with the number read. An
        // exception of another type is not caught here and fails the test.
        try {
            const std::int64_t read = call.integer("n");
            ADD_FAILURE() << "read as " << read;
        } catch (const lib::ArgumentError& e) {
            // The expected side is a std::string, so this compares the text and not the pointer
            // that what() returns.
            EXPECT_EQ(e.what(), row.error);
        }
    }
}

}  // namespace
