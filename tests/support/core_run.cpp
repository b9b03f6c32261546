/*
 * Runs the launcher as a child through /bin/sh and watches it from outside. The constructor sends
 * its two output streams to files, which Log, States and WaitForLog read afresh. Stop only sends
 * the signal; Wait collects the exit code and marks the run as ended, and the destructor kills a
 * started run that was not collected.
 */
#include "support/core_run.h"

#include <chrono>
#include <thread>

#include "platform/file.h"
#include "platform/sockets.h"
#include "support/command_output.h"

namespace korvat_test {

std::filesystem::path TestkitLauncherPath() {
    return std::filesystem::path(KORVAT_BINARY_DIR) / "testkit" / "korvat-testkit-launcher";
}

// Answers the lower port of the pair, or 0 after 50 failed attempts. Both sockets are closed
// before it returns, so the ports are found free, not reserved.
std::uint16_t FreePortPair() {
    platform::SocketsStartup();
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto a = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        if (!platform::Bind(a, platform::LoopbackV4(0))) {
            platform::CloseSocket(a);
            continue;
        }
        platform::SocketAddress local;
        platform::LocalAddress(a, local);
        const std::uint16_t port = local.port();
        const auto b = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        // The range check comes first: 65535 + 1 would wrap to 0, which asks for any free port.
        const bool next_free = port < 65534 && platform::Bind(b, platform::LoopbackV4(static_cast<std::uint16_t>(port + 1)));
        platform::CloseSocket(b);
        platform::CloseSocket(a);
        if (next_free) return port;
    }
    return 0;
}

CoreRun::CoreRun(const std::filesystem::path& folder, const std::vector<std::string>& seams,
                 const std::vector<std::string>& arguments) {
    std::filesystem::create_directories(folder);
    out_ = folder / "states.txt";
    err_ = folder / "log.txt";
    // exec replaces the shell with the launcher, so pid_ is the launcher's own and the signals
    // reach it.
    std::string command = "exec " + ShellQuote(TestkitLauncherPath().string());
    for (const auto& s : seams) command += " " + ShellQuote(s);
    command += " --";
    for (const auto& a : arguments) command += " " + ShellQuote(a);
    command += " >" + ShellQuote(out_.string()) + " 2>" + ShellQuote(err_.string());
    started_ = platform::StartProcess("/bin/sh", {"-c", command}, folder, pid_) == 0 && handle_.Open(pid_);
}

CoreRun::~CoreRun() {
    if (started_ && !ended_) {
        CommandOutput("kill -KILL " + std::to_string(pid_) + " 2>/dev/null");
        handle_.WaitFor(5000);
        std::uint32_t ignored;
        handle_.ExitCode(ignored);
    }
}

std::string CoreRun::Log() const {
    std::string text;
    platform::ReadWholeFile(err_, text);
    return text;
}

std::string CoreRun::States() const {
    std::string text;
    platform::ReadWholeFile(out_, text);
    return text;
}

bool CoreRun::WaitForLog(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Log().find(text) != std::string::npos) return true;
        // The wait is also the pause between two reads. After the end the log is read once more,
        // for lines written since the last look.
        if (!started_ || handle_.WaitFor(20) == platform::ProcessHandle::Wait::Ended) {
            return Log().find(text) != std::string::npos;
        }
    }
    return false;
}

void CoreRun::Stop() {
    if (started_) CommandOutput("kill -INT " + std::to_string(pid_) + " 2>/dev/null");
}

int CoreRun::Wait(int timeout_ms) {
    if (!started_) return -1;
    if (ended_) return code_;
    // A timeout leaves ended_ unset, so Wait can be called again.
    if (handle_.WaitFor(timeout_ms) != platform::ProcessHandle::Wait::Ended) return -1;
    std::uint32_t code = 0;
    ended_ = true;
    code_ = handle_.ExitCode(code) ? static_cast<int>(code) : -1;
    return code_;
}

}  // namespace korvat_test
