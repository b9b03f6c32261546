// Starting, listing and waiting for processes through the platform layer, against /bin/sh and
// the test game program.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/child_process.h"
#include "platform/process.h"
#include "platform/known_folders.h"

namespace {

namespace fs = std::filesystem;

// Starts real processes through the platform layer and checks what can be learned of them:
// arguments, folder, open descriptors, exit code, parent and image path. The usual order is
// StartProcess, Open on the pid, WaitFor with a limit and then ExitCode; RunShell wraps that chain
// for a script. Files written by the children land in a TempFolder, named by process id and
// counter so that runs side by side stay apart, and removed when the test ends. The last test
// covers the opener for links and starts nothing.
struct TempFolder {
    fs::path path;
    TempFolder() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("korvat-process-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(++counter));
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() {
        // With an error code the removal does not throw on a file system error; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file that cannot be opened reads as empty text.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell script to its end; returns its exit code as the platform reads it.
std::uint32_t RunShell(const std::string& script, const fs::path& folder = {}) {
    // The checks here are EXPECT because ASSERT returns without a value, which a function with a
    // result does not allow.
    std::uint32_t pid = 0;
    EXPECT_EQ(platform::StartProcess("/bin/sh", {"-c", script}, folder, pid), 0);
    platform::ProcessHandle handle;
    EXPECT_TRUE(handle.Open(pid));
    EXPECT_EQ(handle.WaitFor(10000), platform::ProcessHandle::Wait::Ended);
    // Starts at a value that no caller expects, so a failed read cannot pass for a real code.
    std::uint32_t code = 0xFFFFFFFFu;
    EXPECT_TRUE(handle.ExitCode(code));
    return code;
}

TEST(StartProcess, passes_the_arguments_as_a_list_in_the_working_folder) {
    TempFolder t;
    std::uint32_t pid = 0;
    // The argument sh becomes $0, and the four after it are "$@". Each is printed with a bar
    // behind it, so the empty one shows as two bars in a row. $HOME;rm must arrive unexpanded,
    // which shows that no shell read the list on the way.
    ASSERT_EQ(platform::StartProcess("/bin/sh", {"-c", "pwd > where; printf '%s|' \"$@\" > args", "sh", "two words",
                                                 "quote\"d", "", "$HOME;rm"},
                                     t.path, pid),
              0);
    platform::ProcessHandle handle;
    ASSERT_TRUE(handle.Open(pid));
    ASSERT_EQ(handle.WaitFor(10000), platform::ProcessHandle::Wait::Ended);
    EXPECT_EQ(ReadText(t.path / "where"), t.path.string() + "\n");
    EXPECT_EQ(ReadText(t.path / "args"), "two words|quote\"d||$HOME;rm|");
}

TEST(StartProcess, the_new_process_inherits_no_descriptor_beyond_the_standard_three) {
    TempFolder t;
    // std::fopen opens without close-on-exec: the kind of descriptor that would leak.
    std::FILE* open_file = std::fopen((t.path / "held").c_str(), "w");
    ASSERT_NE(open_file, nullptr);
    const int fd = fileno(open_file);
    // A number up to 2 would make the check below look at a standard stream.
    ASSERT_GT(fd, 2);
    // Code 7 means that the descriptor leaked. Code 8 guards against a false pass: if /proc could
    // not be read, the first test would find nothing either.
    const std::string check = "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 7; test -e /proc/self/fd/2 || exit 8; exit 0";
    EXPECT_EQ(RunShell(check), 0u);
    std::fclose(open_file);
}

// The error has to come back as the return value, not as the exit code of a child that started and
// failed.
TEST(StartProcess, a_missing_program_gives_the_system_error) {
    std::uint32_t pid = 0;
    EXPECT_EQ(platform::StartProcess("/nonexistent/BeamNG.drive.exe", {}, {}, pid), ENOENT);
}

// In the shell, $$ is its own pid, so it kills itself. The signal number is added to 0xC0000000:
// SEGV is 11 and gives 0xC000000B, KILL is 9 and gives 0xC0000009.
TEST(ProcessHandle, reads_exit_codes_and_reports_a_death_by_signal_as_an_exception_code) {
    EXPECT_EQ(RunShell("exit 0"), 0u);
    EXPECT_EQ(RunShell("exit 3"), 3u);
    EXPECT_EQ(RunShell("exit 255"), 255u);
    EXPECT_EQ(RunShell("kill -SEGV $$"), 0xC000000Bu);
    EXPECT_EQ(RunShell("kill -KILL $$"), 0xC0000009u);
}

TEST(ProcessHandle, sees_the_end_of_a_process_that_is_not_its_child_without_a_code) {
    TempFolder t;
    // The shell starts a sleeper and leaves it behind: it is the shell's child, not ours.
    ASSERT_EQ(RunShell("sleep 0.3 & echo $! > pid", t.path), 0u);
    const auto pid = static_cast<std::uint32_t>(std::stoul(ReadText(t.path / "pid")));
    platform::ProcessHandle handle;
    // Must happen while the sleeper still runs, within 0.3 seconds of its start. Its end can be
    // seen, but POSIX hands an exit status only to the parent.
    ASSERT_TRUE(handle.Open(pid));
    EXPECT_EQ(handle.WaitFor(10000), platform::ProcessHandle::Wait::Ended);
    std::uint32_t code = 0;
    EXPECT_FALSE(handle.ExitCode(code));
}

TEST(ProcessHandle, a_process_that_does_not_exist_cannot_be_opened) {
    platform::ProcessHandle handle;
    EXPECT_FALSE(handle.Open(0));
    // Far above the highest pid that Linux gives out.
    EXPECT_FALSE(handle.Open(0x7FFFFFF0u));
}

TEST(ListProcesses, names_a_process_by_its_whole_image_name_with_its_parent_and_path) {
    TempFolder t;
    const fs::path exe = t.path / "Bin64" / "BeamNG.drive.x64.exe";  // longer than the kernel's 15
    fs::create_directories(exe.parent_path());
    fs::copy_file(korvat_test::BuiltProgram("testkit/korvat-test-game"), exe);
    std::ofstream(t.path / "scenario.json")
        << R"({"roles":{"BeamNG.drive.x64.exe":{"until_file":")" + (t.path / "quit").string() + R"(","run_ms":600000}}})";
    // Must be set before the start, since a child gets its copy of the environment then.
    platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", (t.path / "scenario.json").string());

    std::uint32_t pid = 0;
    ASSERT_EQ(platform::StartProcess(exe, {}, t.path, pid), 0);
    platform::ProcessHandle handle;
    ASSERT_TRUE(handle.Open(pid));
    bool seen = false;
    for (const auto& p : platform::ListProcesses()) {
        if (p.pid != pid) continue;
        seen = true;
        EXPECT_EQ(p.image_name, "BeamNG.drive.x64.exe");
        EXPECT_EQ(p.image_path, exe);
        EXPECT_EQ(p.parent_pid, platform::CurrentProcessId());
    }
    // Without this check, a list that lacks the process would pass, as the loop would compare
    // nothing.
    EXPECT_TRUE(seen);
    EXPECT_EQ(platform::ProcessImagePath(pid), exe);
    // The game runs until this file appears, which keeps it alive while it is being listed.
    std::ofstream(t.path / "quit") << "";
    EXPECT_EQ(handle.WaitFor(10000), platform::ProcessHandle::Wait::Ended);
}

TEST(OpenUrl, the_replaced_opener_receives_the_link_and_gives_the_result) {
    std::string seen;
    platform::SetUrlOpener([&seen](const std::string& url) {
        seen = url;
        return 31;
    });
    EXPECT_EQ(platform::OpenUrl("steam://run/284160"), 31);
    EXPECT_EQ(seen, "steam://run/284160");
    // The opener holds a reference to the local seen, so it must be gone before the test returns.
    platform::SetUrlOpener({});
}

}  // namespace
