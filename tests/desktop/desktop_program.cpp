/*
 * Runs the desktop program as a child process and talks to it in lines of JSON. Every launch first
 * puts this object's folders and id suffix into the test process's own environment, which the
 * child then inherits. Requests go out as one JSON object per line on standard input, and answers
 * are found by searching the output collected so far, so a report that came early can still be
 * read later. Waits poll against a deadline, and those that watch the child also give up once it
 * has ended.
 */
#include "desktop_program.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/known_folders.h"
#include "platform/process.h"

namespace desktop_test {

namespace {

// Together with the process id this keeps suffixes apart: the first two objects of process 4312
// get "t4312_0" and "t4312_1".
std::atomic<int> g_instances{0};

std::filesystem::path test_build() { return korvat_test::BuiltProgram("desktop/testkit/korvat-testkit-desktop"); }

}  // namespace

bool have_desktop() {
    return platform::GetEnvironment("DISPLAY").has_value() &&
           platform::GetEnvironment("DBUS_SESSION_BUS_ADDRESS").has_value();
}

DesktopProgram::DesktopProgram()
    : executable(test_build()),
      suffix_("t" + std::to_string(platform::CurrentProcessId()) + "_" + std::to_string(g_instances++)) {}

// Const for the object, yet it changes the whole test process: the last object to launch decides
// the values, so each launch calls this again.
void DesktopProgram::environment() const {
    // The child inherits these; each test sets them again for its own home.
    platform::SetEnvironment("XDG_DATA_HOME", (home() / "data").string());
    platform::SetEnvironment("XDG_CONFIG_HOME", (home() / "config").string());
    platform::SetEnvironment("XDG_CACHE_HOME", (home() / "cache").string());
    platform::SetEnvironment("LOCALAPPDATA", std::nullopt);
    // The same suffix for every launch of this object, so that launch_again meets the running
    // instance, while other objects have ids of their own.
    platform::SetEnvironment("KORVAT_APP_ID_SUFFIX", suffix_);
    platform::SetEnvironment("NO_AT_BRIDGE", "1");
}

std::vector<std::string> DesktopProgram::with_options(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), options.begin(), options.end());
    return arguments;
}

bool DesktopProgram::start(const std::vector<std::string>& arguments, bool test_page) {
    environment();
    if (!child_.StartWithInput(executable, with_options(arguments))) return false;
    // The two waits follow each other, each with its own kWaitMs.
    return child_.WaitForStdout("{\"ready\":true}", kWaitMs) && (!test_page || report("loaded").has_value());
}

bool DesktopProgram::start_shipped(const std::vector<std::string>& arguments) {
    // Stays set, so a later launch_again runs the shipped program too.
    executable = korvat_test::BuiltProgram("desktop/korvat");
    environment();
    if (!child_.StartWithInput(executable, arguments)) return false;
    const auto profile = home() / "data" / "Korvat" / "webview";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until && !child_.HasEnded()) {
        if (std::filesystem::exists(profile)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int DesktopProgram::launch_again(const std::vector<std::string>& arguments) {
    environment();
    korvat_test::ChildProcess second;
    // -1 stands for a launch that did not start; the first instance stays in child_ untouched.
    if (!second.Start(executable, with_options(arguments))) return -1;
    return second.Wait(kWaitMs);
}

// dump() escapes line breaks inside the script, so a script of many lines still travels as one
// line of input.
void DesktopProgram::page(const std::string& script) { child_.WriteStdin(nlohmann::json{{"page", script}}.dump() + "\n"); }

void DesktopProgram::tray(const std::string& item_id) { child_.WriteStdin(nlohmann::json{{"tray", item_id}}.dump() + "\n"); }

void DesktopProgram::close_window(const std::string& label) {
    child_.WriteStdin(nlohmann::json{{"close", label}}.dump() + "\n");
}

std::optional<nlohmann::json> DesktopProgram::toplevels() {
    // Earlier answers stay in the output: with two already there, only a third counts as the
    // answer to this request.
    const std::size_t before = lines_with("{\"toplevels\":").size();
    child_.WriteStdin("{\"toplevels\":1}\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until && !child_.HasEnded()) {
        auto lines = lines_with("{\"toplevels\":");
        if (lines.size() > before) return lines.back()["toplevels"];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

void DesktopProgram::answer_questions(bool yes) {
    child_.WriteStdin(nlohmann::json{{"answer", yes ? "yes" : "no"}}.dump() + "\n");
}

std::vector<nlohmann::json> DesktopProgram::lines_with(const std::string& text) const {
    std::vector<nlohmann::json> out;
    std::istringstream all(child_.Stdout());
    std::string line;
    while (std::getline(all, line)) {
        if (line.find(text) == std::string::npos) continue;
        // Parses without exceptions; a line that is not whole JSON, such as one still being
        // written, is left out and can be found by a later call.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

std::optional<nlohmann::json> DesktopProgram::report(const std::string& name, int timeout_ms) {
    // The closing quote is part of the key, so "visible" does not match "visible-before".
    const std::string key = "\"name\":" + nlohmann::json(name).dump();
    if (!child_.WaitForStdout(key, timeout_ms)) return std::nullopt;
    // The key may stand elsewhere in a line, so the report's own name is checked. The first match
    // wins: a name used twice gives the earlier report again.
    for (auto& line : lines_with(key))
        if (line.contains("report") && line["report"].value("name", "") == name) return line["report"];
    return std::nullopt;
}

std::optional<nlohmann::json> DesktopProgram::call(const std::string& name, const std::string& command,
                                                   const nlohmann::json& args) {
    // JSON text serves as JavaScript literals here, which takes care of quotes in the name,
    // command or arguments.
    page("call(" + nlohmann::json(name).dump() + ", " + nlohmann::json(command).dump() + ", " + args.dump() + ");");
    return report(name);
}

bool DesktopProgram::log_holds(const std::string& text, int timeout_ms) const {
    return file_holds(home() / "data" / "Korvat" / "helper" / "logs" / "interface.log", text, timeout_ms);
}

bool DesktopProgram::file_holds(const std::filesystem::path& log, const std::string& text, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Looks before checking the time, so a timeout of 0 still reads the file once. A file that
    // does not exist yet reads as empty and is tried again.
    for (;;) {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        if (all.str().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace desktop_test
