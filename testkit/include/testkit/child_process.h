// A program run in a child process for a test: its standard output and error are captured as
// they arrive, the test can wait for a text to appear, send it a signal, and wait for its end
// with a time limit (past which it is killed, so a hang fails the test instead of the suite).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/signals.h"

namespace korvat_test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills a child that is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `arguments` (after its own name) in `working_folder` (the current
    // one when empty). False when it could not be started.
    bool Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& working_folder = {});
    // The same with a pipe as its standard input, written with WriteStdin and ended with
    // CloseStdin (or at the end of the test).
    bool StartWithInput(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_folder = {});
    bool WriteStdin(const std::string& text);
    void CloseStdin();
    // Waits at most timeout_ms for `text` to appear on standard error (or output).
    bool WaitForStderr(const std::string& text, int timeout_ms);
    bool WaitForStdout(const std::string& text, int timeout_ms);
    void Signal(platform::ProcessSignal signal);
    // True once the child has ended (it is then reaped; Wait answers its code at once).
    bool HasEnded();
    // The exit code (128 + N for a death by signal N), or -1 when it did not end in time (it is
    // then killed).
    int Wait(int timeout_ms);

    std::string Stdout() const;
    std::string Stderr() const;
    int pid() const { return pid_; }

private:
    bool WaitForText(bool err, const std::string& text, int timeout_ms);
    void ReadLoop(platform::PipeEnd pipe, bool err);
    void JoinReaders();

    bool StartChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& working_folder, bool with_input);

    int pid_ = -1;
    platform::ProcessHandle process_;
    platform::PipeEnd stdin_;
    bool reaped_ = false;
    int code_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

// The program built beside the tests, e.g. BuiltProgram("cli/korvat-launcher").
std::filesystem::path BuiltProgram(const std::string& relative);

// A port P whose neighbour P+1 is free too, both on 127.0.0.1 at the time of the call, and that
// no other test process on this machine has been handed while it runs.
int FreePortPair();

}  // namespace korvat_test
