// The end of a run: recorded once by Core::End; Core::Finish records it and unwinds the caller.
#pragma once

#include <exception>
#include <functional>
#include <string>

class SessionFinishedException : public std::exception {
public:
    SessionFinishedException(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
};

namespace Core {

// Ends the run once: the first caller wins, later calls record nothing. Runs the closers
// (each in its own guard) on the calling thread, outside the end-state lock.
void End(int code, const std::string& message);
// Calls End only as the first Finish of the run, then throws SessionFinishedException with
// its own code; never returns.
[[noreturn]] void Finish(int code, const std::string& message);
[[noreturn]] void FatalError();

bool HasEnded();
int ExitCode();
bool IsEmbedded();
void SetEmbedded(bool embedded);
void ResetEndState();
void WaitEndClosed();

// What Core::End runs, in this order. The start-up installs them; an unset one is skipped.
struct Closers {
    std::function<void()> terminate_session;
    std::function<void()> close_command_channel;
    std::function<void()> close_relay;
    std::function<void()> release_ports;
};
void SetClosers(Closers closers);

// Sinks of the embedding interface.
using Sink = void (*)(const char*);
void SetSinks(Sink state_sink, Sink log_sink);
void EmitState(const char* text);
void EmitLog(const char* text);

}  // namespace Core
