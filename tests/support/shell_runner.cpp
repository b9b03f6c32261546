/*
 * Talks to the child by writing request lines to its stdin and scanning its whole captured output
 * afresh on each look. No read position is kept, so answers and events can be asked for in any
 * order and more than once. Answer and Event poll: scan, stop at the deadline or the child's end,
 * else wait up to 50 ms for matching text.
 */
#include "support/shell_runner.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace korvat_test {

ShellRunner::ShellRunner(const std::vector<std::string>& arguments) {
    started_ = child_.StartWithInput(BuiltProgram("testkit/korvat-testkit-shell"), arguments);
}

ShellRunner::ShellRunner(const std::vector<std::string>& arguments, const std::filesystem::path& program) {
    started_ = child_.StartWithInput(program, arguments);
}

void ShellRunner::Send(int id, const std::string& cmd, const nlohmann::json& args) {
    // dump() without an indent escapes line breaks inside strings, so one request stays one line.
    SendRaw(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
}

void ShellRunner::SendRaw(const std::string& line) { child_.WriteStdin(line + "\n"); }

std::vector<nlohmann::json> ShellRunner::Lines(std::size_t first) const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(child_.Stdout());
    std::string line;
    for (std::size_t index = 0; std::getline(in, line);) {
        if (line.empty()) continue;
        // Only non-empty lines count: with `first` 2, the first two of them are skipped.
        if (index++ < first) continue;  // not parsed: a long run prints a lot
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        lines.push_back(value.is_discarded() ? nlohmann::json(line) : value);
    }
    return lines;
}

std::vector<nlohmann::json> ShellRunner::Events() const {
    std::vector<nlohmann::json> events;
    for (auto& line : Lines())
        if (line.is_object() && line.contains("event")) events.push_back(line);
    return events;
}

// The comma closes the number, so id 1 does not match a line of id 12. A half-printed line fails
// to parse and is passed over until a later scan.
nlohmann::json ShellRunner::AnswerSoFar(int id) const {
    // An answer line starts with its id; only such lines are parsed.
    const std::string start = "{\"id\":" + std::to_string(id) + ",";
    std::istringstream in(child_.Stdout());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(start, 0) != 0) continue;
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object() && value.contains("ok")) return value;
    }
    return nullptr;
}

nlohmann::json ShellRunner::Answer(int id, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (nlohmann::json answer = AnswerSoFar(id); !answer.is_null()) return answer;
        if (std::chrono::steady_clock::now() >= deadline || child_.HasEnded()) break;
        child_.WaitForStdout("\"id\":" + std::to_string(id) + ",", 50);
    }
    // One last scan catches an answer printed between the loop's scan and its end check.
    return AnswerSoFar(id);
}

// Scans from the start each time, so a second call with the same name returns the same first
// event; use Events() for later ones.
nlohmann::json ShellRunner::Event(const std::string& name, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (auto& line : Events())
            if (line["event"] == name) return line;
        if (std::chrono::steady_clock::now() >= deadline || child_.HasEnded()) break;
        child_.WaitForStdout("\"event\":\"" + name + "\"", 50);
    }
    for (auto& line : Events())
        if (line["event"] == name) return line;
    return nullptr;
}

int ShellRunner::Finish(int timeout_ms) {
    child_.CloseStdin();
    return child_.Wait(timeout_ms);
}

}  // namespace korvat_test
