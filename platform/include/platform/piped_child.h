// A program run with pipes on its standard streams, for the code that drives another program
// through its input and output (the test kit's child runs). The child inherits the pipes and
// nothing else of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class PipedChild {
public:
    enum class Stream { Output, Error };

    PipedChild() = default;
    // Closes our ends of the pipes; a child still running is killed and waited for.
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Starts `program` with `arguments` (what follows its own name) in `working_folder` (the
    // current one when empty), its output and error on pipes. With `with_input` its input is a
    // pipe too; otherwise it reads ours on POSIX and an empty input on Windows.
    // 0 or the system error number.
    int Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::filesystem::path& working_folder, bool with_input);
    bool started() const { return process_ >= 0; }
    std::uint32_t pid() const { return pid_; }

    // Writes the whole of `data` to the child's input; false when there is none (any more).
    bool Write(std::string_view data);
    void CloseInput();

    // Blocks for what the child wrote on `stream`: bytes read, 0 at its end (the child and
    // whatever inherited the pipe from it have closed it), -1 on failure. One reader per stream.
    long Read(Stream stream, char* buffer, std::size_t size);
    // Closes our end of `stream`; for its reader, once Read has answered 0 or -1.
    void CloseOutput(Stream stream);

    // True once the child has ended, with its exit code (128 + N for a POSIX death by signal
    // N; Windows answers the process's own code). The child is then reaped.
    bool Ended(int& code);
    // Sends POSIX signal `signal`. Windows has only the kill (9), which ends the child with
    // 128 + 9 as a death by it reads on POSIX; other signals are refused there (false).
    bool Signal(int signal);

private:
    int process_ = -1;  // POSIX: the pid; Windows: the process handle
    std::uint32_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    bool reaped_ = false;
    int code_ = -1;
};

}  // namespace platform
