#include "testkit/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace korvat_test {
namespace {

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
    CloseStdin();
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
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

bool ChildProcess::WriteStdin(const std::string& text) {
    std::size_t done = 0;
    while (stdin_fd_ >= 0 && done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return stdin_fd_ >= 0;
}

void ChildProcess::CloseStdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

bool ChildProcess::StartChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_folder, bool with_input) {
    int in_pipe[2] = {-1, -1};
    if (with_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return false;
    }
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string folder = working_folder.string();

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (in_pipe[0] >= 0) ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    if (pid_ < 0) {
        CloseStdin();
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return false;
    }
    out_reader_ = std::thread([this, fd = out_pipe[0]] { ReadLoop(fd, false); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { ReadLoop(fd, true); });
    return true;
}

void ChildProcess::ReadLoop(int fd, bool err) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        (err ? err_ : out_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

bool ChildProcess::WaitForText(bool err, const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return (err ? err_ : out_).find(text) != std::string::npos; });
}

bool ChildProcess::WaitForStderr(const std::string& text, int timeout_ms) { return WaitForText(true, text, timeout_ms); }
bool ChildProcess::WaitForStdout(const std::string& text, int timeout_ms) { return WaitForText(false, text, timeout_ms); }

void ChildProcess::Signal(int signal_number) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
}

bool ChildProcess::HasEnded() {
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    code_ = ExitCodeOf(status);
    return true;
}

int ChildProcess::Wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (reaped_) {
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        return code_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            code_ = ExitCodeOf(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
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
