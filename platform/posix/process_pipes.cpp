// Children with their standard streams on pipes, and commands run through the shell.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace platform {
namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// A pipe whose ends may be owned separately; -1 marks an end not held. There is no destructor, so
// each way out of the function using it must close the ends or hand them on.
struct PipePair {
    int read = -1, write = -1;
    bool Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void Close() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

}  // namespace

PipeEnd::~PipeEnd() { Close(); }

// The source is left at -1, so that the descriptor has one owner and is closed once.
PipeEnd::PipeEnd(PipeEnd&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

// Returns the bytes read, 0 once every write end is closed and the data is drained, or -1 on an
// error or a closed handle.
long PipeEnd::Read(void* buffer, std::size_t size) {
    if (handle_ == -1) return -1;
    for (;;) {
        const ssize_t n = ::read(Fd(handle_), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool PipeEnd::WriteAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    // A pipe may accept less than was offered, so done counts what went through and the loop
    // offers the rest.
    while (handle_ != -1 && done < size) {
        const ssize_t n = ::write(Fd(handle_), bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return handle_ != -1;
}

void PipeEnd::Close() {
    if (handle_ != -1) ::close(Fd(handle_));
    handle_ = -1;
}

int StartProcessWithPipes(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& working_folder, bool with_input, std::uint32_t& pid,
                          ChildPipes& pipes) {
    // Close-on-exec everywhere: the child gets only the ends it dups onto its standard streams,
    // and a child started later on another thread gets none of them.
    PipePair in, out, err;
    if ((with_input && !in.Open()) || !out.Open() || !err.Open()) {
        // Close calls close, which may overwrite errno, so the reason is kept first.
        const int error = errno;
        in.Close();
        out.Close();
        err.Close();
        return error;
    }
    // The argument strings and the pointer array are built before the fork, because allocating
    // memory in the child could wait for a lock that another thread held at the fork.
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string folder = working_folder.string();

    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (in.read >= 0) ::dup2(in.read, 0);
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        // The command-line program blocks its stop signals; the child starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // By now the parent may have returned 0, so a failure here shows only as an exit code: 126
        // for a folder that cannot be entered, 127 for a program that cannot be run.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const int fork_error = errno;
    ::close(std::exchange(out.write, -1));
    ::close(std::exchange(err.write, -1));
    // Once the parent's copy is gone, the child holds the read end, and writes fail after it ends
    // instead of filling a pipe nobody reads.
    if (in.read >= 0) ::close(std::exchange(in.read, -1));
    if (child < 0) {
        in.Close();
        out.Close();
        err.Close();
        return fork_error;
    }
    pid = static_cast<std::uint32_t>(child);
    // Each exchange leaves -1 in the pair, so that the PipeEnd is the sole owner of the
    // descriptor.
    pipes.input = PipeEnd(std::exchange(in.write, -1));
    pipes.output = PipeEnd(std::exchange(out.read, -1));
    pipes.error = PipeEnd(std::exchange(err.read, -1));
    return 0;
}

int RunShellCommand(const std::string& command_line, std::string& output) {
    output.clear();
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // The output was read to its end first, so the command cannot be stuck on a full pipe while
    // pclose waits for it. Exit code 3 gives 3; a shell ended by a signal gives -1.
    const int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
