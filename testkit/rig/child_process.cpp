/*
 * Runs a child process and collects its standard output and error in memory. Each successful start
 * creates two reader threads that append to out_ and err_ under mutex_ and signal changed_, which
 * wakes the calls waiting for a text. The end of the child is noticed by HasEnded or Wait;
 * whichever sees it first stores code_ and sets reaped_, after which no more signals are sent.
 * Wait also joins the readers, so output read after it returns is complete.
 */
#include "testkit/child_process.h"

#include <algorithm>
#include <chrono>

namespace korvat_test {
namespace {

// The shell's convention: 128 + N for a death by signal N, which the platform reports as
// 0xC0000000 | N.
int ExitCodeOf(platform::ProcessHandle& process) {
    std::uint32_t code = 0;
    if (!process.ExitCode(code)) return -1;
    // Death by signal 9 arrives as 0xC0000009: both top bits are set, the low 16 bits give 9, and
    // the result is 137.
    if ((code & 0xC0000000u) == 0xC0000000u) return 128 + static_cast<int>(code & 0xFFFFu);
    return static_cast<int>(code);
}

}  // namespace

ChildProcess::~ChildProcess() {
    CloseStdin();
    if (pid_ > 0 && !reaped_) {
        Signal(platform::ProcessSignal::Kill);
        Wait(5000);
    }
    // Still needed when HasEnded did the reaping, because it leaves the readers unjoined, and
    // destroying a joinable std::thread terminates the program.
    JoinReaders();
}

bool ChildProcess::Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& working_folder) {
    return StartChild(program, arguments, working_folder, false);
}

bool ChildProcess::StartWithInput(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_folder) {
    return StartChild(program, arguments, working_folder, true);
}

bool ChildProcess::WriteStdin(const std::string& text) { return stdin_.WriteAll(text.data(), text.size()); }

void ChildProcess::CloseStdin() { stdin_.Close(); }

bool ChildProcess::StartChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_folder, bool with_input) {
    std::uint32_t pid = 0;
    platform::ChildPipes pipes;
    if (platform::StartProcessWithPipes(program, arguments, working_folder, with_input, pid, pipes) != 0) return false;
    pid_ = static_cast<int>(pid);
    // Opened before anything can reap it: a child that ends at once waits for us as a zombie.
    process_.Open(pid);
    stdin_ = std::move(pipes.input);
    // Each thread owns its pipe end; the lambda is mutable so that it can move the captured pipe
    // on into ReadLoop.
    out_reader_ = std::thread([this, pipe = std::move(pipes.output)]() mutable { ReadLoop(std::move(pipe), false); });
    err_reader_ = std::thread([this, pipe = std::move(pipes.error)]() mutable { ReadLoop(std::move(pipe), true); });
    return true;
}

void ChildProcess::ReadLoop(platform::PipeEnd pipe, bool err) {
    char buffer[4096];
    for (;;) {
        // Read without the lock, so that a quiet child does not block Stdout, Stderr or the text
        // waits.
        const long n = pipe.Read(buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        (err ? err_ : out_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

void ChildProcess::JoinReaders() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

bool ChildProcess::WaitForText(bool err, const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Searches everything collected so far, so a text that came before the call, or was split over
    // two reads, is found too.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return (err ? err_ : out_).find(text) != std::string::npos; });
}

bool ChildProcess::WaitForStderr(const std::string& text, int timeout_ms) { return WaitForText(true, text, timeout_ms); }
bool ChildProcess::WaitForStdout(const std::string& text, int timeout_ms) { return WaitForText(false, text, timeout_ms); }

void ChildProcess::Signal(platform::ProcessSignal signal) {
    // A reaped process's number can be given to another process, which the signal would then hit.
    if (pid_ > 0 && !reaped_) platform::SendSignal(static_cast<std::uint32_t>(pid_), signal);
}

bool ChildProcess::HasEnded() {
    if (pid_ <= 0 || reaped_) return true;
    if (process_.WaitFor(0) != platform::ProcessHandle::Wait::Ended) return false;
    reaped_ = true;
    code_ = ExitCodeOf(process_);
    return true;
}

int ChildProcess::Wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (reaped_) {
        JoinReaders();
        return code_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waits in slices of at most 100 ms: a timeout of 250 takes about 100, 100 and 50. The
        // lower bound keeps a passed deadline from becoming a negative wait, as -1 is used below
        // to wait without a limit.
        const auto wait = process_.WaitFor(static_cast<int>(std::clamp<long long>(left.count(), 0, 100)));
        if (wait == platform::ProcessHandle::Wait::Ended) {
            reaped_ = true;
            code_ = ExitCodeOf(process_);
            break;
        }
        // Tested after the wait, so a child that has already ended gives its real code even with a
        // timeout of 0.
        if (wait == platform::ProcessHandle::Wait::Failed || std::chrono::steady_clock::now() >= deadline) {
            platform::SendSignal(static_cast<std::uint32_t>(pid_), platform::ProcessSignal::Kill);
            process_.WaitFor(-1);
            reaped_ = true;
            code_ = -1;
            break;
        }
    }
    // The pipes end with the child (unless it left a grandchild holding them).
    JoinReaders();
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
