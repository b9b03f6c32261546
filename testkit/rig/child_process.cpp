#include "testkit/child_process.h"

#include <chrono>

namespace korvat_test {

using Stream = platform::PipedChild::Stream;

ChildProcess::~ChildProcess() {
    CloseStdin();
    if (child_.started() && !ended_) {
        child_.Signal(9);
        Wait(5000);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

bool ChildProcess::Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& working_folder) {
    return StartChild(program, arguments, working_folder, false);
}

bool ChildProcess::StartWithInput(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_folder) {
    return StartChild(program, arguments, working_folder, true);
}

bool ChildProcess::WriteStdin(const std::string& text) { return child_.Write(text); }

void ChildProcess::CloseStdin() { child_.CloseInput(); }

bool ChildProcess::StartChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_folder, bool with_input) {
    if (child_.Start(program, arguments, working_folder, with_input) != 0) return false;
    out_reader_ = std::thread([this] { ReadLoop(Stream::Output); });
    err_reader_ = std::thread([this] { ReadLoop(Stream::Error); });
    return true;
}

void ChildProcess::ReadLoop(Stream stream) {
    char buffer[4096];
    for (;;) {
        const long n = child_.Read(stream, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        (stream == Stream::Error ? err_ : out_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    child_.CloseOutput(stream);
}

bool ChildProcess::WaitForText(bool err, const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return (err ? err_ : out_).find(text) != std::string::npos; });
}

bool ChildProcess::WaitForStderr(const std::string& text, int timeout_ms) { return WaitForText(true, text, timeout_ms); }
bool ChildProcess::WaitForStdout(const std::string& text, int timeout_ms) { return WaitForText(false, text, timeout_ms); }

void ChildProcess::Signal(int signal_number) {
    if (!ended_) child_.Signal(signal_number);
}

bool ChildProcess::HasEnded() {
    if (!child_.started() || ended_) return true;
    if (!child_.Ended(code_)) return false;
    ended_ = true;
    return true;
}

int ChildProcess::Wait(int timeout_ms) {
    if (!child_.started()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!HasEnded()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Past the limit the child is killed, and the wait answers -1 whatever it ends with.
            child_.Signal(9);
            while (!HasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            code_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pipes end with the child (unless it left a grandchild holding them).
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return code_;
}

std::string ChildProcess::Stdout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::Stderr() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

}  // namespace korvat_test
