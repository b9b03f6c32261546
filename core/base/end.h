// The end of a run: recorded once by Core::End; Core::Finish records it and unwinds the caller.
#pragma once

#include <atomic>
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
// (each in its own guard) on the calling thread, outside the end-state lock; from inside a sink
// on a thread of their own.
void End(int code, const std::string& message);
// Calls End only as the first Finish of the run, then throws SessionFinishedException with
// its own code; never returns.
[[noreturn]] void Finish(int code, const std::string& message);
[[noreturn]] void FatalError();

bool HasEnded();
// The flag that HasEnded reads, for work that takes a cancel flag (the start-up game-file check).
const std::atomic<bool>& EndedFlag();
int ExitCode();
bool IsEmbedded();
void SetEmbedded(bool embedded);
void ResetEndState();
void WaitEndClosed();
// Sleeps for ms in slices of at most the poll slice, leaving early when the run ends. False
// when the run ended (before or during the sleep).
bool SleepUnlessEnded(int ms);

// What Core::End runs after recording the end, in this order, each inside its own guard:
// the session's terminate, the command channel's close, the relay's close, then the release of
// the reserved loopback sockets (runtime's own, always run). The subsystem that owns a closer
// installs it once, before the first run that can need it; an empty slot is skipped.
enum class Closer { TerminateSession = 0, CloseCommandChannel = 1, CloseRelay = 2 };
void SetCloser(Closer which, std::function<void()> closer);

// What core_run waits for once the closers of the end have run, in this order, before it
// releases the instance lock: the thread of the last join, the relay listener's thread and the
// game thread. Each joins its thread and returns; an empty slot is skipped. The subsystem that
// starts the thread installs its wait.
enum class RunEndWait { PreviousSession = 0, RelayAcceptThread = 1, LaunchThread = 2 };
void SetRunEndWait(RunEndWait which, std::function<void()> wait);
// Runs the installed waits in order; an exception of one is dropped and the next still runs.
void RunEndWaits();

// Sinks of the embedding interface.
using Sink = void (*)(const char*);
void SetSinks(Sink state_sink, Sink log_sink);
void EmitState(const char* text);
void EmitLog(const char* text);
// Ends the process with a line on standard error when called from inside a sink: for the calls
// of the embedding interface that a sink must not make.
void RefuseInsideSink(const char* call);

}  // namespace Core
