// korvat-test-host: the host program's double on its own. It listens on 127.0.0.1 on a free port,
// makes a nonce, starts PROGRAM with its arguments and the link
// korvat://dravine-bridge/<nonce>?port=<port> last, and answers the bridge's polls while it runs
// a script of steps. Each bridge event is printed as a line "event {...}" as it arrives.
//
//   korvat-test-host [--script FILE] [--set NAME=VALUE]... [--link good|bad-nonce|bad-port|none]
//                    [--end-ms N] [--show-output] -- PROGRAM [ARGUMENT...]
//
// The script holds one JSON object a line (blank lines and lines starting with # are skipped);
// ${NAME} is replaced by a --set value or by PORT, NONCE or LINK before a line is read:
//   {"send": COMMAND, "times": N}          the command goes out in the next N replies (default 1)
//   {"wait": PATTERN, "timeout_ms": N}     an event holding PATTERN's members arrives after the
//                                          one the last wait found (default 60000 ms)
//   {"absent": PATTERN, "for_ms": N}       no such event arrives within N ms
//   {"mode": "answer"|"refuse"|"stall"|"fail"}
//   {"sleep_ms": N}
//   {"polls": N}                           exactly N polls have arrived so far
//   {"launch": [ARGUMENT...], "exit": C}   runs PROGRAM again with these arguments and waits for
//                                          its end with code C (default 0)
//   {"exit": C, "timeout_ms": N}           PROGRAM ends with code C (default wait 60000 ms)
// After the script it waits --end-ms (default 30000) for PROGRAM to end. It exits 0 when every
// step held, the bridge broke no rule of the protocol and PROGRAM ended; 1 otherwise; 2 for a
// usage error. --link starts PROGRAM with a broken link (the nonce in capitals, the port in
// hexadecimal) or with none.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.h"
#include "testkit/host_double.h"

namespace {

using testkit::HostDouble;
using testkit::HostJson;

std::mutex print_mutex;

void Print(std::ostream& out, const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mutex);
    out << line << std::endl;
}

std::string Substitute(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string key = "${" + name + "}";
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

bool ParseMode(const std::string& text, HostDouble::Mode& mode) {
    if (text == "answer") mode = HostDouble::Mode::Answer;
    else if (text == "refuse") mode = HostDouble::Mode::Refuse;
    else if (text == "stall") mode = HostDouble::Mode::Stall;
    else if (text == "fail") mode = HostDouble::Mode::Fail;
    else return false;
    return true;
}

std::string LinkFor(const HostDouble& host, const std::string& form) {
    if (form == "bad-nonce") {
        std::string nonce = host.nonce();
        for (char& c : nonce)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return "korvat://dravine-bridge/" + nonce + "?port=" + std::to_string(host.port());
    }
    if (form == "bad-port") {
        std::ostringstream hex;
        hex << std::hex << host.port();
        return "korvat://dravine-bridge/" + host.nonce() + "?port=0x" + hex.str();
    }
    return host.Link();
}

class Script {
public:
    Script(HostDouble& host, korvat_test::ChildProcess& program, std::string path)
        : host_(host), program_(program), path_(std::move(path)) {}

    // Runs one step; false (with the reason printed) when it did not hold.
    bool Run(const HostJson& step) {
        if (step.contains("send")) {
            host_.Send(step["send"], step.value("times", 1));
            return true;
        }
        if (step.contains("wait")) {
            const auto event = host_.WaitForEvent(step["wait"], step.value("timeout_ms", 60000), cursor_);
            if (!event) return Fail("no event like " + step["wait"].dump());
            cursor_ = (*event)["sequence"].get<std::size_t>();
            return true;
        }
        if (step.contains("absent")) {
            const auto event = host_.WaitForEvent(step["absent"], step.value("for_ms", 1000), cursor_);
            return !event || Fail("an unexpected event " + event->dump());
        }
        if (step.contains("mode")) {
            HostDouble::Mode mode;
            if (!ParseMode(step["mode"].get<std::string>(), mode)) return Fail("no such mode " + step["mode"].dump());
            host_.SetMode(mode);
            return true;
        }
        if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
            return true;
        }
        if (step.contains("polls")) {
            const auto polls = host_.Polls();
            return polls == step["polls"].get<std::size_t>() || Fail(std::to_string(polls) + " polls arrived");
        }
        if (step.contains("launch")) {
            korvat_test::ChildProcess again;
            if (!again.Start(path_, step["launch"].get<std::vector<std::string>>())) return Fail("cannot start " + path_);
            const int code = again.Wait(step.value("timeout_ms", 60000));
            const int wanted = step.value("exit", 0);
            return code == wanted || Fail("the second launch ended with " + std::to_string(code));
        }
        if (step.contains("exit")) {
            const int code = program_.Wait(step.value("timeout_ms", 60000));
            Print(std::cout, "exit " + std::to_string(code));
            ended_ = true;
            return code == step["exit"].get<int>() || Fail("the program ended with " + std::to_string(code));
        }
        return Fail("a step of no known kind");
    }

    bool ended() const { return ended_; }

private:
    static bool Fail(const std::string& why) {
        Print(std::cerr, "failed: " + why);
        return false;
    }

    HostDouble& host_;
    korvat_test::ChildProcess& program_;
    std::string path_;
    std::size_t cursor_ = 0;  // waits look at the events after the one the last wait found
    bool ended_ = false;
};

