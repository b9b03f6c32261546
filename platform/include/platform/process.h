// Processes: the running executable, starting programs, opening links, listing processes and
// waiting for one to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// The full path of the running executable; empty on failure.
std::filesystem::path ExecutablePath();
std::uint32_t CurrentProcessId();

// Ends this process at once as a crash would: a POSIX death by `signal`, on Windows the exit
// code 0xC0000000 | signal, which is what a death by that signal reads as on POSIX.
[[noreturn]] void EndAsCrash(int signal);

// Bounds the address space of this process to what it uses now plus `extra_bytes`, so that a
// larger allocation fails (std::bad_alloc) instead of succeeding. For tests that prove a code
// path never allocates what its input claims; they run it in a child process of their own.
// False when the limit cannot be set.
bool LimitAddressSpaceGrowth(std::uint64_t extra_bytes);

// ---- starting -----------------------------------------------------------------------------
// Starts `program` with `arguments` (what follows the program's own name) in `working_folder`,
// with the default environment. The new process inherits no descriptor of ours but the three
// standard ones, starts with every signal at its default and unblocked, and gets a process
// group of its own, so a stop signal meant for us does not reach it.
// Returns 0 with `pid` set, or the system error number.
int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_folder, std::uint32_t& pid);
// The same for a program that outlives us and is never waited for (an installer that replaces
// this program): on Windows without a console of ours (DETACHED_PROCESS) and in a process group
// of its own (CREATE_NEW_PROCESS_GROUP), its handles closed at once; on POSIX in a session of
// its own, away from our terminal. The working folder is ours. 0 or the system error number.
int StartDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// One end of a pipe between this process and a child of ours; closed when destroyed.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(std::intptr_t handle) : handle_(handle) {}
    ~PipeEnd();
    PipeEnd(PipeEnd&& other) noexcept;
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    bool is_open() const { return handle_ != -1; }
    // Bytes read (0 once the other end is closed), or -1 on failure. An interrupted read is
    // retried.
    long Read(void* buffer, std::size_t size);
    // Writes everything; false when the pipe failed (the reader is gone) or is closed.
    bool WriteAll(const void* data, std::size_t size);
    void Close();

private:
    std::intptr_t handle_ = -1;
};

// The ends of a child's standard streams that stay with us.
struct ChildPipes {
    PipeEnd input;   // open only when the child was started with a pipe as its input
    PipeEnd output;
    PipeEnd error;
};

// Starts `program` with `arguments` in `working_folder` (the current one when empty) with its
// standard output and error on pipes, and its standard input too when `with_input` (otherwise
// it shares ours). Unlike StartProcess, the child stays in our process group and keeps the
// signals we ignore, as a program started from a shell would: it is a test's helper, not the
// game. Returns 0 with `pid` and `pipes` set, or the system error number; a program that cannot
// be run at all ends with the exit code 127 (126 when the folder cannot be entered).
int StartProcessWithPipes(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& working_folder, bool with_input, std::uint32_t& pid,
                          ChildPipes& pipes);

// Runs a command line through the system's shell (/bin/sh -c; cmd.exe on Windows) and collects
// what it writes to its standard output. Answers its exit status, or -1 when it could not be
// run or did not end normally.
int RunShellCommand(const std::string& command_line, std::string& output);

// We will not wait for this child of ours (Steam, a link handler): it is reaped once it ends.
void ReleaseChild(std::uint32_t pid);

// One argument as the Windows command-line rules read it back (CommandLineToArgvW and the C
// runtime): unchanged when it holds no blank or double quote, otherwise in double quotes with the
// backslashes before a quote (and at the end) doubled. Portable, so every platform can print the
// same command line.
std::string QuoteCommandLineArgument(const std::string& argument);

// Opens a link with the desktop's handler (xdg-open on POSIX). The result follows the Windows
// shell's convention: above 32 on success, otherwise an error number (2 the handler is missing,
// 5 access denied, 31 no handler took the link). It waits up to a second for the handler to
// refuse the link, in slices that end early once `stop` returns true.
int OpenUrl(const std::string& url, const std::function<bool()>& stop = {});
// Replaces the desktop's handler; an empty function restores it. For tests only.
void SetUrlOpener(std::function<int(const std::string&)> opener);

// ---- listing ------------------------------------------------------------------------------
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    // The base name of the executable (or of the first argument when the executable cannot be
    // read); never the kernel's shortened task name.
    std::string image_name;
    // The executable's full path; empty when it cannot be read.
    std::filesystem::path image_path;
};
// Every process that can be seen, in ascending order of process id.
std::vector<ProcessInfo> ListProcesses();
// Hides the processes that `keep` refuses from ListProcesses; an empty function clears it. For
// tests only: tests that run side by side must not see each other's copies of a program.
void SetProcessListFilter(std::function<bool(const ProcessInfo&)> keep);
// The image path of one process (as in its ProcessInfo); empty when it cannot be read.
std::filesystem::path ProcessImagePath(std::uint32_t pid);

// ---- listening ports ------------------------------------------------------------------------
struct PortListener {
    bool listening = false;  // some socket listens on the TCP port (IPv4 or IPv6, any address)
    bool pid_known = false;  // the process that holds it could be seen
    std::uint32_t pid = 0;   // the lowest such process id
};
// From /proc/net/tcp and tcp6 (the first listening row of the port) and /proc/*/fd.
PortListener ListeningPortOwner(std::uint16_t port);

enum class ImageName { Named, AccessDenied, Gone };
// The base name of a process's executable, or of its first argument where the executable
// cannot be read; never the kernel's shortened task name. `name` may be empty when Named (a
// process with neither).
ImageName ProcessImageName(std::uint32_t pid, std::string& name);

// ---- waiting ------------------------------------------------------------------------------
// A process opened for waiting. Its exit code can be read only for a process that we started
// (a child of this process); for any other the end is still seen.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // False when the process does not exist (any more) or cannot be opened.
    bool Open(std::uint32_t pid);
    bool is_open() const { return fd_ >= 0; }
    std::uint32_t pid() const { return pid_; }

    enum class Wait { Ended, Running, Failed };
    // Waits at most `timeout_ms` for the process to end.
    Wait WaitFor(int timeout_ms);
    // After the end: the exit code, when it can be read. A death by signal S reads as
    // 0xC0000000 | S, the range of Windows exception codes, so that it counts as a crash.
    bool ExitCode(std::uint32_t& code);
    void Close();

private:
    int fd_ = -1;
    std::uint32_t pid_ = 0;
    bool reaped_ = false;
    bool have_code_ = false;
    std::uint32_t code_ = 0;
};

}  // namespace platform
