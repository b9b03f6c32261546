// One run of the whole core in a child process: korvat-testkit-launcher with the directory
// seams and the core's arguments, its state messages and log lines in files of the test's
// own, a stop signal on demand and a time limit on every wait, so one hang cannot take the
// test program down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvat_test {

class CoreRun {
public:
    // `seams`: the test-kit launcher's own options; `arguments`: the core's.
    CoreRun(const std::filesystem::path& folder, const std::vector<std::string>& seams,
            const std::vector<std::string>& arguments);
    ~CoreRun();
    CoreRun(const CoreRun&) = delete;
    CoreRun& operator=(const CoreRun&) = delete;

    bool started() const { return started_; }
    // Waits until a log line holds `text`; false when the run ended or the time ran out first.
    bool WaitForLog(const std::string& text, int timeout_ms = 20000);
    // The stop signal, as a console stop sends it.
    void Stop();
    // The exit code; -1 when the run did not end within the limit (it is then killed).
    int Wait(int timeout_ms = 30000);
    std::string Log() const;
    std::string States() const;

private:
    std::filesystem::path out_, err_;
    platform::ProcessHandle handle_;
    std::uint32_t pid_ = 0;
    bool started_ = false;
    bool ended_ = false;
    int code_ = -1;
};

std::filesystem::path TestkitLauncherPath();
// A loopback port whose next port is free too, for the core's two loopback ports.
std::uint16_t FreePortPair();

}  // namespace korvat_test
