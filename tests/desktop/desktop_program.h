// korvat-testkit-desktop in a child process, in a home of the test's own (the XDG folders of a
// temporary folder, an application id of its own), driven over its standard input: scripts for
// its page and choices of its test tray; the page's reports come back as lines of its output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_folder.h"
#include "testkit/child_process.h"

namespace desktop_test {

// Generous: a loaded machine starts a web view slowly. No test asserts a time.
inline constexpr int kWaitMs = 60000;

class DesktopProgram {
public:
    DesktopProgram();
    const std::filesystem::path& home() const { return home_.path(); }

    std::vector<std::string> options;  // the program's own options (--real-tray), before the rest
    // The program run: the test build unless a test names another (the shipped korvat).
    std::filesystem::path executable;

    // Starts the first instance with `arguments`; false when it did not come up ready (and, with
    // `test_page`, its test page loaded).
    bool start(const std::vector<std::string>& arguments = {}, bool test_page = true);
    // Starts the shipped program, which reports nothing: it is up once set-up has made the main
    // window's web view profile in the launcher's folder.
    bool start_shipped(const std::vector<std::string>& arguments);
    // Another launch of the same application; answers its exit code.
    int launch_again(const std::vector<std::string>& arguments);

    void page(const std::string& script);
    void tray(const std::string& item_id);
    // Closes the window as the window manager's close button does.
    void close_window(const std::string& label);
    // The toolkit's toplevel windows as the program lists them ({title, visible, dialog, owner,
    // text}), waited for.
    std::optional<nlohmann::json> toplevels();
    // Answers every question dialog that is shown.
    void answer_questions(bool yes);
    // The report of the page named `name` ({"name", "ok", "value"} ...), waited for.
    std::optional<nlohmann::json> report(const std::string& name, int timeout_ms = kWaitMs);
    // The page calls `command` with `args` and reports its answer under `name`.
    std::optional<nlohmann::json> call(const std::string& name, const std::string& command,
                                       const nlohmann::json& args = nlohmann::json::object());
    // Lines of the program's output that hold `text`.
    std::vector<nlohmann::json> lines_with(const std::string& text) const;
    // Waits until interface.log holds `text`.
    bool log_holds(const std::string& text, int timeout_ms = kWaitMs) const;
    // The same for the log file `file`.
    static bool file_holds(const std::filesystem::path& file, const std::string& text, int timeout_ms = kWaitMs);

    int wait_exit(int timeout_ms = kWaitMs) { return child_.Wait(timeout_ms); }
    korvat_test::ChildProcess& child() { return child_; }

private:
    void environment() const;
    std::vector<std::string> with_options(std::vector<std::string> arguments) const;

    korvat_test::TempFolder home_;
    std::string suffix_;
    korvat_test::ChildProcess child_;
};

// True when the test runs where a display and a session bus are (the ctest entry gives them).
bool have_desktop();

}  // namespace desktop_test
