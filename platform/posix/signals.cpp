#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <csignal>
#include <thread>

namespace platform {

void HandleStopSignals(void (*on_stop)()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The handler runs on an ordinary thread, never inside a signal handler.
    std::thread([set, on_stop] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) return;
            try {
                on_stop();
            } catch (...) {
            }
        }
    }).detach();
}

int SignalNumber(ProcessSignal signal) {
    switch (signal) {
        case ProcessSignal::Interrupt: return SIGINT;
        case ProcessSignal::Terminate: return SIGTERM;
        case ProcessSignal::Kill: break;
    }
    return SIGKILL;
}

bool SendSignal(std::uint32_t pid, ProcessSignal signal) {
    // Never 0 or a negative id: those would reach a whole process group, ours among them.
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    return ::kill(static_cast<pid_t>(pid), SignalNumber(signal)) == 0;
}

}  // namespace platform