// A program named without a folder is looked up on PATH, as a shell would.
std::string Resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return program;
}

int Usage() {
    std::cerr << "usage: korvat-test-host [--script FILE] [--set NAME=VALUE]... [--link good|bad-nonce|bad-port|none]\n"
                 "                        [--end-ms N] [--show-output] -- PROGRAM [ARGUMENT...]\n";
    return 2;
}

int Main(int argc, char** argv) {
    std::string script_path, link_form = "good";
    std::map<std::string, std::string> values;
    int end_ms = 30000;
    bool show_output = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (option == "--script" && has_value) script_path = argv[++i];
        else if (option == "--link" && has_value) link_form = argv[++i];
        else if (option == "--end-ms" && has_value) end_ms = std::stoi(argv[++i]);
        else if (option == "--show-output") show_output = true;
        else if (option == "--set" && has_value) {
            const std::string pair = argv[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos) return Usage();
            values[pair.substr(0, eq)] = pair.substr(eq + 1);
        } else return Usage();
    }
    if (command.empty()) return Usage();
    command[0] = Resolve(command[0]);

    HostDouble host;
    values["PORT"] = std::to_string(host.port());
    values["NONCE"] = host.nonce();
    values["LINK"] = host.Link();
    host.SetObserver([](const HostJson& event) { Print(std::cout, "event " + event.dump()); });
    Print(std::cout, "host listening on 127.0.0.1:" + std::to_string(host.port()));

    std::vector<HostJson> steps;
    if (!script_path.empty()) {
        std::ifstream in(script_path);
        if (!in) {
            std::cerr << "cannot read " << script_path << "\n";
            return 2;
        }
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
            try {
                steps.push_back(HostJson::parse(Substitute(line, values)));
            } catch (const std::exception& e) {
                std::cerr << script_path << ":" << number << ": " << e.what() << "\n";
                return 2;
            }
        }
    }

    std::vector<std::string> arguments(command.begin() + 1, command.end());
    if (link_form != "none") arguments.push_back(LinkFor(host, link_form));
    korvat_test::ChildProcess program;
    if (!program.Start(command[0], arguments)) {
        std::cerr << "cannot start " << command[0] << "\n";
        return 1;
    }
    Script script(host, program, command[0]);
    bool passed = true;
    for (const auto& step : steps) {
        if (!script.Run(step)) {
            passed = false;
            break;
        }
    }
    if (!script.ended()) {
        const int code = program.Wait(end_ms);
        Print(std::cout, "exit " + std::to_string(code));
        if (code < 0) passed = false;
    }
    for (const auto& violation : host.Violations()) {
        Print(std::cerr, "violation: " + violation);
        passed = false;
    }
    if (show_output || !passed) {
        std::cerr << "---- the program's output\n" << program.Stdout() << "---- its standard error\n" << program.Stderr();
    }
    Print(std::cout, passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvat-test-host: " << e.what() << "\n";
        return 1;
    }
}
