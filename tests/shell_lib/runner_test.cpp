// korvat-testkit-shell itself: the line protocol, events in emission order, the end of input.
#include <gtest/gtest.h>

#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

using korvat_test::ShellRunner;

TEST(ShellRunner, answers_each_line_and_refuses_what_it_cannot_run) {
    korvat_test::TempFolder temp;
    ShellRunner shell({"--data-dir", temp.path().string()});
    ASSERT_TRUE(shell.started());
    shell.Send(1, "no_such_command");
    // Carries no id to answer to, so its refusal is looked for among the printed lines after the
    // end.
    shell.SendRaw("this is not json");
    shell.SendRaw(R"({"id": 3, "cmd": "directory_language", "args": {"lang": " RU "}})");
    // A number where text is expected, then the argument left out: both are refused with an error
    // that names "lang".
    shell.Send(4, "directory_language", {{"lang", 5}});
    shell.Send(5, "directory_language");
    EXPECT_EQ(shell.Answer(1), (nlohmann::json{{"id", 1}, {"ok", false}, {"error", "Command no_such_command not found"}}));
    auto answer3 = shell.Answer(3);
    EXPECT_EQ(answer3, (nlohmann::json{{"id", 3}, {"ok", true}, {"result", nullptr}}));
    for (int id : {4, 5}) {
        auto a = shell.Answer(id);
        ASSERT_TRUE(a.is_object()) << shell.Stdout();
        EXPECT_FALSE(a["ok"].get<bool>());
        EXPECT_NE(a["error"].get<std::string>().find("lang"), std::string::npos);
    }
    // Ends the input and collects the exit code first, so the lines counted below are the complete
    // output.
    EXPECT_EQ(shell.Finish(), 0);
    // The unreadable line is answered with a null id and ok false. Exactly one such line may
    // appear, since the other requests are answered under their own ids.
    int refused_line = 0;
    for (const auto& line : shell.Lines())
        if (line.is_object() && line["id"].is_null() && line["ok"] == false) ++refused_line;
    EXPECT_EQ(refused_line, 1) << shell.Stdout();
}

TEST(ShellRunner, prints_events_in_emission_order_and_waits_for_running_commands_at_the_end) {
    korvat_test::TempFolder temp;
    ShellRunner shell({"--data-dir", temp.path().string()});
    ASSERT_TRUE(shell.started());
    // The command emits one event for each name, with its index from 0 as payload, and answers how
    // many there were.
    shell.Send(7, "testkit_emit_events", {{"events", {"first", "second", "third"}}});
    // The input ends at once: the runner still answers the command before it exits.
    ASSERT_EQ(shell.Finish(), 0);
    auto lines = shell.Lines();
    // Four lines in all: three events, then the answer. The fixed positions below prove the order,
    // the answer coming after the last event.
    ASSERT_EQ(lines.size(), 4u) << shell.Stdout();
    EXPECT_EQ(lines[0], (nlohmann::json{{"event", "first"}, {"payload", 0}}));
    EXPECT_EQ(lines[1], (nlohmann::json{{"event", "second"}, {"payload", 1}}));
    EXPECT_EQ(lines[2], (nlohmann::json{{"event", "third"}, {"payload", 2}}));
    EXPECT_EQ(lines[3], (nlohmann::json{{"id", 7}, {"ok", true}, {"result", 3}}));
}

}  // namespace
