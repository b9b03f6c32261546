// korvat-testkit-shell in a child process for a test: requests go in as JSON lines, and the
// answers and events that come out are read back as JSON values, in the order printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/child_process.h"

namespace korvat_test {

class ShellRunner {
public:
    // Starts the runner with `arguments` (its test seams).
    explicit ShellRunner(const std::vector<std::string>& arguments);
    // The same with another copy of the runner's program (a copy in a folder of the test's own).
    ShellRunner(const std::vector<std::string>& arguments, const std::filesystem::path& program);

    bool started() const { return started_; }
    // Sends {"id": id, "cmd": cmd, "args": args}.
    void Send(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
    void SendRaw(const std::string& line);
    // The answer line of `id`; a null value when none arrived within timeout_ms.
    nlohmann::json Answer(int id, int timeout_ms = 30000);
    // The first event of that name; a null value when none arrived within timeout_ms.
    nlohmann::json Event(const std::string& name, int timeout_ms = 30000);
    // Ends the input and waits for the exit code (-1 when it did not end in time).
    int Finish(int timeout_ms = 30000);
    // Every line printed so far from the `first` on (counting from 0), parsed (a line that is
    // not JSON becomes a string).
    std::vector<nlohmann::json> Lines(std::size_t first = 0) const;
    std::vector<nlohmann::json> Events() const;
    std::string Stdout() const { return child_.Stdout(); }
    std::string Stderr() const { return child_.Stderr(); }

private:
    nlohmann::json AnswerSoFar(int id) const;

    ChildProcess child_;
    bool started_ = false;
};

}  // namespace korvat_test
