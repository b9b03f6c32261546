/*
 * Runs a program with its output and error streams, and its input on request, on pipes held by one
 * object. Start forks the child; the caller then feeds it with Write, ends its input with
 * CloseInput and drains it with Read. Ended collects the exit status once and sets reaped_, after
 * which Signal and the destructor leave the process number alone, since the kernel may give it to
 * another process.
 */
#include "platform/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Follows the shell's convention: exit(3) gives 3, and a child ended by signal 9 gives 128 + 9 =
// 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void CloseSlot(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

PipedChild::~PipedChild() {
    CloseInput();
    if (process_ > 0 && !reaped_) {
        ::kill(process_, SIGKILL);
        int status = 0;
        while (::waitpid(process_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseSlot(output_);
    CloseSlot(error_);
}

int PipedChild::Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder, bool with_input) {
    if (started()) return EBUSY;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            CloseSlot(p[0]);
            CloseSlot(p[1]);
        }
    };
    // The chain stops at the first failure; slots not yet opened still hold -1, which close_all
    // skips.
    if ((with_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_all();
        return e;
    }
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of storage, so storage must be complete before this loop and
    // stay unchanged until the exec.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string folder = working_folder.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. dup2 clears the close-on-exec
        // flag of the copies; every other descriptor of ours closes at the exec.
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
    // Taken before the closes below, which may change errno.
    const int e = errno;
    CloseSlot(in_pipe[0]);
    // The parent must drop its copies of the write ends, or Read would never see the end of the
    // output after the child has gone.
    CloseSlot(out_pipe[1]);
    CloseSlot(err_pipe[1]);
    if (pid < 0) {
        close_all();
        return e;
    }
    process_ = pid;
    pid_ = static_cast<std::uint32_t>(pid);
    input_ = in_pipe[1];
    output_ = out_pipe[0];
    error_ = err_pipe[0];
    return 0;
}

bool PipedChild::Write(std::string_view data) {
    std::size_t done = 0;
    while (input_ >= 0 && done < data.size()) {
        const ssize_t n = ::write(input_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    // False once the input is closed, even when there was no data to write.
    return input_ >= 0;
}

void PipedChild::CloseInput() { CloseSlot(input_); }

long PipedChild::Read(Stream stream, char* buffer, std::size_t size) {
    const int fd = stream == Stream::Output ? output_ : error_;
    if (fd < 0) return -1;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void PipedChild::CloseOutput(Stream stream) { CloseSlot(stream == Stream::Output ? output_ : error_); }

bool PipedChild::Ended(int& code) {
    if (process_ <= 0) return false;
    if (!reaped_) {
        int status = 0;
        // With WNOHANG the result is 0 while the child still runs, so only its own number means
        // that status was filled in.
        if (::waitpid(process_, &status, WNOHANG) != process_) return false;
        reaped_ = true;
        code_ = ExitCodeOf(status);
    }
    code = code_;
    return true;
}

bool PipedChild::Signal(int signal) {
    if (process_ <= 0 || reaped_) return false;
    return ::kill(process_, signal) == 0;
}

}  // namespace platform
